#include "platform/widgets/memorows.h"

#include "platform/base/ansi.h"
#include "platform/base/visibletext.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr QStringView kCrLf = u"\r\n";
// What each byte of the code page is shown as.
const std::array<char16_t, 256> &shownBytes()
{
    static const std::array<char16_t, 256> table = [] {
        std::array<char16_t, 256> t{};
        for (int b = 0; b < 256; ++b) {
            const char byte = char(b);
            t[std::size_t(b)] = controlPicture(ansiToQString(std::string_view(&byte, 1)).at(0).unicode());
        }
        return t;
    }();
    return table;
}

bool isPair(QStringView t, int i)
{
    return t[i].isHighSurrogate() && i + 1 < t.size() && t[i + 1].isLowSurrogate();
}

// Greedy, as a native edit control wraps: a row breaks after the last space
// before the first character that does not fit, the spaces hanging on it; a
// word longer than a row breaks at its last character that fits. Each row
// depends only on where it starts, so the rows after a deleted first row are
// the rows that wrapping the rest would give. `unit(i, length, space)` gives
// the width of the unit at i, its length, and whether it is a space.
template <typename Width, typename Unit>
void wrapUnits(int n, Width width, Unit unit, QVarLengthArray<int, 4> &rowStarts)
{
    int pos = 0;
    for (;;) {
        Width x = 0;
        int i = pos;
        int lastBreak = -1;
        int firstLength = 1;
        while (i < n) {
            int len = 1;
            bool space = false;
            const Width a = unit(i, len, space);
            if (space) {
                x += a;
                lastBreak = ++i;
                continue;
            }
            if (x + a > width) {
                firstLength = len;
                break;
            }
            x += a;
            i += len;
        }
        if (i >= n)
            return;
        int next = lastBreak > pos ? lastBreak : i;
        if (next == pos) // not even one character fits: it takes the row alone
            next = pos + firstLength;
        if (next >= n)
            return;
        rowStarts.push_back(next);
        pos = next;
    }
}

