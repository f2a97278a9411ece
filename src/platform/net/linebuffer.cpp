#include "platform/net/linebuffer.h"

#include <algorithm>
#include <cstring>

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

// First backspace or tab in [p, end), or end. Plain text has none, so this
// is the hot loop of an edited read and must run at memchr-like speed.
const char *findEditByte(const char *p, const char *end)
{
#if defined(__SSE2__)
    const __m128i mask = _mm_set1_epi8(static_cast<char>(0xFE));
    const __m128i eight = _mm_set1_epi8(Backspace);
    while (end - p >= 32) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
        const __m128i ha = _mm_cmpeq_epi8(_mm_and_si128(a, mask), eight);
        const __m128i hb = _mm_cmpeq_epi8(_mm_and_si128(b, mask), eight);
        const int bits = _mm_movemask_epi8(_mm_or_si128(ha, hb));
        if (bits != 0) {
            const int bitsA = _mm_movemask_epi8(ha);
            if (bitsA != 0)
                return p + __builtin_ctz(static_cast<unsigned>(bitsA));
            return p + 16 + __builtin_ctz(static_cast<unsigned>(_mm_movemask_epi8(hb)));
        }
        p += 32;
    }
    if (end - p >= 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const int bits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(a, mask), eight));
        if (bits != 0)
            return p + __builtin_ctz(static_cast<unsigned>(bits));
        p += 16;
    }
#endif
    while (p != end && !isEditByte(*p))
        ++p;
    return p;
}

} // namespace

TLineBuffer::TLineBuffer()
    : m_lineEnd("\r\n")
{
}

void TLineBuffer::setLineEnd(std::string lineEnd)
{
    m_lineEnd = std::move(lineEnd);
    m_scan = 0;
}

void TLineBuffer::append(const char *data, std::size_t size)
{
    if (size == 0)
        return;
    compact();
    if (m_edit)
        appendEdited(data, size);
    else
        m_data.append(data, size);
}

void TLineBuffer::appendEdited(const char *data, std::size_t size)
{
    const std::size_t keep = m_lineEnd.empty() ? 0 : m_lineEnd.size() - 1;
    const char *p = data;
    const char *const end = data + size;
    m_data.reserve(m_data.size() + size);
    while (p != end) {
        const char *special = findEditByte(p, end);
        m_data.append(p, static_cast<std::size_t>(special - p));
        if (special == end)
            break;
        if (*special == Backspace) {
            if (m_data.size() > m_head) {
                m_data.pop_back();
                // The byte taken away may have been searched already, and
                // the byte before it may start a line end with what follows.
                const std::size_t pending = m_data.size() - m_head;
                const std::size_t limit = pending > keep ? pending - keep : 0;
                m_scan = std::min(m_scan, limit);
            }
        } else {
            // Columns count from the first byte of the oldest undelivered
            // line, even across lone CRs, LFs and lines of this same read.
            const std::size_t column = m_data.size() - m_head;
            m_data.append(TabWidth - column % TabWidth, ' ');
        }
        p = special + 1;
    }
}

std::size_t TLineBuffer::nextLine()
{
    const std::size_t endSize = m_lineEnd.size();
    const std::size_t pending = m_data.size() - m_head;
    if (endSize == 0 || pending < endSize)
        return 0;

    const char *const base = m_data.data() + m_head;
    const char first = m_lineEnd[0];
    // A line end can start no later than here.
    const char *const lastStart = base + (pending - endSize);
    const char *p = base + m_scan;
    while (p <= lastStart) {
        const void *hit = std::memchr(p, first, static_cast<std::size_t>(lastStart - p) + 1);
        if (hit == nullptr)
            break;
        const char *c = static_cast<const char *>(hit);
        if (std::memcmp(c + 1, m_lineEnd.data() + 1, endSize - 1) == 0) {
            m_scan = static_cast<std::size_t>(c - base);
            return m_scan + endSize;
        }
        p = c + 1;
    }
    m_scan = pending - (endSize - 1);
    return 0;
}

std::string_view TLineBuffer::peek(std::size_t length) const
{
    return std::string_view(m_data).substr(m_head, length);
}

void TLineBuffer::drop(std::size_t length)
{
    const std::size_t pending = m_data.size() - m_head;
    if (length >= pending) {
        clear();
        return;
    }
    m_head += length;
    m_scan = m_scan > length ? m_scan - length : 0;
}

void TLineBuffer::clear()
{
    m_data.clear();
    m_head = 0;
    m_scan = 0;
}

// Delivered lines are cut off by moving m_head; their bytes are reclaimed
// here, before new bytes arrive, once they outweigh what is still pending,
// so each byte is moved a bounded number of times on average.
void TLineBuffer::compact()
{
    if (m_head == 0)
        return;
    if (m_head >= m_data.size()) {
        clear();
        return;
    }
    if (m_head >= m_data.size() - m_head) {
        m_data.erase(0, m_head);
        m_head = 0;
    }
}
