#include "console/commandline.h"
#include "console/form1.h"
#include "console/lineinput.h"
#include "console/logoutput.h"
#include "console/scriptlink.h"
#include "platform/net/wsocketserver.h"
#include "platform/toolkit/application.h"

#include <QGuiApplication>
#include <QIcon>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <fcntl.h>
#include <unistd.h>

namespace {

// After an orderly end, how long what standard output has not taken yet may
// still go out before the program ends all the same.
constexpr int kLastWriteMs = 1000;

// A failed listen as a user can act on it: "cannot listen on 0.0.0.0 port
// 5001: Address already in use (error 10048 in Bind)". The socket error's
// message is "Error <code> in function <operation>" CR LF "<description>".
std::string listenFailure(const std::string &addr, const std::string &port, const std::string &message)
{
    std::string what = "cannot listen on " + addr + " port " + port + ": ";
    const std::string head = "Error ", in = " in function ", end = "\r\n";
    const std::size_t inAt = message.find(in);
    const std::size_t endAt = message.find(end);
    if (message.rfind(head, 0) == 0 && inAt != std::string::npos && endAt != std::string::npos && inAt < endAt) {
        const std::string code = message.substr(head.size(), inAt - head.size());
        const std::string operation = message.substr(inAt + in.size(), endAt - inAt - in.size());
        return what + message.substr(endAt + end.size()) + " (error " + code + " in " + operation + ")";
    }
    return what + message;
}

// A standard descriptor closed at the start would be the number of the
// next thing opened (the display's connection, say), which --stdout and
// --stdin would then write to or read from: hold each with /dev/null.
void holdClosedStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            (void)::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
}

// The window and what scripts drive it with, until the loop ends; the
// exit status.
int runWindow(TApplication &application, const TStartOptions &options)
{
    // Both outlive the window that uses them.
    std::optional<TLogOutput> logOutput;
    std::optional<TLineInput> lineInput;
    int exitStatus = 0;
    {
        TForm1 Form1;
        Form1.UseStartOptions(options);
        if (options.Stdout) {
            logOutput.emplace(STDOUT_FILENO);
            logOutput->setTimestamps(options.Timestamps);
            Form1.OnDisplay = [&logOutput](const std::string &entry) { logOutput->Write(entry); };
        }
        if (options.Stdin)
            lineInput.emplace(STDIN_FILENO);
        TScriptLink link(Form1, logOutput ? &*logOutput : nullptr, lineInput ? &*lineInput : nullptr);
        if (options.Once)
            link.OnFinished = [&application] { application.quit(); };

        // Where no one can see the error box, a failed start is the exit status.
        const bool boxUnseen = QGuiApplication::platformName() == QLatin1String("offscreen") || options.Once;
        application.OnErrorBox = [&](const std::string &message) {
            if (Form1.WSocketServer1->State() == wsListening)
                return false; // not the start: the box as usual
            const QByteArray line = "pellum: " + QByteArray::fromStdString(listenFailure(options.Addr, options.Port, message)) + '\n';
            std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
            std::fflush(stderr);
            if (boxUnseen) {
                exitStatus = 1;
                application.exit(1);
            } else {
                application.ShowErrorBox(message);
            }
            return true;
        };

        Form1.show();
        // 1 where the display was lost or the window destroyed from outside.
        const int loopStatus = application.Run();
        if (exitStatus == 0)
            exitStatus = loopStatus;
        application.OnErrorBox = nullptr;
        // Closing the window ends the loop; the window and all it owns go with
        // it, the client's connection with an orderly end.
    }
    if (logOutput)
        logOutput->FinishWithin(kLastWriteMs);
    return exitStatus;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setApplicationName(QStringLiteral("pellum"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PELLUM_VERSION));
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    // Before the application object: help and bad input need no display.
    const TCommandLine commandLine = ParseCommandLine(arguments);
    if (!commandLine.Run) {
        std::fputs(commandLine.Output.toLocal8Bit().constData(), stdout);
        std::fputs(commandLine.Errors.toLocal8Bit().constData(), stderr);
        return commandLine.ExitStatus;
    }
    const TStartOptions &options = commandLine.Options;
    // Once, before anything is received or shown.
    setTextEncoding(options.Encoding);

    holdClosedStandardDescriptors();

    // A reader of standard output or standard error that has gone is a write
    // error to handle, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);

    // Every argument has been read: Qt is given none to interpret.
    int qtArgc = 1;
    TApplication application(qtArgc, argv);
    application.setTitle(QStringLiteral("Pellum"));
    application.setWindowIcon(QIcon(QStringLiteral(":/pellum/pellum.png")));
    application.QuitOnTerminationSignals();

    return runWindow(application, options);
}
