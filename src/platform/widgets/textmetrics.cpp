#include "platform/widgets/textmetrics.h"

#include <QPainter>
#include <QtMath>
#include <algorithm>
#include <cmath>

namespace {

QFont withoutKerning(QFont font)
{
    font.setKerning(false);
    return font;
}

} // namespace

TTextMetrics::TTextMetrics(const QFont &font)
    : m_font(withoutKerning(font)), m_metrics(m_font), m_rowHeight(std::max(1, qCeil(m_metrics.lineSpacing()))),
      m_marks(m_font, m_rowHeight)
{
}

qreal TTextMetrics::measure(QStringView unit) const
{
    if (unit.size() == 1 && TByteMarks::isMark(unit[0]))
        return m_marks.width(unit[0]);
    const qreal width =
        unit.size() == 1 ? m_metrics.horizontalAdvance(unit[0]) : m_metrics.horizontalAdvance(unit.toString());
    // The row model keeps widths in 64ths of a pixel. Qt's advances are 26.6
    // fixed point (QFixed, as FreeType gives them), so none is rounded.
    Q_ASSERT(width * TMemoRows::kUnitsPerPixel == std::floor(width * TMemoRows::kUnitsPerPixel));
    return width;
}

void TTextMetrics::draw(QPainter &painter, QPointF topLeft, const TMemoRows &rows, const TMemoRows::Row &row,
                        const QColor &color) const
{
    painter.setFont(m_font);
    painter.setPen(color);
    const qreal baseline = topLeft.y() + qRound(ascent());
    const QStringView text = rows.paragraphText(row.paragraph);
    // Runs of Latin-1 text go to the font in one piece, at the x the row
    // model gives their start. Each mark is painted alone, and so is each
    // other unit, which may come from a fallback font: whatever that font's
    // shaping would do to a run, every unit stands where the caret and hit
    // tests put it.
    int run = row.start;
    qreal runX = 0;
    auto flush = [&](int end) {
        if (end > run)
            painter.drawText(QPointF(topLeft.x() + runX, baseline), text.mid(run, end - run).toString());
    };
    rows.forEachUnit(row.paragraph, row.start, row.end, [&](int at, int length, qreal x, qreal width) {
        const QChar c = text[at];
        if (length == 1 && c.unicode() < 0x100 && !TByteMarks::isMark(c))
            return;
        flush(at);
        if (length == 1 && TByteMarks::isMark(c))
            m_marks.paint(painter, topLeft.x() + x, topLeft.y(), width, c, color);
        else
            painter.drawText(QPointF(topLeft.x() + x, baseline), text.mid(at, length).toString());
        run = at + length;
        runX = x + width;
    });
    flush(row.end);
}
