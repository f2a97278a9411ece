#include "platform/widgets/memorows.h"

#include <algorithm>

namespace {

constexpr QStringView kCrLf = u"\r\n";

// Control characters are shown, never acted on: each becomes its picture
// from the Control Pictures block (U+2400 + code, DEL U+2421).
QString shownText(QStringView part)
{
    QString out(part.size(), Qt::Uninitialized);
    QChar *d = out.data();
    for (qsizetype i = 0; i < part.size(); ++i) {
        const char16_t c = part[i].unicode();
        d[i] = c < 0x20 ? QChar(char16_t(0x2400 + c)) : c == 0x7F ? QChar(char16_t(0x2421)) : part[i];
    }
    return out;
}

bool isPair(QStringView t, int i)
{
    return t[i].isHighSurrogate() && i + 1 < t.size() && t[i + 1].isLowSurrogate();
}

enum class CharClass { Word, Space, Other };

CharClass classOf(QChar c)
{
    if (c.isLetterOrNumber() || c == u'_')
        return CharClass::Word;
    return c.isSpace() ? CharClass::Space : CharClass::Other;
}

} // namespace

int TMemoRows::Paragraph::rowEnd(int row) const
{
    return row + 1 < rowCount() ? rowStarts[std::size_t(row) + 1] : int(text.size());
}

TMemoRows::TMemoRows()
    : m_measure([](QStringView text, int at, int &length) {
          length = isPair(text, at) ? 2 : 1;
          return qreal(1);
      })
{
}

void TMemoRows::setMeasure(Measure measure, qreal width)
{
    m_measure = std::move(measure);
    m_width = width;
    rewrap();
}

void TMemoRows::setWrapWidth(qreal width)
{
    if (m_width == width)
        return;
    m_width = width;
    rewrap();
}

void TMemoRows::setWordWrap(bool on)
{
    if (m_wordWrap == on)
        return;
    m_wordWrap = on;
    rewrap();
}

void TMemoRows::rewrap()
{
    long long row = m_paragraphs.empty() ? 0 : m_paragraphs.front().firstRow;
    const long long base = row;
    for (Paragraph &p : m_paragraphs) {
        wrap(p);
        p.firstRow = row;
        row += p.rowCount();
    }
    m_rowCount = int(row - base);
    m_anchor = clamp(m_anchor);
    m_caret = clamp(m_caret);
}

// Greedy, as a native edit control wraps: a row breaks after the last space
// before the first character that does not fit, the spaces hanging on it; a
// word longer than a row breaks at its last character that fits. Each row
// depends only on where it starts, so the rows after a deleted first row are
// the rows that wrapping the rest would give.
void TMemoRows::wrap(Paragraph &p) const
{
    p.rowStarts.assign(1, 0);
    const QStringView t = p.text;
    const int n = int(t.size());
    if (!m_wordWrap || n == 0)
        return;
    int pos = 0;
    for (;;) {
        qreal x = 0;
        int i = pos;
        int lastBreak = -1;
        while (i < n) {
            int len = 1;
            const qreal a = m_measure(t, i, len);
            if (t[i] == u' ') {
                x += a;
                lastBreak = ++i;
                continue;
            }
            if (x + a > m_width)
                break;
            x += a;
            i += len;
        }
        if (i >= n)
            return;
        int next = lastBreak > pos ? lastBreak : i;
        if (next == pos) // not even one character fits: it takes the row alone
            next = pos + (isPair(t, pos) ? 2 : 1);
        if (next >= n)
            return;
        p.rowStarts.push_back(next);
        pos = next;
    }
}

qsizetype TMemoRows::append(QStringView text, QString *added)
{
    const qsizetype before = m_characterCount;
    qsizetype from = 0;
    for (;;) {
        const qsizetype end = text.indexOf(kCrLf, from);
        if (end < 0) {
            if (from < text.size())
                addParagraph(text.mid(from), added);
            break;
        }
        addParagraph(text.mid(from, end - from), added);
        from = end + kCrLf.size();
    }
    return m_characterCount - before;
}

void TMemoRows::addParagraph(QStringView part, QString *added)
{
    Paragraph p;
    p.text = shownText(part);
    if (added) {
        *added += p.text;
        *added += kCrLf;
    }
    wrap(p);
    p.firstRow = m_paragraphs.empty() ? 0 : m_paragraphs.back().firstRow + m_paragraphs.back().rowCount();
    m_rowCount += p.rowCount();
    m_characterCount += p.text.size() + kCrLf.size();
    m_paragraphs.push_back(std::move(p));
}

void TMemoRows::clear()
{
    m_firstSerial += (long long)m_paragraphs.size();
    m_paragraphs.clear();
    m_rowCount = 0;
    m_characterCount = 0;
    m_anchor = m_caret = TMemoPosition();
}

