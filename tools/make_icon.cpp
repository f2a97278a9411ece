// Draws the application icon into data/icons: a green lamp on a plug-shaped
// tile in the panels' colour. One design, on a grid of 32 x 32 units, gives
// both the pictures (16 to 256 pixels, true colour with alpha; the 32-pixel
// one is the window's icon) and the scalable SVG, so they cannot drift apart.
// Built with the project (target make_icon) but not part of the program; run
// it again only when the picture should change:
//
//   cmake --build build --target make_icon && build/tools/make_icon data/icons
//
// The package stage of the test command draws them again and compares.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QTextStream>
#include <cstdio>
#include <variant>
#include <vector>

namespace {

// In pixels. Each entry gives one square PNG in its own NxN folder, so adding a size here is
// enough to have it drawn and written.
constexpr int kSizes[] = {16, 32, 48, 64, 128, 256};
// Side of the square that design() draws in. It sets both the painter's scale and the SVG's
// viewBox, so changing it without redrawing the shapes would shift both outputs.
constexpr qreal kGrid = 32;

struct Stop
{
    // Position along the gradient, from 0 at its start to 1 at its end; QGradient ignores a stop
    // outside that range.
    qreal at;
    QColor color;
};
struct Linear
{
    QPointF from, to;
    std::vector<Stop> stops;
};
// Centre, radius and focus are absolute grid units, like the points of Linear, not fractions of
// the shape they fill.
struct Radial
{
    QPointF centre;
    qreal radius;
    QPointF focus;
    std::vector<Stop> stops;
};
// Filled by position in design(), so the order of the fields matters. A shape without an outline
// leaves out strokeWidth and gets 0.
struct Shape
{
    enum Kind { RoundedRect, Ellipse } kind;
    QRectF rect;
    qreal corner; // RoundedRect only
    std::variant<Linear, Radial> fill;
    QColor stroke; // transparent: none
    qreal strokeWidth = 0;
};

// The order is the stacking order, since both outputs paint from first to last. The prongs reach
// down to y = 8.5 and the body starts at 6.5, so the body has to follow them to hide their lower
// ends.
std::vector<Shape> design()
{
    std::vector<Shape> shapes;
    // Two prongs on top: the lamp is the plug's, a connection's state.
    const Linear metal{{0, 0}, {0, 8}, {{0, QColor(235, 235, 240)}, {1, QColor(130, 130, 138)}}};
    shapes.push_back({Shape::RoundedRect, QRectF(9.5, 0.5, 4, 8), 1, metal, Qt::transparent});
    shapes.push_back({Shape::RoundedRect, QRectF(18.5, 0.5, 4, 8), 1, metal, Qt::transparent});

    // The plug's body in the panels' colour, with a black edge like theirs.
    shapes.push_back({Shape::RoundedRect, QRectF(2.5, 6.5, 27, 24.5), 6,
                      Linear{{0, 6}, {0, 31}, {{0, QColor(226, 216, 140)}, {1, QColor(176, 162, 70)}}},
                      QColor(20, 20, 10), 1});

    // The lamp: a silver ring round a lit green glass.
    const QRectF ring(7.5, 10.5, 17, 17);
    shapes.push_back({Shape::Ellipse, ring, 0,
                      Linear{ring.topLeft(), ring.bottomRight(),
                             {{0, QColor(252, 252, 252)}, {0.5, QColor(190, 190, 196)}, {1, QColor(96, 96, 104)}}},
                      QColor(60, 60, 60, 160), 0.8});
    // Insets the ring by 2.5 on each side: 17 wide becomes 12, from (10, 13) to (22, 25). The
    // gradient's radius is then 6, and its focus at (14, 17) puts the highlight up and to the
    // left.
    const QRectF glass = ring.adjusted(2.5, 2.5, -2.5, -2.5);
    shapes.push_back({Shape::Ellipse, glass, 0,
                      Radial{glass.center(), glass.width() / 2, glass.center() - QPointF(2, 2),
                             {{0, QColor(220, 255, 210)}, {0.4, QColor(50, 235, 50)}, {1, QColor(0, 120, 0)}}},
                      Qt::transparent});
    return shapes;
}

QBrush brushOf(const std::variant<Linear, Radial> &fill)
{
    // Takes the base class so that one loop serves both kinds; QGradient itself holds the type and
    // coordinates, so the brush loses nothing.
    auto withStops = [](QGradient &&g, const std::vector<Stop> &stops) {
        for (const Stop &s : stops)
            g.setColorAt(s.at, s.color);
        return QBrush(g);
    };
    if (const auto *l = std::get_if<Linear>(&fill))
        return withStops(QLinearGradient(l->from, l->to), l->stops);
    const auto &r = std::get<Radial>(fill);
    return withStops(QRadialGradient(r.centre, r.radius, r.focus), r.stops);
}

QImage picture(const std::vector<Shape> &shapes, int size)
{
    QImage img(size, size, QImage::Format_ARGB32);
    // A new QImage has undefined pixels, so without this the area outside the shapes would hold
    // rubbish.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Lets the shapes keep their grid units, pen widths and gradients included. kGrid is a qreal,
    // so 16 pixels give 0.5 and not an integer 0.
    p.scale(size / kGrid, size / kGrid);
    for (const Shape &s : shapes) {
        // No outline needs NoPen, because Qt draws a pen of width 0 as a one-pixel line.
        p.setPen(s.stroke.alpha() ? QPen(s.stroke, s.strokeWidth) : QPen(Qt::NoPen));
        p.setBrush(brushOf(s.fill));
        if (s.kind == Shape::RoundedRect)
            p.drawRoundedRect(s.rect, s.corner, s.corner);
        else
            p.drawEllipse(s.rect);
    }
    return img;
}

QString num(qreal v)
{
    // Always uses a decimal point, whatever the locale, as SVG requires, and drops trailing zeros:
    // 24.5 stays "24.5", 6.0 becomes "6".
    return QString::number(v, 'g', 6);
}

QString svgColour(const QColor &c, const char *attribute)
{
    // The leading space lets the result be appended straight after another attribute. HexRgb
    // leaves out the alpha, which is why it goes in a separate attribute: the ring's stroke, alpha
    // 160, gets stroke-opacity 0.627451.
    QString out = QStringLiteral(" %1=\"%2\"").arg(QLatin1String(attribute), c.name(QColor::HexRgb));
    if (c.alpha() != 255)
        out += QStringLiteral(" %1-opacity=\"%2\"").arg(QLatin1String(attribute), num(c.alphaF()));
    return out;
}

// One pass fills two strings, gradients in defs and shapes in body, tied together by the ids g1,
// g2 and so on. userSpaceOnUse makes the gradient coordinates grid units, as in picture(); SVG
// would otherwise read them as fractions of the shape's box.
QString svg(const std::vector<Shape> &shapes)
{
    QString defs, body;
    QTextStream d(&defs), b(&body);
    int id = 0;
    for (const Shape &s : shapes) {
        const QString name = QStringLiteral("g%1").arg(++id);
        // Points into the shape's own fill, whichever kind it holds, so the stops are written by
        // one loop.
        const std::vector<Stop> *stops;
        if (const auto *l = std::get_if<Linear>(&s.fill)) {
            d << "    <linearGradient id=\"" << name << "\" gradientUnits=\"userSpaceOnUse\" x1=\"" << num(l->from.x())
              << "\" y1=\"" << num(l->from.y()) << "\" x2=\"" << num(l->to.x()) << "\" y2=\"" << num(l->to.y())
              << "\">\n";
            stops = &l->stops;
        } else {
            const auto &r = std::get<Radial>(s.fill);
            d << "    <radialGradient id=\"" << name << "\" gradientUnits=\"userSpaceOnUse\" cx=\""
              << num(r.centre.x()) << "\" cy=\"" << num(r.centre.y()) << "\" r=\"" << num(r.radius) << "\" fx=\""
              << num(r.focus.x()) << "\" fy=\"" << num(r.focus.y()) << "\">\n";
            stops = &r.stops;
        }
        for (const Stop &st : *stops)
            d << "      <stop offset=\"" << num(st.at) << "\"" << svgColour(st.color, "stop-color") << "/>\n";
        d << (std::holds_alternative<Linear>(s.fill) ? "    </linearGradient>\n" : "    </radialGradient>\n");

        if (s.kind == Shape::RoundedRect)
            b << "  <rect x=\"" << num(s.rect.x()) << "\" y=\"" << num(s.rect.y()) << "\" width=\""
              << num(s.rect.width()) << "\" height=\"" << num(s.rect.height()) << "\" rx=\"" << num(s.corner) << "\"";
        else
            b << "  <ellipse cx=\"" << num(s.rect.center().x()) << "\" cy=\"" << num(s.rect.center().y())
              << "\" rx=\"" << num(s.rect.width() / 2) << "\" ry=\"" << num(s.rect.height() / 2) << "\"";
        b << " fill=\"url(#" << name << ")\"";
        if (s.stroke.alpha())
            b << svgColour(s.stroke, "stroke") << " stroke-width=\"" << num(s.strokeWidth) << "\"";
        b << "/>\n";
    }
    // The three-argument arg() replaces all markers in one go, so text inserted for %2 is not
    // searched for markers again.
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\" viewBox=\"0 0 %1 %1\">\n"
                          "  <defs>\n%2  </defs>\n%3</svg>\n")
        .arg(num(kGrid), defs, body);
}

bool write(const QString &path, const QByteArray &bytes)
{
    // Opening a file does not create its folders. A failure here shows up when the open fails.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

} // namespace

int main(int argc, char *argv[])
{
    // Exit status 2 means wrong usage, 1 a file that could not be written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    // Must come before QGuiApplication, which picks its platform when constructed. Offscreen lets
    // the tool run without a display; a value already set is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/hicolor/");
    const std::vector<Shape> shapes = design();

    for (int size : kSizes) {
        // Both %1 take the size, as in hicolor/48x48/apps/pellum.png under the output folder.
        const QString path = out + QStringLiteral("%1x%1/apps/pellum.png").arg(size);
        QDir().mkpath(QFileInfo(path).path());
        // The first failure ends the run, and pictures already written stay in place.
        if (!picture(shapes, size).save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    const QString path = out + QStringLiteral("scalable/apps/pellum.svg");
    if (!write(path, svg(shapes).toUtf8())) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    return 0;
}
