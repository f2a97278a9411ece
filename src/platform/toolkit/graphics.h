#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <cstdint>

// 0x00BBGGRR, red in the low byte.
using TColor = std::uint32_t;

constexpr TColor clBlack = 0x00000000;
constexpr TColor clOlive = 0x00008080;
constexpr TColor clWhite = 0x00FFFFFF;

// The desktop's named colours, fixed: the window paints fixed colours, so a
// colour taken from the desktop's theme could vanish against them. Each is
// the classic default, except that greyed text is darker than the classic
// (128, 128, 128) so that it still reads on the panel colour.
constexpr TColor clWindowText = clBlack;
constexpr TColor clGrayText = 0x00505050;     // 80, 80, 80: 4.6:1 on 210, 198, 108
constexpr TColor clHighlight = 0x00800000;    // navy
constexpr TColor clHighlightText = clWhite;
constexpr TColor clBtnHighlight = clWhite;

QColor toQColor(TColor color);

// A palette with every role of every group set, from the colours above and
// Qt's own light defaults for what the window does not name (scroll bars),
// so nothing inherits from the desktop's palette.
QPalette fixedPalette();

class QStyle;
// One style for what Qt's style draws for us (scroll bars), whatever style
// the desktop asks for; it lives as long as the application.
QStyle *fixedStyle();

class QWidget;
// A control's own Enabled, as set on it: a control on a disabled panel keeps
// its own value (and its look) while Qt reports it disabled for input.
bool ownEnabled(const QWidget *control);

// The family asked for, falling back to a sans-serif face, at a height in pixels.
QFont makeFont(const QString &family, int pixelHeight, bool underline = false);
