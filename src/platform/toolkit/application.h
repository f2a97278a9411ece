#pragma once

#include "platform/base/exception.h"

#include <QApplication>
#include <QSocketNotifier>
#include <exception>
#include <functional>
#include <string>
#include <vector>

// The application object: the message loop, the standard error box, and the
// ordering rule that queued client-closed notifications are delivered before
// any key or mouse input is handled.
class TApplication : public QApplication
{
    Q_OBJECT

public:
    // Where no platform can be opened (no display, no plugin for it), says
    // what to install or set on one line of standard error and exits with
    // status 1, where Qt would abort. Qt's notes on an ordinary start (no
    // XDG_RUNTIME_DIR, no propagateSizeHints()) are not passed on.
    TApplication(int &argc, char **argv);
    ~TApplication() override;

    static TApplication *instance();

    // The name the desktop lists and the caption of the message boxes.
    void setTitle(const QString &title);
    QString Title() const { return m_title; }

    // The loop; its result is the exit status.
    int Run();

    // SIGTERM and SIGINT end the program as closing its window does: the loop
    // is asked to quit, the window is destroyed with what it owns, and the exit
    // status is 0. A second such signal ends it at once.
    void QuitOnTerminationSignals();

    // Hands an exception that escaped a window handler to the loop, which
    // shows it in the error box once the handler has returned.
    static void HandleException(const std::exception &e);
    // The box itself: modal, plain text, caption Title(), one OK button; its
    // text also goes to standard error, on one line after "pellum: ".
    void ShowException(const std::string &message);
    // The box alone, without its line on standard error.
    void ShowErrorBox(const std::string &message);
    // Consulted before each box with its message: returns true when it has
    // reported the error itself, and then neither the line nor the box follow.
    std::function<bool(const std::string &message)> OnErrorBox;
    // "." is appended when the last character sorts after ".".
    static QString errorBoxText(const std::string &message);
    // The box's text as it goes to standard error, without the line end.
    static QByteArray errorLine(const std::string &message);

    // Posted events of these types go out before any input event.
    static void deliverBeforeInput(int eventType);

    bool notify(QObject *receiver, QEvent *event) override;

private:
    void showPending();
    void terminationSignalled();

    QString m_title;
    std::vector<std::string> m_pendingErrors;
    bool m_showing = false;
    QSocketNotifier *m_signalNotifier = nullptr;
};

// Runs one window handler; what it throws goes to the error box.
template <class F>
void guardedCall(F &&handler)
{
    try {
        handler();
    } catch (const std::exception &e) {
        TApplication::HandleException(e);
    }
}
