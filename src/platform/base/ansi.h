#pragma once

#include <QString>
#include <QStringView>
#include <optional>
#include <string>
#include <string_view>

// Text is bytes inside the program; these two are the only crossings to and
// from Qt's Unicode strings. They follow one encoding for the whole process,
// chosen once at start (before any window or connection exists): the
// Windows-1252 code page unless the command line says otherwise.
enum class TTextEncoding { Windows1252, Utf8, Latin1 };

void setTextEncoding(TTextEncoding encoding);
TTextEncoding textEncoding();
// "windows-1252", "utf-8" or "iso-8859-1", in any case; nothing for any other name.
std::optional<TTextEncoding> textEncodingNamed(QStringView name);

// Nothing received is lost: every byte becomes something that can be shown.
// Windows-1252: one character per byte, the five unassigned bytes as the C1
// controls of the same value. ISO-8859-1: each byte its own code point.
// UTF-8: each valid sequence its character; a byte that is not part of one
// (a stray continuation, an overlong form, an encoded surrogate, a cut
// sequence) becomes the lone low surrogate U+DC00 + the byte, which the log
// draws as that byte's mark and terminalParts() writes as U+FFFD.
QString ansiToQString(std::string_view bytes);

// A character that the encoding cannot hold becomes "?"; in UTF-8 that is
// only a lone surrogate, so what goes out is always valid UTF-8.
std::string qStringToAnsi(const QString &text);

// Bytes below 0x80 only: text that reads the same in every encoding here.
bool isAscii(std::string_view bytes);

// The lone surrogate that stands for an undecodable byte, and back.
constexpr char16_t kEscapedByteBase = 0xDC00;
constexpr bool isEscapedByte(char16_t c)
{
    return c >= 0xDC80 && c <= 0xDCFF;
}
