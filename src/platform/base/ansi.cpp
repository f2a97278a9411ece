/*
 * Converts between byte strings and QString under one process-wide encoding, which setTextEncoding
 * picks and ansiToQString and qStringToAnsi look up on each call. Decoding has no failure result:
 * a byte that fits no valid UTF-8 sequence becomes one unit offset by kEscapedByteBase, and the
 * single-byte encodings give one unit per byte. Encoding puts "?" where the target has no form for
 * a character. The choice is a plain global without a lock, so it must be set before other threads
 * convert.
 */
#include "platform/base/ansi.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

TTextEncoding g_encoding = TTextEncoding::Windows1252;

// 0x80..0x9F; the rest of the code page is Latin-1.
constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Byte 0x80 reads entry 0 and gives U+20AC; a byte such as 0x81, whose entry is its own value,
// comes through unchanged and goes back to the same byte.
char16_t toUnicode(unsigned char b)
{
    return (b >= 0x80 && b < 0xA0) ? kHigh[b - 0x80] : char16_t(b);
}

// The reverse of toUnicode: U+0178 is found at index 31 and gives 0x9F. U+0080 is in neither the
// direct ranges nor the table, so it gives -1.
int fromUnicode(char16_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return c;
    for (std::size_t i = 0; i < kHigh.size(); ++i)
        if (kHigh[i] == c)
            return int(0x80 + i);
    return -1;
}

QString codePageToQString(std::string_view bytes)
{
    QString out(qsizetype(bytes.size()), Qt::Uninitialized);
    QChar *d = out.data();
    for (std::size_t i = 0; i < bytes.size(); ++i)
        d[i] = QChar(toUnicode(static_cast<unsigned char>(bytes[i])));
    return out;
}

bool isContinuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

// The length of the valid sequence that starts at p (at most `left` bytes
// there), or 0 when the lead byte at p starts none. The second byte's range
// rules out overlong forms, surrogates and code points past U+10FFFF.
int sequenceLength(const unsigned char *p, std::size_t left)
{
    // Read before `left` is looked at, so the caller must have at least one byte.
    const unsigned char b = p[0];
    int length;
    unsigned char low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        if (b == 0xE0)
            low = 0xA0;
        else if (b == 0xED)
            high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        if (b == 0xF0)
            low = 0x90;
        else if (b == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The length test comes first so that p[1] is not read past the end; a sequence cut off by the
    // end of the input counts as invalid.
    if (left < std::size_t(length) || p[1] < low || p[1] > high)
        return 0;
    for (int i = 2; i < length; ++i)
        if (!isContinuation(p[i]))
            return 0;
    return length;
}

QString utf8ToQString(std::string_view bytes)
{
    // No sequence gives more UTF-16 units than it has bytes.
    QString out(qsizetype(bytes.size()), Qt::Uninitialized);
    char16_t *const start = reinterpret_cast<char16_t *>(out.data());
    char16_t *d = start;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const unsigned char *const end = p + bytes.size();
    while (p != end) {
        // Plain ASCII, eight bytes a step: most of any log.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            // Tests the top bit of all eight bytes at once. One set bit sends the word to the
            // single steps below, and the eight-byte step is tried again after each of them.
            if (word & 0x8080808080808080ull)
                break;
            for (int i = 0; i < 8; ++i)
                d[i] = p[i];
            d += 8;
            p += 8;
        }
        if (p == end)
            break;
        const unsigned char b = *p;
        if (b < 0x80) {
            *d++ = b;
            ++p;
            continue;
        }
        const int length = sequenceLength(p, std::size_t(end - p));
        // Only this byte is consumed, so decoding picks up at the very next one: E2 41 gives an
        // escaped E2 and then "A".
        if (length == 0) {
            *d++ = char16_t(kEscapedByteBase + b);
            ++p;
            continue;
        }
        // The shift leaves the lead byte's payload bits: for length 3 the mask is 0x0F, so E2 82
        // AC goes 0x2, 0x82, 0x20AC.
        char32_t c = b & (0x7F >> length);
        for (int i = 1; i < length; ++i)
            c = (c << 6) | (p[i] & 0x3F);
        p += length;
        if (c >= 0x10000) {
            *d++ = QChar::highSurrogate(c);
            *d++ = QChar::lowSurrogate(c);
        } else {
            *d++ = char16_t(c);
        }
    }
    // The string was sized by bytes; E2 82 AC reserved three units and filled one.
    out.truncate(d - start);
    return out;
}

