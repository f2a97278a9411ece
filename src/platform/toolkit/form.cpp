#include "platform/toolkit/form.h"

#include "platform/toolkit/application.h"
#include "platform/toolkit/x11desktop.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>

namespace {

// A form is a window with a frame and a title; Qt would report a plain
// widget as a filler.
QAccessibleInterface *formAccessibleFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("TForm") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Window);
    return nullptr;
}

} // namespace

std::uint16_t virtualKeyOf(int qtKey)
{
    switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 13;
    case Qt::Key_Backspace:
        return 8;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return 9;
    case Qt::Key_Escape:
        return 27;
    case Qt::Key_Space:
        return 32;
    case Qt::Key_Shift:
        return 16;
    case Qt::Key_Control:
        return 17;
    case Qt::Key_Alt:
        return 18;
    default:
        break;
    }
    if ((qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) || (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z))
        return std::uint16_t(qtKey);
    return 0;
}

TForm::TForm(QWidget *parent) : QWidget(parent)
{
    static const bool accessibleInstalled = (QAccessible::installFactory(formAccessibleFactory), true);
    Q_UNUSED(accessibleInstalled);
}

void TForm::PostMessage(unsigned msg, std::intptr_t wParam, std::intptr_t lParam)
{
    QCoreApplication::postEvent(this, new TMessageEvent(TMessage{msg, wParam, lParam, 0}));
}

void TForm::Dispatch(TMessage &) {}

bool TForm::event(QEvent *e)
{
    if (e->type() == TMessageEvent::EventType) {
        guardedCall([&] { Dispatch(static_cast<TMessageEvent *>(e)->message); });
        return true;
    }
    return QWidget::event(e);
}

void TForm::showEvent(QShowEvent *e)
{
    QWidget::showEvent(e);
    if (!m_shownOnce) {
        m_shownOnce = true;
        if (m_activeControl)
            m_activeControl->setFocus(Qt::OtherFocusReason);
    }
    // A window restored from its icon is not shown again.
    if (OnShow && !e->spontaneous())
        guardedCall([&] { OnShow(this); });
}

bool TForm::nativeEvent(const QByteArray &eventType, void *message, qintptr *result)
{
    if (X11Desktop::isDestroyNotify(eventType, message, internalWinId()))
        QCoreApplication::exit(1);
    return QWidget::nativeEvent(eventType, message, result);
}

void TForm::centreOnDesktop()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect desk = screen->availableGeometry();
    const std::optional<QMargins> frame = X11Desktop::frameBeforeMapping(windowHandle());
    const QSize shown = frame ? size().grownBy(*frame) : size();
    // Half the room left over on each side; QRect::center() would measure
    // from the last pixel and land one short.
    const QPoint topLeft = desk.topLeft()
                           + QPoint(qRound((desk.width() - shown.width()) / 2.0), qRound((desk.height() - shown.height()) / 2.0));
    if (frame) {
        // Qt knows the frame only once the window manager has drawn it: the
        // window itself is placed, and the frame goes where it was said to.
        setGeometry(QRect(topLeft + QPoint(frame->left(), frame->top()), size()));
    } else {
        move(topLeft);
    }
}

void TForm::previewKeyUp(QKeyEvent *event)
{
    if (!KeyPreview || !OnKeyUp)
        return;
    std::uint16_t key = virtualKeyOf(event->key());
    TShiftState shift = 0;
    const Qt::KeyboardModifiers mods = event->modifiers();
    if (mods & Qt::ShiftModifier)
        shift |= ssShift;
    if (mods & Qt::AltModifier)
        shift |= ssAlt;
    if (mods & Qt::ControlModifier)
        shift |= ssCtrl;
    guardedCall([&] { OnKeyUp(this, key, shift); });
}
