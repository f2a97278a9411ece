#pragma once

#include "platform/toolkit/graphics.h"

#include <QAbstractScrollArea>
#include <QFont>
#include <QFontMetricsF>
#include <QHash>
#include <QString>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

enum TScrollStyle { ssNone, ssVertical };

// A multi-line text control whose lines are display rows: an entry wider
// than the text area wraps at word boundaries onto further rows, each a line.
// Text ends every paragraph with CR LF; any other control character is shown
// as its visible picture, never acted on. Only the rows in view are laid out
// and painted, so adding an entry costs the same however much it has seen.
// The greyed look follows the memo's own Enabled (see ownEnabled()); input
// follows Qt's effective state, so a memo on a disabled panel takes none.
class TMemo : public QAbstractScrollArea
{
    Q_OBJECT

public:
    explicit TMemo(QWidget *parent = nullptr);
    ~TMemo() override;

    void setColor(TColor color);
    TColor Color() const { return m_color; }
    void setReadOnly(bool on) { m_readOnly = on; }
    bool ReadOnly() const { return m_readOnly; }
    void setWordWrap(bool on);
    bool WordWrap() const { return m_wordWrap; }
    void setScrollBars(TScrollStyle style);
    TScrollStyle ScrollBars() const { return m_scrollBars; }
    void setCtl3D(bool on); // false: a flat border one pixel wide
    bool Ctl3D() const { return m_ctl3d; }

    // Redraw is held between the two; only the outermost EndUpdate() asks for
    // one repaint (never a forced one).
    void BeginUpdate();
    void EndUpdate();

    // Lines as display rows.
    int LineCount() const;
    QString Line(int row) const;
    void DeleteFirstLine();

    // Inserts at the end of the text. Every CR LF ends a paragraph; a final
    // part without CR LF becomes a paragraph too, so "abc" and "abc\r\n" both
    // add the paragraph "abc" and "" adds nothing. Like typing at the end, it
    // cancels the selection and moves the view to the end.
    void Append(const QString &text);
    void Clear();
    void SetLines(const QStringList &lines); // each line becomes a paragraph
    QString Text() const;                    // paragraphs joined by CR LF, with a final CR LF

    // The width rows are wrapped to, in pixels.
    int TextWidth() const;
    void ScrollToEnd();
    bool IsAtEnd() const;
    int TopRow() const;

    bool HasSelection() const;
    QString SelectedText() const;
    void SelectAll();
    void ClearSelection();
    void CopyToClipboard() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void changeEvent(QEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *e) override;
    void contextMenuEvent(QContextMenuEvent *e) override;
    bool viewportEvent(QEvent *e) override;

private:
    friend class TMemoAccessible;

    bool event(QEvent *e) override;

    struct Paragraph
    {
        QString text;               // as shown (control characters already pictures)
        std::vector<int> rowStarts; // offset of each row; rowStarts[0] == 0
        long long firstRow = 0;     // running row number of its first row
        int rowCount() const { return int(rowStarts.size()); }
        int rowEnd(int row) const;
    };
    struct Position
    {
        long long paragraph = -1; // serial number, survives trimming
        int offset = 0;
        bool operator<(const Position &o) const;
        bool operator==(const Position &o) const = default;
    };

    void wrap(Paragraph &p) const;
    void rewrapAll();
    void updateScrollBar();
    int visibleRows() const;
    int rowHeight() const;
    int textWidth() const;
    Position positionAt(const QPoint &viewportPos) const;
    void locateRow(int row, std::size_t &paragraph, int &rowInParagraph) const;

    // Rows are kept for the current width and font; every reader calls this first.
    void ensureLayout() const;
    void ensureMetrics() const;
    qreal advance(QChar c) const;
    qreal unitAdvance(const QString &text, int i, int &length) const; // a surrogate pair is one unit
    qreal spanWidth(const QString &text, int from, int to) const;
    int maxTopRow() const;
    void addParagraph(QStringView part);
    void changed(); // scroll bar and repaint now, or at the outermost EndUpdate()
    void scrollTo(int row);
    void setSelection(Position anchor, Position cursor);
    void clampPosition(Position &pos) const;
    int rowOfPosition(const Position &pos) const;
    std::pair<Position, Position> orderedSelection() const;
    long long lastSerial() const { return m_firstSerial + (long long)m_paragraphs.size() - 1; }
    const Paragraph *paragraphOf(long long serial) const;
    int textOffsetOf(const Position &pos) const; // in Text()
    Position positionOfTextOffset(int offset) const;

    std::deque<Paragraph> m_paragraphs;
    long long m_firstSerial = 0; // serial of m_paragraphs.front()
    int m_rowCount = 0;
    int m_updateDepth = 0;
    bool m_scrollPending = false;
    bool m_dirty = false;      // scroll bar and repaint owed to the outermost EndUpdate()
    int m_topRow = 0;

    TColor m_color = 0x00FFFFFF;
    bool m_readOnly = false;
    bool m_wordWrap = true;
    TScrollStyle m_scrollBars = ssNone;
    bool m_ctl3d = true;

    Position m_anchor;
    Position m_cursor;
    bool m_selecting = false;
    mutable std::vector<float> m_advanceCache; // Latin-1 advances, < 0 until measured
    mutable QHash<char16_t, float> m_otherAdvances;
    mutable std::optional<QFontMetricsF> m_metrics;
    mutable QFont m_textFont;
    mutable int m_rowHeight = 1;
    mutable qreal m_ascent = 0;
    mutable int m_wrapWidth = -1; // width the rows were wrapped to; -1: wrap again
    mutable QSize m_laidOutSize;  // size the viewport was placed for while hidden
    mutable bool m_layoutDirty = true;
};

// Holds the memo's redraw for a scope, however the scope is left.
class TMemoUpdate
{
public:
    explicit TMemoUpdate(TMemo *memo) : m_memo(memo) { m_memo->BeginUpdate(); }
    ~TMemoUpdate() { m_memo->EndUpdate(); }
    TMemoUpdate(const TMemoUpdate &) = delete;
    TMemoUpdate &operator=(const TMemoUpdate &) = delete;

private:
    TMemo *m_memo;
};
