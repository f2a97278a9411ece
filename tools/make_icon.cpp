// Draws the application icon, data/pellum.png: a green lamp on a plug-shaped
// tile in the panels' colour, 32 x 32, true colour with alpha. Not part of the
// build; run it again only when the picture should change:
//
//   g++ -std=c++20 -fPIC tools/make_icon.cpp $(pkg-config --cflags --libs Qt6Gui) -o /tmp/make_icon
//   /tmp/make_icon data/pellum.png

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    QImage img(32, 32, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    // Two prongs on top: the lamp is the plug's, a connection's state.
    p.setPen(Qt::NoPen);
    QLinearGradient metal(0, 0, 0, 8);
    metal.setColorAt(0, QColor(235, 235, 240));
    metal.setColorAt(1, QColor(130, 130, 138));
    p.setBrush(metal);
    p.drawRoundedRect(QRectF(9.5, 0.5, 4, 8), 1, 1);
    p.drawRoundedRect(QRectF(18.5, 0.5, 4, 8), 1, 1);

    // The plug's body in the panels' colour, with a black edge like theirs.
    QLinearGradient body(0, 6, 0, 31);
    body.setColorAt(0, QColor(226, 216, 140));
    body.setColorAt(1, QColor(176, 162, 70));
    p.setBrush(body);
    p.setPen(QPen(QColor(20, 20, 10), 1));
    p.drawRoundedRect(QRectF(2.5, 6.5, 27, 24.5), 6, 6);

    // The lamp: a silver ring round a lit green glass.
    const QRectF ring(7.5, 10.5, 17, 17);
    QLinearGradient silver(ring.topLeft(), ring.bottomRight());
    silver.setColorAt(0, QColor(252, 252, 252));
    silver.setColorAt(0.5, QColor(190, 190, 196));
    silver.setColorAt(1, QColor(96, 96, 104));
    p.setPen(QPen(QColor(60, 60, 60, 160), 0.8));
    p.setBrush(silver);
    p.drawEllipse(ring);

    const QRectF glass = ring.adjusted(2.5, 2.5, -2.5, -2.5);
    QRadialGradient lamp(glass.center(), glass.width() / 2, glass.center() - QPointF(2, 2));
    lamp.setColorAt(0.0, QColor(220, 255, 210));
    lamp.setColorAt(0.4, QColor(50, 235, 50));
    lamp.setColorAt(1.0, QColor(0, 120, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(lamp);
    p.drawEllipse(glass);
    p.end();

    if (!img.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
