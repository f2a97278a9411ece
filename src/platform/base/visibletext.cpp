#include "platform/base/visibletext.h"

#include "platform/base/ansi.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

QString controlPictures(QStringView text)
{
    QString out(text.size(), Qt::Uninitialized);
    QChar *d = out.data();
    for (qsizetype i = 0; i < text.size(); ++i)
        d[i] = QChar(controlPicture(text[i].unicode()));
    return out;
}

QList<QByteArray> terminalParts(std::string_view entry)
{
    QString text = ansiToQString(entry);
    const qsizetype n = text.size();
    char16_t *d = reinterpret_cast<char16_t *>(text.data());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = d[i];
        if (c >= 0x80 && c < 0xA0) {
            d[i] = QChar::ReplacementCharacter;
        } else if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(d[i + 1])) {
            ++i; // a character beyond the BMP, kept
        } else if (QChar::isSurrogate(c)) {
            d[i] = QChar::ReplacementCharacter; // a byte that was not UTF-8
        }
    }
    QList<QByteArray> parts;
    for (QStringView part : QStringView(text).split(u"\r\n"))
        parts.append(controlPictures(part).toUtf8());
    return parts;
}

namespace {

// Each byte's UTF-8 form as terminalParts() gives it, taken from the code
// page itself so that the two can never differ.
struct TerminalTable
{
    char bytes[256][4];
    unsigned char size[256];
    bool plain[256]; // the byte stands for itself
    bool printableAsciiPlain = true; // every byte from 0x20 to 0x7E does

    TerminalTable()
    {
        for (int b = 0; b < 256; ++b) {
            const char c = char(b);
            const QByteArray utf8 = terminalParts(std::string_view(&c, 1)).first();
            Q_ASSERT(utf8.size() >= 1 && utf8.size() <= 4);
            size[b] = static_cast<unsigned char>(utf8.size());
            std::copy(utf8.begin(), utf8.end(), bytes[b]);
            plain[b] = utf8.size() == 1 && utf8.front() == c;
        }
        for (int b = 0x20; b < 0x7F; ++b)
            printableAsciiPlain = printableAsciiPlain && plain[b];
    }
};

// Whether all eight bytes of a word are printable ASCII (0x20 to 0x7E),
// tested together: most of a log is, and then it is copied as it is.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

bool printableAscii(std::uint64_t w)
{
    const std::uint64_t belowSpace = (w - kOnes * 0x20) & ~w;
    const std::uint64_t del = w ^ (kOnes * 0x7F);
    const std::uint64_t isDel = (del - kOnes) & ~del;
    return ((w | belowSpace | isDel) & kHighBits) == 0;
}

// One for each encoding, made on first use by whichever thread comes first:
// the encoding is chosen once at start, but tests switch it within one process.
const TerminalTable &terminalTable()
{
    switch (textEncoding()) {
    case TTextEncoding::Utf8: {
        static const TerminalTable utf8;
        return utf8;
    }
    case TTextEncoding::Latin1: {
        static const TerminalTable latin1;
        return latin1;
    }
    case TTextEncoding::Windows1252:
        break;
    }
    static const TerminalTable codePage;
    return codePage;
}

} // namespace

void appendTerminalLines(QByteArray &out, std::string_view entry, std::string_view linePrefix)
{
    const qsizetype start = out.size();
    out.resize(start + qsizetype(terminalLinesBound(entry.size(), linePrefix.size())));
    char *end = writeTerminalLines(out.data() + start, entry, linePrefix);
    out.resize(end - out.constData());
}

char *writeTerminalLines(char *d, std::string_view entry, std::string_view linePrefix)
{
    // A byte of UTF-8 beyond ASCII means nothing alone: such an entry takes
    // the long way. ASCII is the same in every encoding.
    if (textEncoding() == TTextEncoding::Utf8 && !isAscii(entry)) {
        for (const QByteArray &part : terminalParts(entry)) {
            d = std::copy(linePrefix.begin(), linePrefix.end(), d);
            d = std::copy(part.begin(), part.end(), d);
            *d++ = '\n';
        }
        return d;
    }
    const TerminalTable &table = terminalTable();
    // The room is there for the worst case: the loop writes without checks.
    d = std::copy(linePrefix.begin(), linePrefix.end(), d);
    const auto *p = reinterpret_cast<const unsigned char *>(entry.data());
    const auto *const end = p + entry.size();
    while (p < end) {
        if (table.printableAsciiPlain) {
#if defined(__SSE2__)
            // Signed: the bytes from 0x80 up are below 0x20 too.
            const auto printable = [](__m128i v) {
                return _mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)),
                                                       _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F))))
                    == 0xFFFF;
            };
            for (; end - p >= 16; p += 16, d += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
                if (!printable(v))
                    break;
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d), v);
            }
            // The last few bytes with the sixteen that end the entry, when
            // all are printable: those before p came out as they are, so
            // the copy goes over them again.
            if (end - p < 16 && p < end && entry.size() >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(end - 16));
                if (printable(v)) {
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(d - (16 - (end - p))), v);
                    d += end - p;
                    break;
                }
            }
#endif
            for (std::uint64_t w; end - p >= 8 && (std::memcpy(&w, p, 8), printableAscii(w)); p += 8, d += 8)
                std::memcpy(d, &w, 8);
        }
        while (p < end && table.plain[*p])
            *d++ = char(*p++);
        if (p == end)
            break;
        if (*p == '\r' && p + 1 < end && p[1] == '\n') {
            *d++ = '\n';
            d = std::copy(linePrefix.begin(), linePrefix.end(), d);
            p += 2;
            continue;
        }
        d = std::copy_n(table.bytes[*p], table.size[*p], d);
        ++p;
    }
    *d++ = '\n';
    return d;
}
