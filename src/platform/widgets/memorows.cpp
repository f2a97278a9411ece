#include "platform/widgets/memorows.h"

#include "platform/base/ansi.h"
#include "platform/base/visibletext.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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
    return row + 1 < rowCount() ? rowStarts[std::size_t(row) + 1] : length;
}

TMemoRows::TMemoRows() : m_shownBytes(shownBytes()), m_measure([](QStringView) { return qreal(1); })
{
    measureTable();
}

void TMemoRows::setMeasure(Measure measure, qreal width)
{
    settle();
    m_measure = std::move(measure);
    m_width = width;
    m_rowUnits = qint64(std::floor(m_width * kUnitsPerPixel));
    measureTable();
    for (const Paragraph &p : m_paragraphs)
        measureNew(textOf(p));
    rewrap();
}

namespace {

// Where a character's width stands in the table kept in place; -1: elsewhere.
int tableIndex(char16_t c)
{
    return c < 0x100 ? c : c >= kControlPictures && c <= kDelPicture ? 0x100 + (c - kControlPictures) : -1;
}

// What the store lets die before it moves the living text down.
constexpr qsizetype kLeastDeadText = qsizetype(128) << 10;
// Room for lines kept as bytes that outlasts the lines it was made for:
// a flood's fill in between two frames is well under it.
constexpr std::size_t kKeptPendingBytes = std::size_t(4) << 20;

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
    m_widestPrintable = *std::max_element(m_byteUnits.begin() + 0x20, m_byteUnits.begin() + 0x7F);
    m_pairUnits.reset();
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
    m_rowUnits = qint64(std::floor(m_width * kUnitsPerPixel));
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
    settle();
    long long row = m_paragraphs.empty() ? 0 : m_paragraphs.front().firstRow;
    const long long base = row;
    for (Paragraph &p : m_paragraphs) {
        wrap(p);
        p.firstRow = row;
        row += p.rowCount();
    }
    m_rowCount = int(row - base);
    m_nextFirstRow = row;
    m_anchor = clamp(m_anchor);
    m_caret = clamp(m_caret);
}

qint64 TMemoRows::rowUnits() const
{
    return m_rowUnits;
}

void TMemoRows::wrap(Paragraph &p) const
{
    p.rowStarts.resize(1);
    p.rowStarts[0] = 0;
    const QStringView t = textOf(p);
    if (!m_wordWrap)
        return;
    wrapUnits<qint64>(int(t.size()), rowUnits(), [&](int i, int &length, bool &space) {
        space = t[i] == u' ';
        return qint64(unitsAt(t, i, length));
    }, p.rowStarts);
}

qsizetype TMemoRows::append(QStringView text, QString *added)
{
    settle();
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
    // Someone to tell takes the text at once.
    if (added)
        settle();
    const auto add = [&](std::string_view line) {
        if (added)
            addAnsiParagraph(line, added);
        else
            addPendingLine(line);
    };
    for (;;) {
        const std::size_t end = bytes.find("\r\n");
        if (end == std::string_view::npos)
            break;
        add(bytes.substr(0, end));
        bytes.remove_prefix(end + 2);
    }
    add(bytes);
    return m_characterCount - before;
}

void TMemoRows::addPendingLine(std::string_view bytes)
{
    const auto *const in = reinterpret_cast<const unsigned char *>(bytes.data());
    const int n = int(bytes.size());
    Paragraph &p = m_pending.emplace_back();
    p.start = qsizetype(m_pendingBytes.size());
    p.length = n;
    m_pendingBytes.append(bytes);
    if (m_wordWrap)
        wrapBytes(p, in);
    addParagraph(p, nullptr);
}

void TMemoRows::settlePending(std::size_t count)
{
    const auto *const bytes = reinterpret_cast<const unsigned char *>(m_pendingBytes.data());
    for (std::size_t k = 0; k < count; ++k) {
        const Paragraph &line = m_pending[m_pendingHead + k];
        Paragraph &p = newParagraph(line.length);
        widen(bytes + line.start, line.length, textData(p));
        p.rowStarts = line.rowStarts;
        p.firstRow = line.firstRow;
    }
    m_pendingHead += count;
    if (m_pendingHead == m_pending.size())
        forgetPending();
}

