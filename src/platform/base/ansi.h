#pragma once

#include <QString>
#include <string>
#include <string_view>

// Text is bytes in the Windows-1252 code page everywhere inside the program;
// these two are the only crossings to and from Qt's Unicode strings.

// Every byte maps to one character (the five unassigned ones to the C1
// controls of the same value), so nothing received is lost in the log.
QString ansiToQString(std::string_view bytes);

// A character that the code page cannot hold becomes "?".
std::string qStringToAnsi(const QString &text);
