#pragma once

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QString>

class QPainter;

// Bytes that have no glyph of their own in the fonts a desktop has: the C0
// controls and DEL, which the text holds as control pictures; the bytes the
// code page leaves unassigned, and the C1 controls, which it holds as C1 code
// points; and bytes that are no part of valid UTF-8, which the decoder hands
// over as lone low surrogates, U+DC00 + the byte (U+DC80..U+DCFF). Each is
// drawn as a mark: its short name ("NUL", "ESC", "DEL") or two hex digits
// ("81", "FF"), in small letters inside a thin frame.
class TByteMarks
{
public:
    // Empty for a character that is drawn as text.
    static QString label(QChar c);
    static bool isMark(QChar c);

    // Marks for text in `font`, on rows `rowHeight` pixels high.
    TByteMarks(const QFont &font, int rowHeight);

    // Measured afresh; the row model keeps it.
    qreal width(QChar c) const;
    // `width` wide, in the row whose top left is (x, rowTop).
    void paint(QPainter &painter, qreal x, qreal rowTop, qreal width, QChar c, const QColor &color) const;

private:
    QFont m_font;
    QFontMetricsF m_metrics;
    int m_rowHeight;
};