std::string qStringToUtf8(const QString &text)
{
    std::string out;
    // Exact for ASCII; other text may take up to three bytes a unit and grows the string.
    out.reserve(std::size_t(text.size()));
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = text.at(i).unicode();
        if (QChar::isSurrogate(c)) {
            if (QChar::isHighSurrogate(c) && i + 1 < n && text.at(i + 1).isLowSurrogate()) {
                c = QChar::surrogateToUcs4(char16_t(c), text.at(i + 1).unicode());
                ++i;
            } else {
                out.push_back('?'); // no character: UTF-8 cannot hold it
                continue;
            }
        }
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            // U+00E9 gives C3 A9: the upper bits 0x03 go into the lead byte, the low six, 0x29,
            // into the next.
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// One byte per character; `byteOf` gives it, or -1 for "?".
template <typename ByteOf>
std::string toSingleBytes(const QString &text, ByteOf byteOf)
{
    // Written in place: a line sent can be megabytes long.
    const qsizetype n = text.size();
    const char16_t *const in = reinterpret_cast<const char16_t *>(text.utf16());
    // Each step writes one byte and takes one or two units, so n bytes are enough; the resize
    // below drops what pairs left over.
    std::string out(std::size_t(n), '\0');
    char *const d = out.data();
    std::size_t made = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = in[i];
        // A surrogate pair is one character, and no single byte holds it.
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(in[i + 1])) {
            d[made++] = '?';
            ++i;
            continue;
        }
        // A surrogate without its partner gets here too, and both mappings answer -1 for it.
        const int b = byteOf(c);
        d[made++] = b < 0 ? '?' : static_cast<char>(b);
    }
    out.resize(made);
    return out;
}

} // namespace

bool isAscii(std::string_view bytes)
{
    const char *p = bytes.data();
    const char *const end = p + bytes.size();
    // Gathers the bits of every byte and tests them once at the end. The tail's bytes land in the
    // lowest byte, which the mask covers as well; empty input counts as ASCII.
    std::uint64_t high = 0;
    for (; end - p >= 8; p += 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        high |= word;
    }
    for (; p != end; ++p)
        high |= static_cast<unsigned char>(*p);
    return (high & 0x8080808080808080ull) == 0;
}

void setTextEncoding(TTextEncoding encoding)
{
    g_encoding = encoding;
}

TTextEncoding textEncoding()
{
    return g_encoding;
}

// Case is ignored but spelling is not: "UTF-8" matches, "utf8" gives nullopt.
std::optional<TTextEncoding> textEncodingNamed(QStringView name)
{
    if (name.compare(u"windows-1252", Qt::CaseInsensitive) == 0)
        return TTextEncoding::Windows1252;
    if (name.compare(u"utf-8", Qt::CaseInsensitive) == 0)
        return TTextEncoding::Utf8;
    if (name.compare(u"iso-8859-1", Qt::CaseInsensitive) == 0)
        return TTextEncoding::Latin1;
    return std::nullopt;
}

QString ansiToQString(std::string_view bytes)
{
    switch (g_encoding) {
    case TTextEncoding::Utf8:
        return utf8ToQString(bytes);
    case TTextEncoding::Latin1:
        return QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
    case TTextEncoding::Windows1252:
        break;
    }
    return codePageToQString(bytes);
}

std::string qStringToAnsi(const QString &text)
{
    switch (g_encoding) {
    case TTextEncoding::Utf8:
        return qStringToUtf8(text);
    case TTextEncoding::Latin1:
        // Unlike the code page, this keeps U+0080 to U+009F as they are, and U+20AC becomes "?"
        // instead of 0x80.
        return toSingleBytes(text, [](char16_t c) { return c <= 0xFF ? int(c) : -1; });
    case TTextEncoding::Windows1252:
        break;
    }
    return toSingleBytes(text, fromUnicode);
}
