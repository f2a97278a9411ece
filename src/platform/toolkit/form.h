#pragma once

#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>

class QKeyEvent;

// A private window message posted to a form itself.
struct TMessage
{
    unsigned Msg = 0;
    std::intptr_t WParam = 0;
    std::intptr_t LParam = 0;
    std::intptr_t Result = 0;
};

constexpr unsigned WM_USER = 0x0400;

class TMessageEvent : public QEvent
{
public:
    static constexpr QEvent::Type EventType = QEvent::Type(QEvent::User + 1);
    explicit TMessageEvent(const TMessage &m) : QEvent(EventType), message(m) {}
    TMessage message;
};

enum TShiftFlag : unsigned { ssShift = 1, ssAlt = 2, ssCtrl = 4, ssLeft = 8, ssRight = 16, ssMiddle = 32 };
using TShiftState = unsigned;

using TKeyEvent = std::function<void(QObject *Sender, std::uint16_t &Key, TShiftState Shift)>;
using TFormNotifyEvent = std::function<void(QObject *Sender)>;

// Virtual-key code of a Qt key (VK_RETURN 13 for both Enter keys).
std::uint16_t virtualKeyOf(int qtKey);

// A top-level window with the events a form offers.
class TForm : public QWidget
{
    Q_OBJECT

public:
    explicit TForm(QWidget *parent = nullptr);

    TFormNotifyEvent OnShow;
    TKeyEvent OnKeyUp;
    bool KeyPreview = false;

    // The control that gets the focus when the window is first shown.
    void setActiveControl(QWidget *control) { m_activeControl = control; }

    // Posts a message to this window; Dispatch() receives it from the loop.
    void PostMessage(unsigned msg, std::intptr_t wParam = 0, std::intptr_t lParam = 0);

    // Called by the application for every key release inside this window,
    // before the focused control sees it.
    void previewKeyUp(QKeyEvent *event);

protected:
    virtual void Dispatch(TMessage &message);
    bool event(QEvent *e) override;
    void showEvent(QShowEvent *e) override;
    // A window whose native window another program destroys ends the program
    // as losing the display does, with exit status 1, but through the loop,
    // so that the window is torn down and its connections end in order.
    bool nativeEvent(const QByteArray &eventType, void *message, qintptr *result) override;

    // Centres the window on the desktop as the desktop shows it: with the
    // window manager's frame where the window manager tells its size before
    // the window is mapped, else by the window itself. Meant for the first
    // showing, before the window is mapped.
    void centreOnDesktop();

private:
    QPointer<QWidget> m_activeControl;
    bool m_shownOnce = false;
};
