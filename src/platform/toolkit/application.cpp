#include "platform/toolkit/application.h"

#include "platform/base/ansi.h"
#include "platform/toolkit/form.h"
#include "platform/base/visibletext.h"

#include <QFont>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMetaObject>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

// The write end of the pipe through which a signal reaches the loop; the
// handler may do nothing else that is not async-signal-safe.
int g_signalPipe = -1;

extern "C" void onTerminationSignal(int signo)
{
    const int saved = errno;
    const char byte = char(signo);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe, &byte, 1);
    errno = saved;
}

std::string withFullStop(const std::string &message)
{
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        return message + '.';
    return message;
}

std::vector<int> &inputBarrierTypes()
{
    static std::vector<int> types;
    return types;
}

bool isInputEvent(QEvent::Type t)
{
    switch (t) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
        return true;
    default:
        return false;
    }
}

// What Qt says while the application object is being made is held back:
// when no platform can be opened, its notes on each one it tried end in an
// abort, where one line saying what to do is what the user needs.
struct HeldMessage
{
    QtMsgType type;
    std::string file, function, category;
    int line;
    QString text;
};

std::mutex g_heldMutex;
std::vector<HeldMessage> g_held;
QtMessageHandler g_outerHandler = nullptr;

void holdMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtFatalMsg && text.contains(QLatin1String("Qt platform plugin"))) {
        std::fputs("pellum: cannot open a display: no Qt platform plugin could be started"
                   " (install qt6-wayland for Wayland, or set DISPLAY or QT_QPA_PLATFORM=offscreen)\n",
                   stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (type == QtFatalMsg) {
        g_outerHandler(type, context, text);
        return;
    }
    const auto str = [](const char *s) { return std::string(s ? s : ""); };
    const std::lock_guard lock(g_heldMutex);
    g_held.push_back({type, str(context.file), str(context.function), str(context.category), context.line, text});
}

// Called for the base class's first argument, so that messages are held from
// the start of its construction.
int &holdMessagesWhileStarting(int &argc)
{
    g_outerHandler = qInstallMessageHandler(holdMessage);
    return argc;
}

// Notes Qt makes on a start that is as it should be: a script reading
// standard error is to see only what the program means to say.
void withoutQtNotes(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg
        && (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"))
            || message == QLatin1String("This plugin does not support propagateSizeHints()")))
        return;
    g_outerHandler(type, context, message);
}

// Everything held goes out as it would have, now that a platform is open,
// and from here on what Qt says goes out without its notes.
void releaseHeldMessages()
{
    qInstallMessageHandler(withoutQtNotes);
    std::vector<HeldMessage> held;
    {
        const std::lock_guard lock(g_heldMutex);
        held.swap(g_held);
    }
    for (const HeldMessage &m : held) {
        const QMessageLogContext context(m.file.c_str(), m.line, m.function.c_str(), m.category.c_str());
        withoutQtNotes(m.type, context, m.text);
    }
}

} // namespace

TApplication::TApplication(int &argc, char **argv) : QApplication(holdMessagesWhileStarting(argc), argv)
{
    releaseHeldMessages();
    // The window's font family is not on Linux desktops: take the face
    // closest to its metrics before any sans-serif at all.
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"), QStringLiteral("DejaVu Sans")});
}

TApplication::~TApplication()
{
    if (!m_signalNotifier)
        return;
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    const int readEnd = int(m_signalNotifier->socket());
    delete m_signalNotifier;
    ::close(readEnd);
    ::close(g_signalPipe);
    g_signalPipe = -1;
}

TApplication *TApplication::instance()
{
    return qobject_cast<TApplication *>(QCoreApplication::instance());
}

void TApplication::setTitle(const QString &title)
{
    m_title = title;
    // Not the display name: Qt would append that to every window caption.
    setApplicationName(title);
    setDesktopFileName(title.toLower());
}

int TApplication::Run()
{
    return exec();
}

void TApplication::QuitOnTerminationSignals()
{
    if (m_signalNotifier)
        return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pellum: cannot watch for termination signals");
        return;
    }
    g_signalPipe = fds[1];
    m_signalNotifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, this);
    connect(m_signalNotifier, &QSocketNotifier::activated, this, &TApplication::terminationSignalled);

    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Once only: if the orderly end hangs, a second signal ends the process.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void TApplication::terminationSignalled()
{
    char bytes[16];
    while (::read(int(m_signalNotifier->socket()), bytes, sizeof bytes) > 0) {
    }
    // Leaves a box that is up as well; one that would come later is not shown.
    m_pendingErrors.clear();
    quit();
}

void TApplication::HandleException(const std::exception &e)
{
    TApplication *app = instance();
    if (!app)
        return;
    app->m_pendingErrors.push_back(exceptionMessage(e));
    // From the loop, once the handler that raised has returned.
    QMetaObject::invokeMethod(app, &TApplication::showPending, Qt::QueuedConnection);
}

void TApplication::showPending()
{
    if (m_showing)
        return; // the box already up shows the rest when it closes
    m_showing = true;
    while (!m_pendingErrors.empty()) {
        const std::string message = m_pendingErrors.front();
        m_pendingErrors.erase(m_pendingErrors.begin());
        ShowException(message);
    }
    m_showing = false;
}

QString TApplication::errorBoxText(const std::string &message)
{
    return ansiToQString(withFullStop(message));
}

QByteArray TApplication::errorLine(const std::string &message)
{
    return "pellum: " + terminalParts(withFullStop(message)).join(' ');
}

void TApplication::ShowException(const std::string &message)
{
    if (OnErrorBox && OnErrorBox(message))
        return;
    const QByteArray line = errorLine(message) + '\n';
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
    ShowErrorBox(message);
}

void TApplication::ShowErrorBox(const std::string &message)
{
    QMessageBox box(QMessageBox::Critical, m_title, errorBoxText(message), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.setObjectName(QStringLiteral("errorBox"));
    box.exec();
}

void TApplication::deliverBeforeInput(int eventType)
{
    auto &types = inputBarrierTypes();
    if (std::find(types.begin(), types.end(), eventType) == types.end())
        types.push_back(eventType);
}

bool TApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        if (isInputEvent(event->type())) {
            for (int type : inputBarrierTypes())
                QCoreApplication::sendPostedEvents(nullptr, type);
        }
        if (event->type() == QEvent::KeyRelease && receiver->isWidgetType()) {
            auto *key = static_cast<QKeyEvent *>(event);
            if (!key->isAutoRepeat())
                if (auto *form = qobject_cast<TForm *>(static_cast<QWidget *>(receiver)->window()))
                    form->previewKeyUp(key);
        }
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        // Last resort: nothing may unwind through Qt's own frames.
        HandleException(e);
    }
    return false;
}