qint32 toUnits(qreal width)
{
    return qint32(std::lround(std::clamp<qreal>(width, 0, 1 << 24) * TMemoRows::kUnitsPerPixel));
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

TMemoRows::TMemoRows() : m_measure([](QStringView) { return qreal(1); })
{
    measureTable();
}

void TMemoRows::setMeasure(Measure measure, qreal width)
{
    m_measure = std::move(measure);
    m_width = width;
    measureTable();
    for (const Paragraph &p : m_paragraphs)
        measureNew(p.text);
    rewrap();
}

namespace {

// Where a character's width stands in the table kept in place; -1: elsewhere.
int tableIndex(char16_t c)
{
    return c < 0x100 ? c : c >= kControlPictures && c <= kDelPicture ? 0x100 + (c - kControlPictures) : -1;
}

} // namespace

// All of it at once, for a few hundred characters, with every byte of the
// code page as shown: no reader ever has to measure.
void TMemoRows::measureTable()
{
    for (std::size_t i = 0; i < m_units.size(); ++i) {
        const QChar c(char16_t(i < 0x100 ? i : kControlPictures + (i - 0x100)));
        m_units[i] = toUnits(m_measure(QStringView(&c, 1)));
    }
    m_otherUnits.clear();
    // The code page's letters beyond Latin-1 (the euro sign, the quotes) are
    // kept with every other unit.
    for (std::size_t b = 0; b < m_byteUnits.size(); ++b) {
        const QChar c(shownBytes()[b]);
        measureNew(QStringView(&c, 1));
        int length = 1;
        m_byteUnits[b] = unitsAt(QStringView(&c, 1), 0, length);
    }
}

void TMemoRows::measureNew(QStringView text)
{
    for (int i = 0, len = 1; i < text.size(); i += len) {
        len = 1;
        const char16_t c = text[i].unicode();
        if (tableIndex(c) >= 0)
            continue;
        char32_t key = c;
        if (isPair(text, i)) {
            key = QChar::surrogateToUcs4(text[i], text[i + 1]);
            len = 2;
        }
        if (!m_otherUnits.contains(key))
            m_otherUnits.insert(key, toUnits(m_measure(text.mid(i, len))));
    }
}

qint32 TMemoRows::unitsAt(QStringView text, int at, int &length) const
{
    const char16_t c = text[at].unicode();
    length = 1;
    if (const int index = tableIndex(c); index >= 0)
        return m_units[std::size_t(index)];
    char32_t key = c;
    if (isPair(text, at)) {
        key = QChar::surrogateToUcs4(text[at], text[at + 1]);
        length = 2;
    }
    const auto it = m_otherUnits.constFind(key);
    // Every unit of the text was measured as it came; another is measured
    // for the asking.
    return it != m_otherUnits.constEnd() ? *it : toUnits(m_measure(text.mid(at, length)));
}

qreal TMemoRows::width(QStringView unit) const
{
    int length = 1;
    return unit.isEmpty() ? 0 : qreal(unitsAt(unit, 0, length)) / kUnitsPerPixel;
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

qint64 TMemoRows::rowUnits() const
{
    return qint64(std::floor(m_width * kUnitsPerPixel));
}

void TMemoRows::wrap(Paragraph &p) const
{
    p.rowStarts.resize(1);
    p.rowStarts[0] = 0;
    const QStringView t = p.text;
    if (!m_wordWrap)
        return;
    wrapUnits<qint64>(int(t.size()), rowUnits(), [&](int i, int &length, bool &space) {
        space = t[i] == u' ';
        return qint64(unitsAt(t, i, length));
    }, p.rowStarts);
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

qsizetype TMemoRows::appendAnsiLine(std::string_view bytes, QString *added)
{
    const qsizetype before = m_characterCount;
    for (;;) {
        const std::size_t end = bytes.find("\r\n");
        if (end == std::string_view::npos)
            break;
        addAnsiParagraph(bytes.substr(0, end), added);
        bytes.remove_prefix(end + 2);
    }
    addAnsiParagraph(bytes, added);
    return m_characterCount - before;
}

void TMemoRows::addParagraph(QStringView part, QString *added)
{
    Paragraph p;
    p.text = controlPictures(part);
    measureNew(p.text);
    wrap(p);
    addParagraph(std::move(p), added);
}

// The text is made first, then one pass wraps it on the bytes, with the
// widths and the rows that wrapping the text would give (wrapUnits(), step
// for step): a row that overflows starts again after its break, so only the
// word carried over is looked at twice.
void TMemoRows::addAnsiParagraph(std::string_view bytes, QString *added)
{
    const std::array<char16_t, 256> &table = shownBytes();
    const auto *const in = reinterpret_cast<const unsigned char *>(bytes.data());
    const int n = int(bytes.size());
    Paragraph p;
    p.text = QString(qsizetype(n), Qt::Uninitialized);
    char16_t *const d = reinterpret_cast<char16_t *>(p.text.data());
    const qint64 limit = m_wordWrap ? rowUnits() : std::numeric_limits<qint64>::max();
    qint64 x = 0;
    int pos = 0;
    int lastBreak = -1;
    int at = 0;
#if defined(__SSE2__)
    // Printable ASCII shows as itself: sixteen bytes widened at a time.
    for (; n - at >= 16; at += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + at));
        // Signed: the bytes from 0x80 up are below 0x20 too.
        const __m128i printable =
            _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F)));
        if (_mm_movemask_epi8(printable) != 0xFFFF)
            break;
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + at), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + at + 8), _mm_unpackhi_epi8(v, zero));
    }
#endif
    for (; at < n; ++at)
        d[at] = table[in[at]];
    int stepsUntil = 0;
    for (int i = 0; i < n;) {
#if defined(__SSE2__)
        // Eight bytes that fit whatever their order overflow nowhere: their
        // widths are added up and their last space kept, unit by unit's
        // outcome without its steps.
        if (i >= stepsUntil && n - i >= 8) {
            const unsigned char *const at = in + i;
            const qint64 sum = qint64(m_byteUnits[at[0]]) + m_byteUnits[at[1]] + m_byteUnits[at[2]]
                             + m_byteUnits[at[3]] + m_byteUnits[at[4]] + m_byteUnits[at[5]] + m_byteUnits[at[6]]
                             + m_byteUnits[at[7]];
            if (x + sum <= limit) {
                const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(at));
                const auto spaces = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')))) & 0xFFu;
                if (spaces != 0)
                    lastBreak = i + 32 - __builtin_clz(spaces);
                x += sum;
                i += 8;
                continue;
            }
            // The row ends in these eight: they go unit by unit.
            stepsUntil = i + 8;
        }
