#include "platform/widgets/textmetrics.h"

#include <QPainter>
#include <QtMath>
#include <algorithm>

namespace {

QFont withoutKerning(QFont font)
{
    font.setKerning(false);
    return font;
}

} // namespace

TTextMetrics::TTextMetrics(const QFont &font)
    : m_font(withoutKerning(font)), m_metrics(m_font), m_rowHeight(std::max(1, qCeil(m_metrics.lineSpacing()))),
      m_marks(m_font, m_rowHeight), m_latin1(256, -1.0f)
{
}

qreal TTextMetrics::advance(QChar c) const
{
    const char16_t u = c.unicode();
    if (u < m_latin1.size()) {
        float &a = m_latin1[u];
        if (a < 0)
            a = float(TByteMarks::isMark(c) ? m_marks.width(c) : m_metrics.horizontalAdvance(c));
        return a;
    }
    const auto it = m_other.constFind(u);
    if (it != m_other.constEnd())
        return *it;
    const float a = float(TByteMarks::isMark(c) ? m_marks.width(c) : m_metrics.horizontalAdvance(c));
    m_other.insert(u, a);
    return a;
}

qreal TTextMetrics::unitAdvance(QStringView text, int at, int &length) const
{
    if (text[at].isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate()) {
        length = 2;
        return m_metrics.horizontalAdvance(text.mid(at, 2).toString());
    }
    length = 1;
    return advance(text[at]);
}

qreal TTextMetrics::spanWidth(QStringView text, int from, int to) const
{
    qreal x = 0;
    for (int i = from, len = 1; i < to; i += len)
        x += unitAdvance(text, i, len);
    return x;
}

void TTextMetrics::draw(QPainter &painter, QPointF topLeft, QStringView text, int from, int to,
                        const QColor &color) const
{
    painter.setFont(m_font);
    painter.setPen(color);
    const qreal baseline = topLeft.y() + qRound(ascent());
    qreal x = topLeft.x();
    // Runs of plain text go to the font in one piece; each mark is painted alone.
    int run = from;
    qreal runX = x;
    for (int i = from, len = 1; i <= to; i += len) {
        const bool mark = i < to && TByteMarks::isMark(text[i]);
        if (i == to || mark) {
            if (i > run)
                painter.drawText(QPointF(runX, baseline), text.mid(run, i - run).toString());
            if (i == to)
                break;
        }
        const qreal a = unitAdvance(text, i, len);
        if (mark) {
            m_marks.paint(painter, x, topLeft.y(), text[i], color);
            run = i + len;
            runX = x + a;
        }
        x += a;
    }
}
