#include "platform/widgets/bytemarks.h"

#include <QPainter>
#include <QtMath>
#include <algorithm>
#include <array>

namespace {

constexpr char16_t kPictures = 0x2400; // U+2400 + code for the C0 controls
constexpr char16_t kDelPicture = 0x2421;
// A byte that is no part of valid UTF-8, as the decoder hands it over.
constexpr char16_t kFirstLoneByte = 0xDC80;
constexpr char16_t kLastLoneByte = 0xDCFF;

constexpr std::array<const char *, 32> kC0Names = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT",  "LF",  "VT",  "FF", "CR", "SO", "SI",
    "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US",
};

// Room around the label: a pixel of space each side inside the frame, the
// frame itself, and a pixel between neighbouring marks.
constexpr qreal kPadding = 1;
constexpr qreal kFrame = 1;
constexpr qreal kGap = 1;

QFont labelFont(QFont font, int rowHeight)
{
    // Small enough to sit inside the frame within the row, large enough to read.
    font.setPixelSize(std::max(7, qRound(rowHeight * 0.62)));
    font.setUnderline(false);
    font.setKerning(false);
    return font;
}

} // namespace

QString TByteMarks::label(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= kPictures && u < kPictures + kC0Names.size())
        return QLatin1String(kC0Names[u - kPictures]);
    if (u == kDelPicture)
        return QStringLiteral("DEL");
    if (u >= 0x80 && u < 0xA0)
        return QStringLiteral("%1").arg(unsigned(u), 2, 16, QLatin1Char('0')).toUpper();
    if (u >= kFirstLoneByte && u <= kLastLoneByte)
        return QStringLiteral("%1").arg(unsigned(u - 0xDC00), 2, 16, QLatin1Char('0')).toUpper();
    return QString();
}

bool TByteMarks::isMark(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= kPictures && u <= kDelPicture && u != kPictures + 0x20) || (u >= 0x80 && u < 0xA0) ||
           (u >= kFirstLoneByte && u <= kLastLoneByte);
}

TByteMarks::TByteMarks(const QFont &font, int rowHeight)
    : m_font(labelFont(font, rowHeight)), m_metrics(m_font), m_rowHeight(rowHeight)
{
}

qreal TByteMarks::width(QChar c) const
{
    return qCeil(m_metrics.horizontalAdvance(label(c))) + 2 * (kPadding + kFrame + kGap);
}

void TByteMarks::paint(QPainter &painter, qreal x, qreal rowTop, qreal width, QChar c, const QColor &color) const
{
    const QRectF frame(qRound(x + kGap), rowTop + 1, width - 2 * kGap, m_rowHeight - 2);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(QPen(color, kFrame));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(frame.adjusted(0, 0, -kFrame, -kFrame));
    painter.setFont(m_font);
    painter.drawText(frame, Qt::AlignCenter, label(c));
    painter.restore();
}
