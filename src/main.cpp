#include "console/commandline.h"
#include "console/form1.h"
#include "console/logoutput.h"
#include "platform/toolkit/application.h"

#include <QIcon>
#include <csignal>
#include <cstdio>
#include <optional>
#include <unistd.h>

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

    // A reader of standard output or standard error that has gone is a write
    // error to handle, not a reason to die.
    std::signal(SIGPIPE, SIG_IGN);

    // Every argument has been read: Qt is given none to interpret.
    int qtArgc = 1;
    TApplication application(qtArgc, argv);
    application.setTitle(QStringLiteral("Pellum"));
    application.setWindowIcon(QIcon(QStringLiteral(":/pellum/pellum.png")));
    application.QuitOnTerminationSignals();

    std::optional<TLogOutput> logOutput; // outlives the window that writes to it
    TForm1 Form1;
    Form1.ListenPort = options.Port;
    Form1.ListenAddr = options.Addr;
    if (options.Stdout) {
        logOutput.emplace(STDOUT_FILENO);
        Form1.OnDisplay = [&logOutput](const std::string &entry) { logOutput->Write(entry); };
    }
    Form1.show();
    // Closing the window ends the loop; the window and all it owns go with it.
    return application.Run();
}
