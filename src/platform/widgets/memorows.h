#pragma once

#include <QHash>
#include <QString>
#include <QStringView>
#include <QVarLengthArray>
#include <algorithm>
#include <array>
#include <compare>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A place in the text: a paragraph by its serial number, which survives
// trimming, and an offset into that paragraph's shown text.
struct TMemoPosition
{
    long long paragraph = -1; // -1: nowhere
    int offset = 0;

    bool isValid() const { return paragraph >= 0; }
    auto operator<=>(const TMemoPosition &) const = default;
};

// The rows of a multi-line text, without a widget: paragraphs wrapped at
// word boundaries to a width, as measured by a function it is given; rows
// deleted from the top; positions, and a selection made of an anchor and a
// caret.
//
// Each paragraph keeps its own rows (the offsets where they start) and the
// running number of its first row, so deleting from the top renumbers
// nothing: row r is the row numbered front().firstRow + r.
//
// A flood adds entries far faster than anyone reads them, and most go again
// in the next trim: adding one costs a pass over its characters, with each
// width looked up in a table, and nothing is measured twice. Lines of bytes
// added with no one to tell are kept as bytes, their rows known, until
// something looks at the text: those that a trim takes first are never
// written out.
class TMemoRows
{
public:
    // The width of a unit of text: a character, or a surrogate pair. It must
    // depend on the unit alone, not on its neighbours: each unit's width is
    // asked once and kept, in the one table that wrapping, painting, the
    // caret and hit tests all read. Widths are kept in 64ths of a pixel, the
    // unit fonts measure in (Qt's advances are 26.6 fixed point), so sums are
    // exact and every way of adding up a row gives the same rows; a finer
    // width is rounded to the nearest 64th.
    using Measure = std::function<qreal(QStringView unit)>;
    static constexpr int kUnitsPerPixel = 64;

    TMemoRows();

    // Each of these wraps every paragraph again when it changes something;
    // a new measure (a new font) always does.
    void setMeasure(Measure measure, qreal width);
    void setWrapWidth(qreal width);
    qreal wrapWidth() const { return m_width; }
    void setWordWrap(bool on);
    bool wordWrap() const { return m_wordWrap; }
    void rewrap();

    // Every CR LF ends a paragraph; a final part without one becomes a
    // paragraph too, so "abc" and "abc\r\n" both add "abc" and "" adds
    // nothing. Any other control character is kept as its picture. Returns
    // the number of characters added to text(), and appends them to `added`.
    qsizetype append(QStringView text, QString *added = nullptr);
    // Bytes of the code page (ansi.h) and a CR LF: the same as
    // append(ansiToQString(bytes) + "\r\n"), the text built once.
    qsizetype appendAnsiLine(std::string_view bytes, QString *added = nullptr);
    void clear();
    // Deletes the first row: the whole first paragraph when it has one row,
    // else only the text of its first row. Returns the number of characters
    // that went from the start of text(), and appends them to `removed`.
    qsizetype deleteFirstRow(QString *removed = nullptr);
    // As many deleteFirstRow() calls, fewer while there are rows; returns
    // the number of rows deleted.
    int deleteFirstRows(int count, QString *removed = nullptr);

    bool isEmpty() const { return m_paragraphs.empty() && pendingCount() == 0; }
    int rowCount() const { return m_rowCount; }
    // Empty past the end.
    QString row(int row) const;

    // Paragraphs joined by CR LF, with a final CR LF; what a reader sees.
    QString text() const;
    qsizetype characterCount() const { return m_characterCount; }

    struct Row
    {
        long long paragraph = -1; // serial
        int index = 0;            // row of its paragraph
        int start = 0;            // offsets into the paragraph's text
        int end = 0;
        bool last = true; // the paragraph's last row
    };
    // For 0 <= row < rowCount().
    Row rowAt(int row) const;
    QStringView paragraphText(long long serial) const;
    long long firstSerial() const { return m_firstSerial; }
    long long lastSerial() const { return m_firstSerial + (long long)(m_paragraphs.size() + pendingCount()) - 1; }
    // The row on which a paragraph starts, for rows kept across a rewrap.
    int firstRowOf(long long serial) const;