void TMemoRows::forgetPending()
{
    m_pending.clear();
    m_pendingHead = 0;
    m_pendingBytes.clear();
}

void TMemoRows::dropPendingLine()
{
    ++m_pendingHead;
    if (m_pendingHead == m_pending.size()) {
        forgetPending();
        return;
    }
    // A log that nothing looks at (a hidden window's) is never settled:
    // what the trims took goes once it is most of what is kept.
    if (m_pendingHead < 1024 || m_pendingHead < m_pending.size() - m_pendingHead)
        return;
    const qsizetype gone = m_pending[m_pendingHead].start;
    // In place, so that the room stays for the lines to come: a flood
    // would otherwise grow both again, a page fault at every new page.
    m_pendingBytes.erase(0, std::size_t(gone));
    if (m_pendingBytes.capacity() > kKeptPendingBytes && m_pendingBytes.size() < m_pendingBytes.capacity() / 4)
        m_pendingBytes.shrink_to_fit(); // after a long line
    // Each kept line is made anew over a dropped one, never moved onto it:
    // a QVarLengthArray moved onto (Qt 6.4) never frees the rows it held on
    // the heap. The kept ones are all past the dropped, as at least half
    // are dropped.
    const std::size_t kept = m_pending.size() - m_pendingHead;
    for (std::size_t k = 0; k < kept; ++k) {
        Paragraph &line = m_pending[k];
        std::destroy_at(&line);
        std::construct_at(&line, std::move(m_pending[m_pendingHead + k]));
        line.start -= gone;
    }
    m_pending.resize(kept);
    m_pendingHead = 0;
}

TMemoRows::Paragraph &TMemoRows::newParagraph(int length)
{
    const qsizetype end = m_storeBase + m_storeSize;
    if (m_storeSize + length > m_storeCapacity) {
        const qsizetype capacity = std::max({m_storeCapacity * 2, m_storeSize + length, qsizetype(4096)});
        auto store = std::make_unique_for_overwrite<char16_t[]>(std::size_t(capacity));
        std::copy_n(m_store.get(), m_storeSize, store.get());
        m_store = std::move(store);
        m_storeCapacity = capacity;
    }
    m_storeSize += length;
    Paragraph &p = m_paragraphs.emplace_back();
    p.start = end;
    p.length = length;
    return p;
}

void TMemoRows::addParagraph(QStringView part, QString *added)
{
    const QString shown = controlPictures(part);
    measureNew(shown);
    Paragraph &p = newParagraph(int(shown.size()));
    std::copy_n(reinterpret_cast<const char16_t *>(shown.utf16()), shown.size(), textData(p));
    wrap(p);
    addParagraph(p, added);
}

void TMemoRows::addAnsiParagraph(std::string_view bytes, QString *added)
{
    const auto *const in = reinterpret_cast<const unsigned char *>(bytes.data());
    const int n = int(bytes.size());
    Paragraph &p = newParagraph(n);
    widen(in, n, textData(p));
    if (m_wordWrap)
        wrapBytes(p, in);
    addParagraph(p, added);
}

namespace {

#if defined(__SSE2__)
// Whether all sixteen bytes are printable ASCII. Signed: the bytes from 0x80
// up are below 0x20 too.
bool printable16(__m128i v)
{
    const __m128i printable =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F)));
    return _mm_movemask_epi8(printable) == 0xFFFF;
}

__m128i load16(const unsigned char *at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}
#endif

// Whether the rest of a line can be wrapped at the widest printable byte.
bool isPrintableAscii(const unsigned char *in, int n)
{
    int at = 0;
#if defined(__SSE2__)
    for (; n - at >= 16; at += 16)
        if (!printable16(load16(in + at)))
            return false;
    if (at < n && n >= 16)
        return printable16(load16(in + n - 16));
#endif
    for (; at < n; ++at)
        if (in[at] < 0x20 || in[at] > 0x7E)
            return false;
    return true;
}

} // namespace

