#include "platform/widgets/comled.h"

#include "platform/widgets/accessiblefactory.h"
#include "platform/widgets/announcer.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QRadialGradient>

namespace {

constexpr int kLedSize = 25;
constexpr int kLampSize = 15;

QString stateText(TLedState state)
{
    return state == lsOn ? QStringLiteral("on") : QStringLiteral("off");
}

QString ledName(const TComLed *led)
{
    const QString name = led->accessibleName();
    return (name.isEmpty() ? QStringLiteral("LED") : name) + QStringLiteral(": ") + stateText(led->State());
}

// A status light: its name carries the state ("Connection: on"), so a
// screen reader says it wherever it reads the name, and its value is the
// state alone. The status bar role is one that assistive technology
// announces; an indicator has no counterpart there and reads as "unknown".
class TComLedAccessible : public QAccessibleWidget
{
public:
    explicit TComLedAccessible(QWidget *w) : QAccessibleWidget(w, QAccessible::StatusBar) {}

    TComLed *led() const { return static_cast<TComLed *>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        switch (t) {
        case QAccessible::Name:
            return ledName(led());
        case QAccessible::Value:
            return stateText(led()->State());
        default:
            return QAccessibleWidget::text(t);
        }
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.focusable = false;
        s.checkable = true;
        s.checked = led()->State() == lsOn;
        s.readOnly = true;
        return s;
    }
};

// One lamp picture: a silver ring around a glass lamp, on a transparent
// background. Drawn at the screen's pixel ratio so it stays sharp.
QPixmap drawLamp(bool on, qreal dpr)
{
    QPixmap pm(QSize(kLampSize, kLampSize) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);

    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);

    const QRectF outer(0.5, 0.5, kLampSize - 1.0, kLampSize - 1.0);
    QLinearGradient silver(outer.topLeft(), outer.bottomRight());
    silver.setColorAt(0.0, QColor(250, 250, 250));
    silver.setColorAt(0.5, QColor(192, 192, 196));
    silver.setColorAt(1.0, QColor(110, 110, 116));
    p.setBrush(silver);
    p.drawEllipse(outer);

    const QRectF glass = outer.adjusted(2.0, 2.0, -2.0, -2.0);
    // The highlight sits up and left of the centre, as if lit from there.
    QRadialGradient lamp(glass.center(), glass.width() / 2.0,
                         glass.center() - QPointF(1.5, 1.5));
    if (on) {
        lamp.setColorAt(0.0, QColor(200, 255, 190));
        lamp.setColorAt(0.45, QColor(40, 230, 40));
        lamp.setColorAt(1.0, QColor(0, 140, 0));
    } else {
        lamp.setColorAt(0.0, QColor(70, 120, 70));
        lamp.setColorAt(0.45, QColor(20, 80, 20));
        lamp.setColorAt(1.0, QColor(0, 45, 0));
    }
    p.setBrush(lamp);
    p.drawEllipse(glass);
    return pm;
}

const QPixmap &lampPicture(bool on, qreal dpr)
{
    // Both pictures are drawn once per pixel ratio and shared by every LED.
    struct Cache
    {
        qreal dpr = 0;
        QPixmap on, off;
    };
    static Cache cache;
    if (cache.dpr != dpr) {
        cache.dpr = dpr;
        cache.on = drawLamp(true, dpr);
        cache.off = drawLamp(false, dpr);
    }
    return on ? cache.on : cache.off;
}

} // namespace

TComLed::TComLed(QWidget *parent) : QWidget(parent)
{
    installAccessibleFactory<accessibleFactory<TComLed, TComLedAccessible>>();

    setFixedSize(kLedSize, kLedSize);
    setFocusPolicy(Qt::NoFocus);
    // Windowless look: the parent shows through outside the lamp.
    setAutoFillBackground(false);
}

void TComLed::setState(TLedState state)
{
    if (m_state == state)
        return;
    m_state = state;
    // At once, not at the next pass of the loop.
    if (isVisible())
        repaint();
    else
        update();

    QAccessible::State changed;
    changed.checked = true;
    QAccessibleStateChangeEvent stateEvent(this, changed);
    QAccessible::updateAccessibility(&stateEvent);
    QAccessibleEvent nameEvent(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&nameEvent);
    // Screen readers speak a change of name only where the focus is.
    if (TAnnouncer *announcer = TAnnouncer::of(this))
        announcer->Status(ledName(this));
}

QSize TComLed::sizeHint() const
{
    return QSize(kLedSize, kLedSize);
}

void TComLed::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QPixmap &pm = lampPicture(m_state == lsOn, devicePixelRatioF());
    const int x = (width() - kLampSize) / 2;
    const int y = (height() - kLampSize) / 2;
    p.drawPixmap(x, y, pm);
}
