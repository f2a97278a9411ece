#include "platform/widgets/button.h"

#include "platform/toolkit/application.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

namespace {

const QColor kBorder(128, 128, 128);
const QColor kFaceTop(255, 255, 255);
const QColor kFaceBottom(239, 235, 231);
const QColor kHotTop(255, 243, 206);
const QColor kHotBottom(231, 150, 0);
const QColor kPressedTop(214, 207, 198);
const QColor kPressedBottom(247, 243, 235);

class TdxButtonAccessible : public QAccessibleWidget
{
public:
    explicit TdxButtonAccessible(QWidget *w) : QAccessibleWidget(w, QAccessible::Button) {}

    TdxButton *button() const { return static_cast<TdxButton *>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name) {
            const QString name = widget()->accessibleName();
            return name.isEmpty() ? button()->Caption() : name;
        }
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        // Unavailable when it takes no input, whatever its own flag.
        const bool input = widget()->isEnabled() && ownEnabled(widget());
        s.disabled = !input;
        s.focusable = input;
        s.focused = widget()->hasFocus();
        s.pressed = button()->isPressedLook();
        return s;
    }

    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        if (widget()->isEnabled())
            names.prepend(pressAction());
        return names;
    }

    void doAction(const QString &action) override
    {
        if (action == pressAction()) {
            if (widget()->isEnabled())
                button()->Click();
            return;
        }
        QAccessibleWidget::doAction(action);
    }
};

QAccessibleInterface *buttonAccessibleFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("TdxButton") && object && object->isWidgetType())
        return new TdxButtonAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

// The inside of the rounded border (5 x 5 corners): every pixel but the outer
// ring and the corner pixel just inside it.
QRegion insideBorder(int w, int h)
{
    QRegion r(2, 1, w - 4, h - 2);
    r += QRegion(1, 2, w - 2, h - 4);
    return r;
}

void fillVertical(QPainter &p, const QRegion &area, int top, int bottom, const QColor &from,
                  const QColor &to)
{
    QLinearGradient g(0, top, 0, bottom);
    g.setColorAt(0, from);
    g.setColorAt(1, to);
    p.save();
    p.setClipRegion(area);
    p.fillRect(area.boundingRect(), g);
    p.restore();
}

} // namespace

TdxButton::TdxButton(QWidget *parent) : QWidget(parent)
{
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(buttonAccessibleFactory);
        return true;
    }();
    (void)accessibleInstalled;

    setFocusPolicy(Qt::StrongFocus);
    // The corners outside the border show the parent.
    setAutoFillBackground(false);
    // Made on a disabled panel, the EnabledChange of construction reached
    // QWidget, not changeEvent below.
    setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void TdxButton::setCaption(const QString &caption)
{
    if (m_caption == caption)
        return;
    m_caption = caption;
    updateGeometry();
    update();
    QAccessibleEvent ev(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&ev);
}

void TdxButton::Click()
{
    // A copy: the handler may delete this button, and with it OnClick.
    const auto handler = OnClick;
    guardedCall([&] {
        if (handler)
            handler(this);
    });
}

QSize TdxButton::sizeHint() const
{
    const QFontMetrics fm(font());
    return QSize(fm.horizontalAdvance(m_caption) + 16, fm.height() + 6);
}

void TdxButton::setPressedLook(bool on)
{
    if (m_pressed == on)
        return;
    m_pressed = on;
    update();
    QAccessible::State changed;
    changed.pressed = true;
    QAccessibleStateChangeEvent ev(this, changed);
    QAccessible::updateAccessibility(&ev);
}

void TdxButton::updatePressedLook()
{
    setPressedLook(m_spaceDown || (m_mouseDown && m_mouseInside));
}

void TdxButton::releaseAll()
{
    m_spaceDown = false;
    m_mouseDown = false;
    m_mouseInside = false;
    updatePressedLook();
}

