#include "platform/net/linebuffer.h"

#include "platform/base/ansi.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr char Backspace = 8;
constexpr char Tab = 9;
constexpr std::size_t TabWidth = 8;

// Backspace and tab differ only in the lowest bit, so one masked compare
// finds both.
inline bool isEditByte(char c)
{
    return (static_cast<unsigned char>(c) & 0xFEu) == 0x08u;
}

inline bool isContinuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u;
}

// Characters in [p, end) as a tab counts them in UTF-8 editing.
std::size_t charactersIn(const char *p, const char *end)
{
    std::size_t n = 0;
    for (; p != end; ++p)
        n += !isContinuation(*p);
    return n;
}

// Copies bytes of [p, end) to out up to the first backspace or tab and
// returns how many it copied. Plain text has none, so this is the hot loop
// of an edited read: scanning and copying in one pass, 32 bytes a step.
// Needs room for end - p bytes at out; whole blocks are stored before they
// are looked at, and what lies past the edit byte is written over later.
inline std::size_t copyPlain(char *out, const char *p, const char *end)
{
    const char *const start = p;
#if defined(__SSE2__)
    const __m128i mask = _mm_set1_epi8(static_cast<char>(0xFE));
    const __m128i eight = _mm_set1_epi8(Backspace);
    while (end - p >= 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
        char *const to = out + (p - start);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to), a);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 16), b);
        const __m128i ha = _mm_cmpeq_epi8(_mm_and_si128(a, mask), eight);
        const __m128i hb = _mm_cmpeq_epi8(_mm_and_si128(b, mask), eight);
        const auto bits = static_cast<unsigned>(_mm_movemask_epi8(ha))
                        | static_cast<unsigned>(_mm_movemask_epi8(hb)) << 16;
        if (bits != 0)
            return static_cast<std::size_t>(p - start) + static_cast<unsigned>(__builtin_ctz(bits));
        p += 32;
    }
    if (end - p >= 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + (p - start)), a);
        const auto bits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(a, mask), eight)));
        if (bits != 0)
            return static_cast<std::size_t>(p - start) + static_cast<unsigned>(__builtin_ctz(bits));
        p += 16;
    }
#endif
    for (; p != end && !isEditByte(*p); ++p)
        out[p - start] = *p;
    return static_cast<std::size_t>(p - start);
}

#if defined(__SSE2__)
// Bit i set where p[i] == c, for the 64 bytes at p.
inline std::uint64_t marksOf(const char *p, char c)
{
    const __m128i needle = _mm_set1_epi8(c);
    const auto block = [&](int at) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at));
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, needle))));
    };
    return block(0) | block(16) << 16 | block(32) << 32 | block(48) << 48;
}
#endif

} // namespace

TLineBuffer::TLineBuffer()
    : m_lineEnd("\r\n")
    , m_utf8(textEncoding() == TTextEncoding::Utf8)
{
}

void TLineBuffer::setLineEnd(std::string lineEnd)
{
    m_lineEnd = std::move(lineEnd);
    m_scan = m_floor = m_floorScan = m_colAt = m_colChars = 0;
}

void TLineBuffer::append(const char *data, std::size_t size)
{
    if (size == 0)
        return;
    compact();
    reserve(size);
    if (m_edit) {
        appendEdited(data, size);
    } else {
        std::memcpy(m_data.get() + m_size, data, size);
        m_size += size;
    }
    Q_ASSERT(invariantHolds());
}

// Called with room for the whole read. Only a tab takes more room than the
// byte it replaces, so room for what is left of the read (and for a whole
// tab) is made as each tab is written.
void TLineBuffer::appendEdited(const char *data, std::size_t size)
{
    Q_ASSERT(m_capacity - m_size >= size);
    static constexpr char spaces[TabWidth + 1] = "        ";
    const std::size_t keep = m_lineEnd.empty() ? 0 : m_lineEnd.size() - 1;
    const char *p = data;
    const char *const end = data + size;
    char *out = m_data.get() + m_size;
    while (true) {
        const std::size_t run = copyPlain(out, p, end);
        out += run;
        p += run;
        if (p == end)
            break;
        char *const first = m_data.get() + m_head;
        // Lines completed by the bytes so far are out of the edit's reach,
        // as they would be had this byte come in a read of its own.
        advanceFloor(first, static_cast<std::size_t>(out - first));
        if (*p == Backspace) {
            const char *const floor = first + m_floor;
            if (out != floor) {
                // A whole UTF-8 character: its continuation bytes, then the
                // byte before them, never past the current line's start.
                do
                    --out;
                while (m_utf8 && out != floor && isContinuation(*out));
                const auto at = static_cast<std::size_t>(out - first);
                if (at < m_colAt) {
                    m_colChars -= charactersIn(out, first + m_colAt);
                    m_colAt = at;
                }
                // The byte taken away may have been searched already, and
                // the byte before it may start a line end with what follows.
                const auto pending = static_cast<std::size_t>(out - first);
                const std::size_t resume = pending > keep ? pending - keep : 0;
                m_scan = std::min(m_scan, resume);
                m_floorScan = std::max(m_floor, std::min(m_floorScan, resume));
            }
        } else if (*p == Tab) {
            // Columns count from the current line's first byte, across lone
            // CRs and LFs.
            const auto at = static_cast<std::size_t>(out - first);
            std::size_t column = at - m_floor;
            if (m_utf8) {
                column = m_colChars + charactersIn(first + m_colAt, out);
                m_colChars = column + TabWidth - column % TabWidth;
                m_colAt = at + TabWidth - column % TabWidth;
            }
            const auto rest = static_cast<std::size_t>(end - p) - 1;
            m_size = static_cast<std::size_t>(out - m_data.get());
            if (m_capacity - m_size < TabWidth + rest) {
                reserve(TabWidth + rest);
                out = m_data.get() + m_size;
            }
            // A whole tab's worth is stored; only the needed spaces count.
            std::memcpy(out, spaces, TabWidth);
            out += TabWidth - column % TabWidth;
        }
        ++p;
    }
    m_size = static_cast<std::size_t>(out - m_data.get());
}

