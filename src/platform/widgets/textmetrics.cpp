#include "platform/widgets/textmetrics.h"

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
      m_latin1(256, -1.0f)
{
}

qreal TTextMetrics::advance(QChar c) const
{
    const char16_t u = c.unicode();
    if (u < m_latin1.size()) {
        float &a = m_latin1[u];
        if (a < 0)
            a = float(m_metrics.horizontalAdvance(c));
        return a;
    }
    const auto it = m_other.constFind(u);
    if (it != m_other.constEnd())
        return *it;
    const float a = float(m_metrics.horizontalAdvance(c));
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
