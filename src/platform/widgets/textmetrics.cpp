#include "platform/widgets/textmetrics.h"

#include <QGlyphRun>
#include <QPainter>
#include <QVarLengthArray>
#include <QtMath>
#include <algorithm>
#include <cmath>

namespace {

// Nor ligatures: a unit's glyph is its own, where the row model puts it.
QFont unshaped(QFont font)
{
    font.setKerning(false);
    font.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::PreferNoShaping));
    return font;
}

} // namespace

TTextMetrics::TTextMetrics(const QFont &font)
    : m_font(unshaped(font)), m_metrics(m_font), m_rowHeight(std::max(1, qCeil(m_metrics.lineSpacing()))),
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

const TTextMetrics::TLatin1Glyphs &TTextMetrics::latin1Glyphs() const
{
    if (!m_glyphs) {
        TLatin1Glyphs &glyphs = m_glyphs.emplace();
        glyphs.index.fill(0);
        glyphs.font = QRawFont::fromFont(m_font);
        if (glyphs.font.isValid()) {
            for (char16_t c = 0; c < 0x100; ++c) {
                const QList<quint32> index = glyphs.font.glyphIndexesForString(QString(QChar(c)));
                glyphs.index[c] = index.size() == 1 ? index.front() : 0;
            }
            // Shaping hides a soft hyphen inside a run: such runs are shaped.
            glyphs.index[0xAD] = 0;
        }
    }
    return *m_glyphs;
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
    // tests put it. A run whose every character has a glyph of the font's
    // own is drawn as those glyphs, at the x the row model gives each: with
    // neither kerning nor ligatures that is where shaping the run would put
    // them, and a flood of rows is not shaped afresh at every frame.
    const TLatin1Glyphs &glyphs = latin1Glyphs();
    QVarLengthArray<quint32, 128> indexes;
    QVarLengthArray<QPointF, 128> positions;
    bool ownGlyphs = true;
    int run = row.start;
    qreal runX = 0;
    auto flush = [&](int end) {
        if (end > run) {
            if (ownGlyphs) {
                QGlyphRun glyphRun;
                glyphRun.setRawFont(glyphs.font);
                glyphRun.setRawData(indexes.constData(), positions.constData(), int(indexes.size()));
                painter.drawGlyphRun(QPointF(topLeft.x(), baseline), glyphRun);
            } else {
                painter.drawText(QPointF(topLeft.x() + runX, baseline), text.mid(run, end - run).toString());
            }
        }
        indexes.clear();
        positions.clear();
        ownGlyphs = true;
    };
    rows.forEachUnit(row.paragraph, row.start, row.end, [&](int at, int length, qreal x, qreal width) {
        const QChar c = text[at];
        if (length == 1 && c.unicode() < 0x100 && !TByteMarks::isMark(c)) {
            const quint32 glyph = glyphs.index[c.unicode()];
            ownGlyphs = ownGlyphs && glyph != 0;
            indexes.append(glyph);
            positions.append(QPointF(x, 0));
            return;
        }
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