    // Width of a part of one paragraph, and of a unit of text.
    qreal spanWidth(long long serial, int from, int to) const;
    qreal width(QStringView unit) const;
    // Calls f(at, length, x, width) for each unit of [from, to) of a
    // paragraph, x counted from `from`: what a painter places text by.
    template <typename F>
    void forEachUnit(long long serial, int from, int to, F f) const;

    // Positions. A position at the start of a wrapped row is on that row,
    // unless `atRowEnd` asks for the end of the row before.
    TMemoPosition startPosition() const;
    TMemoPosition endPosition() const;
    // Inside the text, and never inside a surrogate pair.
    TMemoPosition clamp(TMemoPosition pos) const;
    int rowOf(const TMemoPosition &pos, bool atRowEnd = false) const;
    // x from the row's start to the position.
    qreal xOf(const TMemoPosition &pos, bool atRowEnd = false) const;
    // The boundary nearest to x on a row; before the first row the text's
    // start, past the last its end.
    TMemoPosition positionAt(int row, qreal x) const;
    TMemoPosition rowStart(int row) const;
    TMemoPosition rowEnd(int row) const;
    // One unit on, or back; a paragraph break counts as one step.
    TMemoPosition nextPosition(const TMemoPosition &pos) const;
    TMemoPosition previousPosition(const TMemoPosition &pos) const;
    // The run of word, space or other characters around a position.
    std::pair<TMemoPosition, TMemoPosition> wordAt(const TMemoPosition &pos) const;

    // Offsets in text(), for readers that count characters.
    qsizetype offsetOf(const TMemoPosition &pos) const;
    TMemoPosition positionOf(qsizetype offset) const;

    // The selection runs from the anchor to the caret; it is empty when they
    // meet. Both are clamped to the text; returns whether either moved.
    bool setSelection(TMemoPosition anchor, TMemoPosition caret);
    // Both at the end of the text, where nothing needs clamping; the same
    // as setSelection(endPosition(), endPosition()).
    bool collapseToEnd();
    TMemoPosition anchor() const { return m_anchor; }
    TMemoPosition caret() const { return m_caret; }
    bool hasSelection() const;
    // In text order.
    std::pair<TMemoPosition, TMemoPosition> selection() const;
    // Paragraphs joined by LF.
    QString selectedText() const;

private:
    struct Paragraph
    {
        // Its text, as shown (control characters already pictures), is
        // m_store's from `start` on, counted from the first character ever
        // stored.
        qsizetype start = 0;
        int length = 0;
        // Offset of each row; rowStarts[0] == 0. Held in place for the few
        // rows an entry mostly takes.
        QVarLengthArray<int, 4> rowStarts{0};
        long long firstRow = 0; // running number of its first row
        int rowCount() const { return int(rowStarts.size()); }
        int rowEnd(int row) const;
    };

    // Lines of bytes not yet in the store, after the last paragraph, and
    // their rows: Paragraph::start is where their bytes are in m_pendingBytes.
    std::size_t pendingCount() const { return m_pending.size() - m_pendingHead; }
    // Every look at the paragraphs begins here; what it writes changes
    // nothing that can be seen.
    void settle() const
    {
        if (pendingCount() > 0)
            const_cast<TMemoRows *>(this)->settlePending(pendingCount());
    }
    // Writes the first `count` lines kept as bytes into the store.
    void settlePending(std::size_t count);
    void addPendingLine(std::string_view bytes);
    // Drops the first line kept as bytes, whole.
    void dropPendingLine();
    // No line kept as bytes; the room stays for the lines to come.
    void forgetPending();
    // deleteFirstRow() on the paragraphs in the store.
    qsizetype dropFirstRow(QString *removed);

    QStringView textOf(const Paragraph &p) const
    {
        return QStringView(m_store.get() + (p.start - m_storeBase), p.length);
    }
    // A new last paragraph with room for `length` characters, not yet
    // counted; addParagraph() counts it once its text and rows are made.
    Paragraph &newParagraph(int length);
    char16_t *textData(const Paragraph &p) { return m_store.get() + (p.start - m_storeBase); }
    // Gives back the store's space before the first paragraph, once it is
    // worth a move.
    void dropDeadText();

