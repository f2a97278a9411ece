#pragma once

#include <QFont>
#include <QFontMetricsF>
#include <QHash>
#include <QStringView>
#include <vector>

// How wide each piece of text is in one font, as the memo paints it: without
// kerning, so a row is exactly as wide as the sum of its units. Advances are
// measured once and cached.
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

private:
    QFont m_font;
    QFontMetricsF m_metrics;
    int m_rowHeight = 1;
    mutable std::vector<float> m_latin1; // < 0 until measured
    mutable QHash<char16_t, float> m_other;
};