void TdxButton::paintEvent(QPaintEvent *)
{
    const int w = width();
    const int h = height();
    if (w < 6 || h < 6)
        return;

    QPainter p(this);
    const QRegion inside = insideBorder(w, h);
    // The look follows the own flag: on a disabled panel an enabled button
    // looks enabled. Hover and focus need input, which Qt's state gates.
    const bool enabledLook = ownEnabled(this);
    const bool input = enabledLook && isEnabled();

    if (m_pressed) {
        // The whole face, ring included.
        fillVertical(p, inside, 1, h - 2, kPressedTop, kPressedBottom);
    } else {
        fillVertical(p, inside, 1, h - 2, kFaceTop, kFaceBottom);
        if (input && (m_hot || hasFocus())) {
            // Two pixels just inside the border.
            const QRegion ring = inside - QRegion(3, 3, w - 6, h - 6);
            if (m_hot)
                fillVertical(p, ring, 1, h - 2, kHotTop, kHotBottom);
            else
                fillVertical(p, ring, 1, h - 2, toQColor(Colors.FocusedFrom),
                             toQColor(Colors.FocusedTo));
        }
    }

    // The border: straight edges two pixels short of each corner, plus the
    // diagonal pixel that rounds it.
    p.setPen(Qt::NoPen);
    p.setBrush(kBorder);
    p.drawRect(2, 0, w - 4, 1);
    p.drawRect(2, h - 1, w - 4, 1);
    p.drawRect(0, 2, 1, h - 4);
    p.drawRect(w - 1, 2, 1, h - 4);
    p.drawRect(1, 1, 1, 1);
    p.drawRect(w - 2, 1, 1, 1);
    p.drawRect(1, h - 2, 1, 1);
    p.drawRect(w - 2, h - 2, 1, 1);

    // Drawn literally: no mnemonic flag, so "&" stays a character.
    const int flags = Qt::AlignCenter | Qt::TextSingleLine;
    QRect textRect = rect();
    p.setFont(font());
    // Fixed colours, as the face is: the desktop's would not read on it.
    if (enabledLook) {
        if (m_pressed)
            textRect.translate(1, 1);
        p.setPen(toQColor(clWindowText));
        p.drawText(textRect, flags, m_caption);
    } else {
        p.setPen(toQColor(clBtnHighlight));
        p.drawText(textRect.translated(1, 1), flags, m_caption);
        p.setPen(toQColor(clGrayText));
        p.drawText(textRect, flags, m_caption);
    }
}

void TdxButton::keyPressEvent(QKeyEvent *e)
{
    switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // On the press, repeats included.
        e->accept();
        Click();
        return;
    case Qt::Key_Space:
        if (e->modifiers() == Qt::NoModifier) {
            e->accept();
            if (!e->isAutoRepeat() || !m_spaceDown) {
                m_spaceDown = true;
                updatePressedLook();
            }
            return;
        }
        break;
    default:
        break;
    }
    QWidget::keyPressEvent(e);
}

void TdxButton::keyReleaseEvent(QKeyEvent *e)
{
    // Any key's release after Space went down clicks, not only Space's.
    if (m_spaceDown && !e->isAutoRepeat()) {
        m_spaceDown = false;
        updatePressedLook();
        const bool ownKey = e->key() == Qt::Key_Space;
        e->setAccepted(ownKey);
        Click(); // may move the focus, disable or even delete this button
        return;
    }
    if (e->key() == Qt::Key_Space) {
        e->accept();
        return;
    }
    QWidget::keyReleaseEvent(e);
}

void TdxButton::mousePressEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(e);
        return;
    }
    setFocus(Qt::MouseFocusReason);
    m_mouseDown = true;
    m_mouseInside = true;
    updatePressedLook();
    e->accept();
}

void TdxButton::mouseMoveEvent(QMouseEvent *e)
{
    if (m_mouseDown) {
        m_mouseInside = rect().contains(e->position().toPoint());
        updatePressedLook();
        e->accept();
        return;
    }
    QWidget::mouseMoveEvent(e);
}

void TdxButton::mouseReleaseEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton || !m_mouseDown) {
        QWidget::mouseReleaseEvent(e);
        return;
    }
    const bool over = rect().contains(e->position().toPoint());
    m_mouseDown = false;
    m_mouseInside = false;
    updatePressedLook();
    e->accept();
    if (over)
        Click(); // may move the focus, disable or even delete this button
}

void TdxButton::enterEvent(QEnterEvent *e)
{
    m_hot = true;
    update();
    QWidget::enterEvent(e);
}

void TdxButton::leaveEvent(QEvent *e)
{
    m_hot = false;
    update();
    QWidget::leaveEvent(e);
}

void TdxButton::focusInEvent(QFocusEvent *e)
{
    update();
    QWidget::focusInEvent(e);
}

void TdxButton::focusOutEvent(QFocusEvent *e)
{
    // A Space held while the focus leaves clicks nothing.
    m_spaceDown = false;
    updatePressedLook();
    update();
    QWidget::focusOutEvent(e);
}

void TdxButton::changeEvent(QEvent *e)
{
    switch (e->type()) {
    case QEvent::EnabledChange:
        setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
        if (!isEnabled())
            releaseAll();
        update();
        break;
    case QEvent::FontChange:
        updateGeometry();
        update();
        break;
    default:
        break;
    }
    QWidget::changeEvent(e);
}