    // The width of the unit at `at` in 64ths; sets `length` to the code
    // units it spans.
    qint32 unitsAt(QStringView text, int at, int &length) const;
    void measureTable();               // the characters kept in place
    void measureNew(QStringView text); // every other unit of a text, once
    qint64 rowUnits() const;           // the wrap width in 64ths
    void wrap(Paragraph &p) const;
    void wrapBytes(Paragraph &p, const unsigned char *in);
    // Writes the shown text of n bytes to d.
    void widen(const unsigned char *in, int n, char16_t *d) const;
    const quint32 *pairUnits(); // m_pairUnits, made when first asked for
    void addParagraph(QStringView part, QString *added);
    void addAnsiParagraph(std::string_view bytes, QString *added);
    void addParagraph(Paragraph &p, QString *added); // the last; its rows already wrapped
    // Deletes the first `rows` rows of the first paragraph, fewer than it
    // has; returns the characters that went.
    qsizetype cutFirstParagraph(int rows, QString *removed);
    const Paragraph *paragraphOf(long long serial) const;
    // The paragraph (its index) holding a row, and the row within it.
    std::pair<std::size_t, int> locateRow(int row) const;

    std::deque<Paragraph> m_paragraphs;
    std::vector<Paragraph> m_pending; // from m_pendingHead on
    std::size_t m_pendingHead = 0;
    std::string m_pendingBytes;
    // Every paragraph's text, one after the other, oldest first: an entry
    // costs no allocation of its own, and a trim frees nothing but moves
    // the start.
    std::unique_ptr<char16_t[]> m_store; // not cleared: what is added is written at once
    qsizetype m_storeSize = 0;
    qsizetype m_storeCapacity = 0;
    qsizetype m_storeBase = 0; // where m_store[0] is, counted as Paragraph::start
    const std::array<char16_t, 256> &m_shownBytes; // what each byte of the code page shows as
    long long m_firstSerial = 0; // serial of m_paragraphs.front()
    int m_rowCount = 0;
    qsizetype m_characterCount = 0;
    Measure m_measure;
    // The width table, in 64ths of a pixel: U+0000..U+00FF and the control
    // pictures U+2400..U+2421 in place, measured with the measure; every
    // other unit by its code point, measured when text brings it.
    std::array<qint32, 0x100 + 0x22> m_units;
    QHash<char32_t, qint32> m_otherUnits;
    // The same widths by byte of the code page as shown, for appendAnsiLine().
    std::array<qint32, 0x100> m_byteUnits;
    qint32 m_widestPrintable = 0; // of the bytes 0x20..0x7E
    // And by pair of bytes, as two bytes read at once give it, the widths
    // added: wrapping reads half as many. Made with the first line of bytes
    // after the widths change, for the one log that takes them.
    std::unique_ptr<quint32[]> m_pairUnits;
    qreal m_width = 0;
    qint64 m_rowUnits = 0; // the wrap width in 64ths, whole ones
    long long m_nextFirstRow = 0; // the running number of a paragraph added next
    bool m_wordWrap = true;
    TMemoPosition m_anchor;
    TMemoPosition m_caret;
};

// Inline: every entry of a flood asks these.
inline TMemoPosition TMemoRows::endPosition() const
{
    if (pendingCount() > 0)
        return TMemoPosition{lastSerial(), m_pending.back().length};
    return m_paragraphs.empty() ? TMemoPosition() : TMemoPosition{lastSerial(), m_paragraphs.back().length};
}

inline bool TMemoRows::collapseToEnd()
{
    const TMemoPosition end = endPosition();
    if (m_anchor == end && m_caret == end)
        return false;
    m_anchor = m_caret = end;
    return true;
}

inline bool TMemoRows::hasSelection() const
{
    return m_anchor.isValid() && m_caret.isValid() && m_anchor != m_caret;
}

template <typename F>
void TMemoRows::forEachUnit(long long serial, int from, int to, F f) const
{
    const QStringView t = paragraphText(serial);
    to = std::min(to, int(t.size()));
    qint64 x = 0;
    for (int i = from, len = 1; i < to; i += len) {
        const qint32 w = unitsAt(t, i, len);
        f(i, len, qreal(x) / kUnitsPerPixel, qreal(w) / kUnitsPerPixel);
        x += w;
    }
}