void TMemoRows::widen(const unsigned char *in, int n, char16_t *d) const
{
    const std::array<char16_t, 256> &table = m_shownBytes;
    int at = 0;
#if defined(__SSE2__)
    // Printable ASCII shows as itself: sixteen bytes widened at a time, the
    // last sixteen overlapping the ones before where the length is not a
    // multiple, as widening twice gives the same.
    const auto widen16 = [in, d](int from) {
        const __m128i v = load16(in + from);
        if (!printable16(v))
            return false;
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + from), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + from + 8), _mm_unpackhi_epi8(v, zero));
        return true;
    };
    while (n - at >= 16 && widen16(at))
        at += 16;
    if (at < n && n - at < 16 && n >= 16 && widen16(n - 16))
        at = n;
#endif
    for (; at < n; ++at)
        d[at] = table[in[at]];
}

// The rows that wrapUnits() gives the shown text, found on its bytes: each
// byte is one unit, a space only where the byte is one. A row's units are
// added up eight at a time (four pairs) until eight do not fit, then two,
// then one by one to the first that does not fit; the break is then the
// last space before it, looked for backwards, so a row costs a lookup for
// every two bytes, and the word it carries over is read twice. What is left
// when it is printable ASCII that fits even at the widest printable byte is
// only checked for being so, not measured: most entries end that way.
const quint32 *TMemoRows::pairUnits()
{
    if (!m_pairUnits) {
        // A width is at most 2^30 units (toUnits()), so two fit 32 bits.
        m_pairUnits = std::make_unique_for_overwrite<quint32[]>(0x10000);
        for (unsigned first = 0; first < 0x100; ++first)
            for (unsigned second = 0; second < 0x100; ++second) {
                const unsigned char pair[2] = {(unsigned char)first, (unsigned char)second};
                std::uint16_t at;
                std::memcpy(&at, pair, 2);
                m_pairUnits[at] = quint32(m_byteUnits[first]) + quint32(m_byteUnits[second]);
            }
    }
    return m_pairUnits.get();
}

void TMemoRows::wrapBytes(Paragraph &p, const unsigned char *in)
{
    const qint32 widest = m_widestPrintable;
    const qint32 *const w = m_byteUnits.data();
    const quint32 *const pairs = pairUnits();
    const auto pairAt = [pairs](const unsigned char *b) {
        std::uint16_t at;
        std::memcpy(&at, b, 2);
        return qint64(pairs[at]);
    };
    const qint64 limit = rowUnits();
    const int n = p.length;
    int pos = 0;
    for (;;) {
        if (qint64(n - pos) * widest <= limit && isPrintableAscii(in + pos, n - pos))
            return;
        qint64 x = 0;
        int i = pos;
        while (n - i >= 8) {
            const unsigned char *const b = in + i;
            const qint64 sum = pairAt(b) + pairAt(b + 2) + pairAt(b + 4) + pairAt(b + 6);
            if (x + sum > limit)
                break;
            x += sum;
            i += 8;
        }
        while (n - i >= 2) {
            const qint64 sum = pairAt(in + i);
            if (x + sum > limit)
                break;
            x += sum;
            i += 2;
        }
        // Spaces never overflow: they hang at the row's end.
        for (; i < n; ++i) {
            const qint64 a = w[in[i]];
            if (x + a > limit && in[i] != ' ')
                break;
            x += a;
        }
        if (i >= n)
            return;
        int next = i;
        for (int k = i; k > pos; --k) {
            if (in[k - 1] == ' ') {
                next = k;
                break;
            }
        }
        if (next == pos) // not even one character fits: it takes the row alone
            next = pos + 1;
        if (next >= n)
            return;
        p.rowStarts.push_back(next);
        pos = next;
    }
}

void TMemoRows::addParagraph(Paragraph &p, QString *added)
{
    if (added) {
        *added += textOf(p);
        *added += kCrLf;
    }
    p.firstRow = m_nextFirstRow;
    m_nextFirstRow += p.rowCount();
    m_rowCount += p.rowCount();
    m_characterCount += p.length + kCrLf.size();
}

