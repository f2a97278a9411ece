#pragma once

#include "platform/widgets/bytemarks.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPointF>
#include <QHash>
#include <QStringView>
#include <vector>

// How wide each piece of text is in one font, and how it is painted: without
// kerning, so a row is exactly as wide as the sum of its units, and with
// every byte that has no glyph drawn as a mark of its own (TByteMarks).
// Advances are measured once and cached.
class TTextMetrics
{
public:
    explicit TTextMetrics(const QFont &font);

    const QFont &font() const { return m_font; }
    int rowHeight() const { return m_rowHeight; }
    qreal ascent() const { return m_metrics.ascent(); }
    qreal averageCharWidth() const { return m_metrics.averageCharWidth(); }

    // The unit at `at`: one character, or a surrogate pair (length 2).
    qreal unitAdvance(QStringView text, int at, int &length) const;
    qreal advance(QChar c) const;
    qreal spanWidth(QStringView text, int from, int to) const;

    // Text [from, to) on the row whose top left is `topLeft`.
    void draw(QPainter &painter, QPointF topLeft, QStringView text, int from, int to, const QColor &color) const;

private:
    QFont m_font;
    QFontMetricsF m_metrics;
    int m_rowHeight = 1;
    TByteMarks m_marks;
    mutable std::vector<float> m_latin1; // < 0 until measured
    mutable QHash<char16_t, float> m_other;
};