// Offset of the first line end that starts at or after `from` within the
// `pending` bytes at base, or NotFound. Needs pending >= from + the line end's size.
inline std::size_t TLineBuffer::findLineEndFrom(const char *base, std::size_t from, std::size_t pending) const
{
    const char *const endBytes = m_lineEnd.data();
    const std::size_t endSize = m_lineEnd.size();
    Q_ASSERT(endSize > 0 && from + endSize <= pending);
    const char first = endBytes[0];
    const char *p = base + from;
    // A line end can start no later than here.
    const char *const lastStart = base + (pending - endSize);
    if (endSize == 1) {
        const void *hit = std::memchr(p, first, static_cast<std::size_t>(lastStart - p) + 1);
        return hit ? static_cast<std::size_t>(static_cast<const char *>(hit) - base) : NotFound;
    }
    const char second = endBytes[1];
    while (p <= lastStart) {
        const auto *c = static_cast<const char *>(
            std::memchr(p, first, static_cast<std::size_t>(lastStart - p) + 1));
        if (c == nullptr)
            break;
        if (c[1] == second && (endSize == 2 || std::memcmp(c + 2, endBytes + 2, endSize - 2) == 0))
            return static_cast<std::size_t>(c - base);
        p = c + 1;
    }
    return NotFound;
}

void TLineBuffer::advanceFloor(const char *base, std::size_t pending)
{
    const std::size_t endSize = m_lineEnd.size();
    if (endSize == 0)
        return;
    // Edits come between the bytes of a line, so the stretch searched is
    // mostly short: the general search, without the first 64 bytes inline.
    while (m_floorScan + endSize <= pending) {
        const std::size_t found = findLineEndFrom(base, m_floorScan, pending);
        if (found == NotFound) {
            m_floorScan = pending - (endSize - 1);
            return;
        }
        m_floor = m_floorScan = found + endSize;
        m_colAt = m_floor;
        m_colChars = 0;
    }
}

// The same, for the search of delivery, which runs to the end of the read.
// Most lines are short: for a line end of one or two bytes the first 64 bytes
// are looked at inline, in one mask, where setting up memchr would cost more
// than the search; the rest, and longer line ends, go the general way.
inline std::size_t TLineBuffer::findLineEnd(const char *base, std::size_t from, std::size_t pending) const
{
    const std::size_t endSize = m_lineEnd.size();
    Q_ASSERT(endSize > 0 && from + endSize <= pending);
#if defined(__SSE2__)
    // Where a line end may start: from `from` to pending - endSize.
    if (endSize <= 2 && pending - endSize - from >= 63) {
        const char *const p = base + from;
        std::uint64_t marks = marksOf(p, m_lineEnd[0]);
        if (endSize == 1 && marks != 0)
            return from + static_cast<std::size_t>(__builtin_ctzll(marks));
        for (; marks != 0; marks &= marks - 1) {
            const std::size_t at = from + static_cast<std::size_t>(__builtin_ctzll(marks));
            if (base[at + 1] == m_lineEnd[1])
                return at;
        }
        from += 64;
        if (from + endSize > pending)
            return NotFound;
    }
#endif
    return findLineEndPast(base, from, pending);
}

// Out of line, so that the inline search above keeps its few registers.
[[gnu::noinline]] std::size_t TLineBuffer::findLineEndPast(const char *base, std::size_t from,
                                                            std::size_t pending) const
{
    return findLineEndFrom(base, from, pending);
}

std::size_t TLineBuffer::nextLine()
{
    const std::size_t endSize = m_lineEnd.size();
    const std::size_t pending = m_size - m_head;
    if (endSize == 0 || pending < endSize)
        return 0;

    const char *const base = m_data.get() + m_head;
    if (m_scan + endSize > pending)
        return 0;
    const std::size_t found = findLineEnd(base, m_scan, pending);
    if (found == NotFound) {
        m_scan = pending - (endSize - 1);
        return 0;
    }
    m_scan = found;
    Q_ASSERT(invariantHolds());
    return found + endSize;
}

// Delivered lines are cut off by moving m_head; their bytes are reclaimed
// here, before new bytes arrive, once they outweigh what is still pending,
// so each byte is moved a bounded number of times on average.
void TLineBuffer::compact()
{
    if (m_head == 0)
        return;
    const std::size_t pending = m_size - m_head;
    if (m_head >= pending) {
        std::memmove(m_data.get(), m_data.get() + m_head, pending);
        m_size = pending;
        m_head = 0;
    }
}

void TLineBuffer::reserve(std::size_t extra)
{
    if (m_capacity - m_size >= extra)
        return;
    // Growing moves the pending bytes anyway: leave the delivered ones behind.
    const std::size_t pending = m_size - m_head;
    const std::size_t capacity = std::max({pending + extra, 2 * m_capacity, std::size_t(256)});
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (pending != 0)
        std::memcpy(grown.get(), m_data.get() + m_head, pending);
    m_data = std::move(grown);
    m_capacity = capacity;
    m_size = pending;
    m_head = 0;
}