void TMemoRows::dropDeadText()
{
    if (m_paragraphs.empty()) {
        m_storeBase += m_storeSize;
        m_storeSize = 0;
        // Lines kept as bytes have their rows numbered already.
        if (pendingCount() == 0)
            m_nextFirstRow = 0;
        return;
    }
    const qsizetype dead = m_paragraphs.front().start - m_storeBase;
    // Moved once the dead part is seven times what lives, and at least
    // 128 Ki characters, so a character is moved a seventh of a time at
    // most, however long the flood, and the store holds eight times the
    // text shown or 128 Ki more (a flood's log keeps some 20 Ki characters,
    // so the floor is what counts for it).
    if (dead < kLeastDeadText || dead < 7 * (m_storeSize - dead))
        return;
    std::copy(m_store.get() + dead, m_store.get() + m_storeSize, m_store.get());
    m_storeSize -= dead;
    m_storeBase += dead;
}

void TMemoRows::clear()
{
    m_firstSerial += (long long)(m_paragraphs.size() + pendingCount());
    m_paragraphs.clear();
    forgetPending();
    dropDeadText();
    m_rowCount = 0;
    m_characterCount = 0;
    m_anchor = m_caret = TMemoPosition();
}

qsizetype TMemoRows::deleteFirstRow(QString *removed)
{
    settle();
    return dropFirstRow(removed);
}

qsizetype TMemoRows::dropFirstRow(QString *removed)
{
    if (m_paragraphs.empty())
        return 0;
    Paragraph &front = m_paragraphs.front();
    if (front.rowCount() > 1)
        return cutFirstParagraph(1, removed);
    const qsizetype gone = front.length + kCrLf.size();
    if (removed) {
        *removed += textOf(front);
        *removed += kCrLf;
    }
    m_paragraphs.pop_front();
    ++m_firstSerial;
    dropDeadText();
    --m_rowCount;
    m_characterCount -= gone;
    // Only a position in what went can have moved.
    for (TMemoPosition *pos : {&m_anchor, &m_caret})
        if (pos->isValid() && pos->paragraph <= m_firstSerial)
            *pos = clamp(*pos);
    return gone;
}

qsizetype TMemoRows::cutFirstParagraph(int rows, QString *removed)
{
    // The rest of a wrapped paragraph keeps its rows; only the text of the
    // first `rows` goes, in one move however many they are.
    Paragraph &front = m_paragraphs.front();
    const int cut = front.rowStarts[rows];
    if (removed)
        *removed += textOf(front).left(cut);
    front.start += cut;
    front.length -= cut;
    front.rowStarts.erase(front.rowStarts.cbegin(), front.rowStarts.cbegin() + rows);
    for (int &start : front.rowStarts)
        start -= cut;
    front.firstRow += rows;
    m_rowCount -= rows;
    m_characterCount -= cut;
    for (TMemoPosition *pos : {&m_anchor, &m_caret}) {
        if (pos->paragraph == m_firstSerial)
            pos->offset = std::max(0, pos->offset - cut);
        if (pos->isValid() && pos->paragraph <= m_firstSerial)
            *pos = clamp(*pos);
    }
    return cut;
}

