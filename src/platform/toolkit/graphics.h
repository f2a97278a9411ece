#pragma once

#include <QColor>
#include <QFont>
#include <cstdint>

// 0x00BBGGRR, red in the low byte.
using TColor = std::uint32_t;

constexpr TColor clBlack = 0x00000000;
constexpr TColor clOlive = 0x00008080;

QColor toQColor(TColor color);

class QWidget;
// A control's own Enabled, as set on it: a control on a disabled panel keeps
// its own value (and its look) while Qt reports it disabled for input.
bool ownEnabled(const QWidget *control);

// The family asked for, falling back to a sans-serif face, at a height in pixels.
QFont makeFont(const QString &family, int pixelHeight, bool underline = false);