qsizetype TMemoRows::deleteFirstRow(QString *removed)
{
    if (m_paragraphs.empty())
        return 0;
    Paragraph &front = m_paragraphs.front();
    qsizetype gone = 0;
    if (front.rowCount() == 1) {
        gone = front.text.size() + kCrLf.size();
        if (removed) {
            *removed += front.text;
            *removed += kCrLf;
        }
        m_paragraphs.pop_front();
        ++m_firstSerial;
    } else {
        // The rest of a wrapped paragraph keeps its rows; only the text of the first goes.
        const int cut = front.rowStarts[1];
        gone = cut;
        if (removed)
            *removed += QStringView(front.text).left(cut);
        front.text.remove(0, cut);
        front.rowStarts.erase(front.rowStarts.begin());
        for (int &start : front.rowStarts)
            start -= cut;
        ++front.firstRow;
        for (TMemoPosition *pos : {&m_anchor, &m_caret})
            if (pos->paragraph == m_firstSerial)
                pos->offset = std::max(0, pos->offset - cut);
    }
    --m_rowCount;
    m_characterCount -= gone;
    m_anchor = clamp(m_anchor);
    m_caret = clamp(m_caret);
    return gone;
}

QString TMemoRows::row(int row) const
{
    if (row < 0 || row >= m_rowCount)
        return QString();
    const Row r = rowAt(row);
    return paragraphText(r.paragraph).mid(r.start, r.end - r.start).toString();
}

QString TMemoRows::text() const
{
    QString out;
    out.reserve(m_characterCount);
    for (const Paragraph &p : m_paragraphs) {
        out += p.text;
        out += kCrLf;
    }
    return out;
}

std::pair<std::size_t, int> TMemoRows::locateRow(int row) const
{
    const long long target = m_paragraphs.front().firstRow + row;
    auto it = std::upper_bound(m_paragraphs.begin(), m_paragraphs.end(), target,
                               [](long long value, const Paragraph &p) { return value < p.firstRow; });
    --it;
    return {std::size_t(it - m_paragraphs.begin()), int(target - it->firstRow)};
}

TMemoRows::Row TMemoRows::rowAt(int row) const
{
    const auto [index, r] = locateRow(row);
    const Paragraph &p = m_paragraphs[index];
    return Row{m_firstSerial + (long long)index, r, p.rowStarts[std::size_t(r)], p.rowEnd(r), r + 1 == p.rowCount()};
}

const TMemoRows::Paragraph *TMemoRows::paragraphOf(long long serial) const
{
    if (m_paragraphs.empty() || serial < m_firstSerial || serial > lastSerial())
        return nullptr;
    return &m_paragraphs[std::size_t(serial - m_firstSerial)];
}

QStringView TMemoRows::paragraphText(long long serial) const
{
    const Paragraph *p = paragraphOf(serial);
    return p ? QStringView(p->text) : QStringView();
}

int TMemoRows::firstRowOf(long long serial) const
{
    const Paragraph *p = paragraphOf(serial);
    return p ? int(p->firstRow - m_paragraphs.front().firstRow) : 0;
}

qreal TMemoRows::spanWidth(long long serial, int from, int to) const
{
    const QStringView t = paragraphText(serial);
    qreal x = 0;
    to = std::min(to, int(t.size()));
    for (int i = from, len = 1; i < to; i += len)
        x += m_measure(t, i, len);
    return x;
}

TMemoPosition TMemoRows::startPosition() const
{
    return m_paragraphs.empty() ? TMemoPosition() : TMemoPosition{m_firstSerial, 0};
}

TMemoPosition TMemoRows::endPosition() const
{
    return m_paragraphs.empty() ? TMemoPosition() : TMemoPosition{lastSerial(), int(m_paragraphs.back().text.size())};
}

TMemoPosition TMemoRows::clamp(TMemoPosition pos) const
{
    if (!pos.isValid())
        return pos;
    if (m_paragraphs.empty())
        return TMemoPosition();
    if (pos.paragraph < m_firstSerial)
        return startPosition();
    if (pos.paragraph > lastSerial())
        return endPosition();
    pos.offset = std::clamp(pos.offset, 0, int(paragraphOf(pos.paragraph)->text.size()));
    return pos;
}

int TMemoRows::rowOf(const TMemoPosition &pos, bool atRowEnd) const
{
    const Paragraph *p = paragraphOf(pos.paragraph);
    if (!p)
        return 0;
    const auto it = std::upper_bound(p->rowStarts.begin(), p->rowStarts.end(), pos.offset);
    int r = int(it - p->rowStarts.begin()) - 1;
    if (atRowEnd && r > 0 && p->rowStarts[std::size_t(r)] == pos.offset)
        --r;
    return int(p->firstRow - m_paragraphs.front().firstRow) + r;
}

qreal TMemoRows::xOf(const TMemoPosition &pos, bool atRowEnd) const
{
    if (!paragraphOf(pos.paragraph))
        return 0;
    const Row r = rowAt(rowOf(pos, atRowEnd));
    return spanWidth(pos.paragraph, r.start, pos.offset);
}

