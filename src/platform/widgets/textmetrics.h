#pragma once

#include "platform/widgets/bytemarks.h"
#include "platform/widgets/memorows.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPointF>
#include <QRawFont>
#include <QStringView>
#include <array>
#include <optional>

// How wide each unit of text is in one font, and how a row is painted:
// without kerning or ligatures, so a row is exactly as wide as the sum of
// its units, and with every character that has no glyph drawn as a mark of
// its own (TByteMarks). It measures afresh each time it is asked; the row
// model keeps what it measured, and places what is painted.
class TTextMetrics
{
public:
    explicit TTextMetrics(const QFont &font);

    const QFont &font() const { return m_font; }
    int rowHeight() const { return m_rowHeight; }
    qreal ascent() const { return m_metrics.ascent(); }
    qreal averageCharWidth() const { return m_metrics.averageCharWidth(); }

    // A character, or a surrogate pair; a character the font lacks is
    // measured in the font Qt falls back on, as it is drawn.
    qreal measure(QStringView unit) const;

    // A row of `rows`, its top left at `topLeft`, each unit where the row
    // model places it.
    void draw(QPainter &painter, QPointF topLeft, const TMemoRows &rows, const TMemoRows::Row &row,
              const QColor &color) const;

private:
    // The font's own glyph for each Latin-1 character, 0 where it has none.
    struct TLatin1Glyphs
    {
        QRawFont font;
        std::array<quint32, 0x100> index;
    };
    const TLatin1Glyphs &latin1Glyphs() const;

    QFont m_font;
    QFontMetricsF m_metrics;
    int m_rowHeight = 1;
    TByteMarks m_marks;
    mutable std::optional<TLatin1Glyphs> m_glyphs; // looked up at the first row drawn
};