#endif
        const unsigned char b = in[i];
        const qint64 a = m_byteUnits[b];
        // Without a branch on the spaces, which text brings too irregularly
        // for any guess: only the rare row that overflows branches.
        const bool space = b == ' ';
        if (!((x + a > limit) & !space)) {
            x += a;
            ++i;
            lastBreak = space ? i : lastBreak;
            continue;
        }
        int next = lastBreak > pos ? lastBreak : i;
        if (next == pos) // not even one character fits: it takes the row alone
            next = pos + 1;
        if (next >= n)
            break;
        p.rowStarts.push_back(next);
        pos = i = next;
        x = 0;
        lastBreak = -1;
    }
    addParagraph(std::move(p), added);
}

void TMemoRows::addParagraph(Paragraph &&p, QString *added)
{
    if (added) {
        *added += p.text;
        *added += kCrLf;
    }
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
        front.rowStarts.erase(front.rowStarts.cbegin());
        for (int &start : front.rowStarts)
            start -= cut;
        ++front.firstRow;
        for (TMemoPosition *pos : {&m_anchor, &m_caret})
            if (pos->paragraph == m_firstSerial)
                pos->offset = std::max(0, pos->offset - cut);
    }
    --m_rowCount;
    m_characterCount -= gone;
    // Only a position in what went can have moved.
    for (TMemoPosition *pos : {&m_anchor, &m_caret})
        if (pos->isValid() && pos->paragraph <= m_firstSerial)
            *pos = clamp(*pos);
    return gone;
}

int TMemoRows::deleteFirstRows(int count, QString *removed)
{
    int deleted = 0;
    while (deleted < count && !m_paragraphs.empty()) {
        const Paragraph &front = m_paragraphs.front();
        const int rows = front.rowCount();
        if (rows == 1 || rows > count - deleted) {
            deleteFirstRow(removed);
            ++deleted;
            continue;
        }
        // A wrapped paragraph that goes whole goes at once, not row by row.
        if (removed) {
            *removed += front.text;
            *removed += kCrLf;
        }
        m_rowCount -= rows;
        m_characterCount -= front.text.size() + kCrLf.size();
        m_paragraphs.pop_front();
        ++m_firstSerial;
        for (TMemoPosition *pos : {&m_anchor, &m_caret})
            if (pos->isValid() && pos->paragraph <= m_firstSerial)
                *pos = clamp(*pos);
        deleted += rows;
    }
    return deleted;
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
    // The caret mostly sits in the newest paragraph.
    if (serial == lastSerial())
        return &m_paragraphs.back();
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
    qint64 x = 0;
    to = std::min(to, int(t.size()));
    for (int i = from, len = 1; i < to; i += len)
        x += unitsAt(t, i, len);
    return qreal(x) / kUnitsPerPixel;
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
    const QStringView t = paragraphOf(pos.paragraph)->text;
    pos.offset = std::clamp(pos.offset, 0, int(t.size()));
    if (pos.offset > 0 && pos.offset < t.size() && isPair(t, pos.offset - 1))
        --pos.offset; // never inside a surrogate pair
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
    // In halves of units: the boundary nearest to x is the one before the
    // first unit whose middle lies past it.
    const qreal x2 = x * 2 * kUnitsPerPixel;
    qint64 left2 = 0;
    int i = r.start;
    while (i < r.end) {
        int len = 1;
        const qint64 a = unitsAt(t, i, len);
        if (x2 < qreal(left2 + a))
            break;
        left2 += 2 * a;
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

bool TMemoRows::collapseToEnd()
{
    const TMemoPosition end = endPosition();
    if (m_anchor == end && m_caret == end)
        return false;
    m_anchor = m_caret = end;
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
