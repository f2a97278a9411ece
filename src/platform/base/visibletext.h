#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>
#include <string_view>

// How the log shows text, for every place that shows it outside the window
// as well: nothing received may act on a terminal or a view.

// Each control character becomes its picture from the Control Pictures
// block (U+2400 + code, DEL U+2421), as the log shows it.
constexpr char16_t kControlPictures = 0x2400;
constexpr char16_t kDelPicture = 0x2421;
constexpr char16_t controlPicture(char16_t c)
{
    return c < 0x20 ? char16_t(kControlPictures + c) : c == 0x7F ? kDelPicture : c;
}
QString controlPictures(QStringView text);

// The parts of an entry, one per line of the log (an entry's CR LF starts a
// new line), as UTF-8 text for a terminal: the entry's characters in the
// chosen encoding (ansi.h), control bytes as their pictures, and as U+FFFD
// both the C1 controls (the code page's five unassigned bytes, ISO-8859-1's
// 0x80..0x9F, UTF-8's U+0080..U+009F) and the bytes that are not valid
// UTF-8. Terminals obey C1 controls even when UTF-8 encoded (U+009D starts
// an OSC sequence, U+0090 a DCS one).
QList<QByteArray> terminalParts(std::string_view entry);

// The same lines as terminalParts() gives, appended to `out`: each part
// ended by '\n' and begun by `linePrefix`. Made for a flood of entries: no
// Unicode string in between, one table look-up a byte.
void appendTerminalLines(QByteArray &out, std::string_view entry, std::string_view linePrefix = {});

// The same lines written at `out`, which has room for terminalLinesBound()
// bytes; returns the end of what was written.
char *writeTerminalLines(char *out, std::string_view entry, std::string_view linePrefix = {});
// The most writeTerminalLines() writes: four bytes a byte, and a prefix and
// line end for every CR LF (at most one in two bytes) and the last line.
constexpr std::size_t terminalLinesBound(std::size_t entryBytes, std::size_t prefixBytes)
{
    return entryBytes * 4 + (entryBytes / 2 + 1) * (prefixBytes + 1);
}