int TMemoRows::deleteFirstRows(int count, QString *removed)
{
    if (removed)
        settle();
    int deleted = 0;
    while (deleted < count && !isEmpty()) {
        if (m_paragraphs.empty()) {
            // A line kept as bytes goes without ever being written out,
            // unless the trim ends inside it.
            const Paragraph &line = m_pending[m_pendingHead];
            const int rows = line.rowCount();
            if (rows > count - deleted) {
                settlePending(1);
                continue;
            }
            m_rowCount -= rows;
            m_characterCount -= line.length + kCrLf.size();
            dropPendingLine();
            ++m_firstSerial;
            // What was in it is at the start now; the text kept is as it was.
            for (TMemoPosition *pos : {&m_anchor, &m_caret})
                if (pos->isValid() && pos->paragraph < m_firstSerial)
                    *pos = startPosition();
            deleted += rows;
            continue;
        }
        const Paragraph &front = m_paragraphs.front();
        const int rows = front.rowCount();
        if (rows == 1) {
            dropFirstRow(removed);
            ++deleted;
            continue;
        }
        if (rows > count - deleted) {
            // Trimming a long entry 50 rows at a time moves its rows once a trim, not once a row.
            cutFirstParagraph(count - deleted, removed);
            deleted = count;
            break;
        }
        // A wrapped paragraph that goes whole goes at once, not row by row.
        if (removed) {
            *removed += textOf(front);
            *removed += kCrLf;
        }
        m_rowCount -= rows;
        m_characterCount -= front.length + kCrLf.size();
        m_paragraphs.pop_front();
        ++m_firstSerial;
        for (TMemoPosition *pos : {&m_anchor, &m_caret})
            if (pos->isValid() && pos->paragraph <= m_firstSerial)
                *pos = clamp(*pos);
        deleted += rows;
    }
    dropDeadText();
    return deleted;
}

QString TMemoRows::row(int row) const
{
    settle();
    if (row < 0 || row >= m_rowCount)
        return QString();
    const Row r = rowAt(row);
    return paragraphText(r.paragraph).mid(r.start, r.end - r.start).toString();
}

QString TMemoRows::text() const
{
    settle();
    QString out;
    out.reserve(m_characterCount);
    for (const Paragraph &p : m_paragraphs) {
        out += textOf(p);
        out += kCrLf;
    }
    return out;
}

std::pair<std::size_t, int> TMemoRows::locateRow(int row) const
{
    settle();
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
    settle();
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
    return p ? textOf(*p) : QStringView();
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
    return isEmpty() ? TMemoPosition() : TMemoPosition{m_firstSerial, 0};
}

TMemoPosition TMemoRows::clamp(TMemoPosition pos) const
{
    settle();
    if (!pos.isValid())
        return pos;
    if (m_paragraphs.empty())
        return TMemoPosition();
    if (pos.paragraph < m_firstSerial)
        return startPosition();
    if (pos.paragraph > lastSerial())
        return endPosition();
    const QStringView t = textOf(*paragraphOf(pos.paragraph));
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
    settle();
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
    settle();
    if (m_paragraphs.empty())
        return TMemoPosition();
    const Row r = rowAt(std::clamp(row, 0, m_rowCount - 1));
    return {r.paragraph, r.start};
}

TMemoPosition TMemoRows::rowEnd(int row) const
{
    settle();
    if (m_paragraphs.empty())
        return TMemoPosition();
    const Row r = rowAt(std::clamp(row, 0, m_rowCount - 1));
    return {r.paragraph, r.end};
}

TMemoPosition TMemoRows::nextPosition(const TMemoPosition &pos) const
{
    settle();
    const QStringView t = paragraphText(pos.paragraph);
    if (!pos.isValid() || m_paragraphs.empty())
        return pos;
    if (pos.offset < t.size())
        return {pos.paragraph, pos.offset + (isPair(t, pos.offset) ? 2 : 1)};
    return pos.paragraph < lastSerial() ? TMemoPosition{pos.paragraph + 1, 0} : pos;
}

TMemoPosition TMemoRows::previousPosition(const TMemoPosition &pos) const
{
    settle();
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
    settle();
    if (!paragraphOf(pos.paragraph))
        return 0;
    qsizetype offset = 0;
    for (long long serial = m_firstSerial; serial < pos.paragraph; ++serial)
        offset += paragraphOf(serial)->length + kCrLf.size();
    return offset + pos.offset;
}

TMemoPosition TMemoRows::positionOf(qsizetype offset) const
{
    settle();
    if (m_paragraphs.empty())
        return TMemoPosition();
    long long serial = m_firstSerial;
    for (const Paragraph &p : m_paragraphs) {
        if (offset <= p.length)
            return {serial, int(std::max<qsizetype>(0, offset))};
        offset -= p.length + kCrLf.size();
        if (offset < 0) // inside the CR LF
            return {serial, p.length};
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