TMemoPosition TMemoRows::positionAt(int row, qreal x) const
{
    if (m_paragraphs.empty())
        return TMemoPosition();
    if (row < 0)
        return startPosition();
    if (row >= m_rowCount)
        return endPosition();
    const Row r = rowAt(row);
    const QStringView t = paragraphText(r.paragraph);
    qreal left = 0;
    int i = r.start;
    while (i < r.end) {
        int len = 1;
        const qreal a = m_measure(t, i, len);
        if (x < left + a / 2)
            break;
        left += a;
        i += len;
    }
    return {r.paragraph, i};
}

TMemoPosition TMemoRows::rowStart(int row) const
{
    if (m_paragraphs.empty())
        return TMemoPosition();
    const Row r = rowAt(std::clamp(row, 0, m_rowCount - 1));
    return {r.paragraph, r.start};
}

TMemoPosition TMemoRows::rowEnd(int row) const
{
    if (m_paragraphs.empty())
        return TMemoPosition();
    const Row r = rowAt(std::clamp(row, 0, m_rowCount - 1));
    return {r.paragraph, r.end};
}

TMemoPosition TMemoRows::nextPosition(const TMemoPosition &pos) const
{
    const QStringView t = paragraphText(pos.paragraph);
    if (!pos.isValid() || m_paragraphs.empty())
        return pos;
    if (pos.offset < t.size())
        return {pos.paragraph, pos.offset + (isPair(t, pos.offset) ? 2 : 1)};
    return pos.paragraph < lastSerial() ? TMemoPosition{pos.paragraph + 1, 0} : pos;
}

TMemoPosition TMemoRows::previousPosition(const TMemoPosition &pos) const
{
    if (!pos.isValid() || m_paragraphs.empty())
        return pos;
    if (pos.offset > 0) {
        const QStringView t = paragraphText(pos.paragraph);
        const bool pair = pos.offset >= 2 && isPair(t, pos.offset - 2);
        return {pos.paragraph, pos.offset - (pair ? 2 : 1)};
    }
    if (pos.paragraph > m_firstSerial)
        return {pos.paragraph - 1, int(paragraphText(pos.paragraph - 1).size())};
    return pos;
}

std::pair<TMemoPosition, TMemoPosition> TMemoRows::wordAt(const TMemoPosition &pos) const
{
    const QStringView t = paragraphText(pos.paragraph);
    if (t.isEmpty())
        return {pos, pos};
    const int at = std::min(pos.offset, int(t.size()) - 1);
    const CharClass cls = classOf(t[at]);
    int from = at;
    int to = at + 1;
    while (from > 0 && classOf(t[from - 1]) == cls)
        --from;
    while (to < t.size() && classOf(t[to]) == cls)
        ++to;
    return {{pos.paragraph, from}, {pos.paragraph, to}};
}

qsizetype TMemoRows::offsetOf(const TMemoPosition &pos) const
{
    if (!paragraphOf(pos.paragraph))
        return 0;
    qsizetype offset = 0;
    for (long long serial = m_firstSerial; serial < pos.paragraph; ++serial)
        offset += paragraphOf(serial)->text.size() + kCrLf.size();
    return offset + pos.offset;
}

TMemoPosition TMemoRows::positionOf(qsizetype offset) const
{
    if (m_paragraphs.empty())
        return TMemoPosition();
    long long serial = m_firstSerial;
    for (const Paragraph &p : m_paragraphs) {
        if (offset <= p.text.size())
            return {serial, int(std::max<qsizetype>(0, offset))};
        offset -= p.text.size() + kCrLf.size();
        if (offset < 0) // inside the CR LF
            return {serial, int(p.text.size())};
        ++serial;
    }
    return endPosition();
}

bool TMemoRows::setSelection(TMemoPosition anchor, TMemoPosition caret)
{
    anchor = clamp(anchor);
    caret = clamp(caret);
    if (anchor == m_anchor && caret == m_caret)
        return false;
    m_anchor = anchor;
    m_caret = caret;
    return true;
}

bool TMemoRows::hasSelection() const
{
    return m_anchor.isValid() && m_caret.isValid() && m_anchor != m_caret;
}

std::pair<TMemoPosition, TMemoPosition> TMemoRows::selection() const
{
    return m_caret < m_anchor ? std::pair(m_caret, m_anchor) : std::pair(m_anchor, m_caret);
}

QString TMemoRows::selectedText() const
{
    if (!hasSelection())
        return QString();
    const auto [s, e] = selection();
    QString out;
    for (long long serial = s.paragraph; serial <= e.paragraph; ++serial) {
        const QStringView t = paragraphText(serial);
        const int from = serial == s.paragraph ? s.offset : 0;
        const int to = serial == e.paragraph ? e.offset : int(t.size());
        if (serial != s.paragraph)
            out += u'\n';
        out += t.mid(from, to - from);
    }
    return out;
}
