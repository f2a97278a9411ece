// The built program on the platforms a desktop gives it: a Wayland
// compositor with no X server beside it, and no display at all.

#include "peer.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
#include <optional>

namespace {

constexpr int kWaitMs = 10000;

// Only what a program needs to run: no display of the test's own, no
// platform chosen, no session bus. The sanitizers' settings pass through.
QProcessEnvironment bareEnvironment(const QString &runtimeDir)
{
    // The result starts empty and gains only what the filter lets through, so a DISPLAY,
    // WAYLAND_DISPLAY or QT_QPA_PLATFORM set where the tests run cannot change their outcome. A
    // name such as ASAN_OPTIONS passes by its ending.
    const QProcessEnvironment outer = QProcessEnvironment::systemEnvironment();
    QProcessEnvironment env;
    for (const QString &name : outer.keys())
        if (name == QLatin1String("PATH") || name == QLatin1String("HOME") || name.endsWith(QLatin1String("SAN_OPTIONS")))
            env.insert(name, outer.value(name));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    return env;
}

// Polls through qWait, which runs the event loop, so process output and state changes arrive while
// it waits. The condition must hold no side effects that matter, as it is called repeatedly.
bool waitFor(const std::function<bool()> &done, int ms = kWaitMs)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QTest::qWait(20);
    // Asked once more, so a condition that came true during the last pause still counts after the
    // deadline.
    return done();
}

} // namespace

class TestPlatforms : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void noPlatformSaysWhatToDo_data();
    void noPlatformSaysWhatToDo();
    void runsOnWaylandAlone();

private:
    // A member rather than a local, because a failed QVERIFY or a QSKIP returns from the test at
    // once and cleanup() must still find the compositor to stop it.
    std::optional<QProcess> m_weston;
    QTemporaryDir m_runtimeDir;
};

// Qt Test calls this after each test function and each data row, passed or not. Rows that never
// started weston find the optional empty.
void TestPlatforms::cleanup()
{
    if (m_weston && m_weston->state() != QProcess::NotRunning) {
        m_weston->terminate();
        if (!m_weston->waitForFinished(kWaitMs))
            m_weston->kill();
        m_weston->waitForFinished(kWaitMs);
    }
    m_weston.reset();
}

void TestPlatforms::noPlatformSaysWhatToDo_data()
{
    QTest::addColumn<QStringList>("settings");
    QTest::newRow("nothing to open") << QStringList();
    QTest::newRow("a Wayland socket that is not there") << QStringList{"WAYLAND_DISPLAY=pellum-none"};
    QTest::newRow("an X display that is not there") << QStringList{"DISPLAY=:999"};
    QTest::newRow("a platform that does not exist") << QStringList{"QT_QPA_PLATFORM=none"};
}

void TestPlatforms::noPlatformSaysWhatToDo()
{
    QFETCH(QStringList, settings);
    QTemporaryDir runtimeDir;
    QProcessEnvironment env = bareEnvironment(runtimeDir.path());
    // Splits at the first equals sign only: "DISPLAY=:999" gives the name DISPLAY and the value
    // ":999", and a value may itself hold an equals sign.
    for (const QString &setting : settings)
        env.insert(setting.section('=', 0, 0), setting.section('=', 1));
    QProcess pellum;
    pellum.setProcessEnvironment(env);
    pellum.start(QStringLiteral(PELLUM_BINARY), {"--port", QString::number(freePort()), "--address", "127.0.0.1"});
    QVERIFY(pellum.waitForFinished(kWaitMs));
    QCOMPARE(pellum.exitStatus(), QProcess::NormalExit);
    QCOMPARE(pellum.exitCode(), 1);
    // The whole of standard error is compared, so one extra line, such as a warning from Qt, fails
    // the row.
    QCOMPARE(pellum.readAllStandardError(),
             QByteArray("pellum: cannot open a display: no Qt platform plugin could be started"
                        " (install qt6-wayland for Wayland, or set DISPLAY or QT_QPA_PLATFORM=offscreen)\n"));
    QCOMPARE(pellum.readAllStandardOutput(), QByteArray());
}

void TestPlatforms::runsOnWaylandAlone()
{
    const QString weston = QStandardPaths::findExecutable(QStringLiteral("weston"));
    if (weston.isEmpty())
        QSKIP("weston is not installed (apt-get install weston): no Wayland compositor to run on");
    QVERIFY(m_runtimeDir.isValid());
    // The XDG rules want the runtime directory open to its owner alone.
    QFile::setPermissions(m_runtimeDir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString socket = QStringLiteral("pellum-test");
    m_weston.emplace();
    m_weston->setProcessEnvironment(bareEnvironment(m_runtimeDir.path()));
    // Merged so that the skip message below can quote what weston wrote to either stream.
    m_weston->setProcessChannelMode(QProcess::MergedChannels);
    m_weston->start(weston, {"--backend=headless-backend.so", "--socket=" + socket, "--idle-time=0"});
    const QString socketPath = QDir(m_runtimeDir.path()).filePath(socket);
    // The wait ends at the socket or at weston's exit, whichever comes first; the last check tells
    // the two apart, so an early exit skips without using up the timeout.
    if (!m_weston->waitForStarted(kWaitMs)
        || !waitFor([&] { return QFileInfo(socketPath).exists() || m_weston->state() == QProcess::NotRunning; })
        || !QFileInfo(socketPath).exists())
        QSKIP(qPrintable("weston --backend=headless-backend.so did not start here: "
                         + QString::fromLocal8Bit(m_weston->readAll()).trimmed().right(300)));

    // No DISPLAY: Qt's only platform here is Wayland, so a console that
    // starts at all runs on it.
    QProcessEnvironment env = bareEnvironment(m_runtimeDir.path());
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);
    QProcess pellum;
    pellum.setProcessEnvironment(env);
    QByteArray out;
    connect(&pellum, &QProcess::readyReadStandardOutput, this, [&] { out += pellum.readAllStandardOutput(); });
    const unsigned port = freePort();
    pellum.start(QStringLiteral(PELLUM_BINARY), {"--port", QString::number(port), "--address", "127.0.0.1", "--stdout"});
    QVERIFY(pellum.waitForStarted(kWaitMs));
    // The state is checked again after the wait, since the program may print the line and then
    // exit.
    QVERIFY2(waitFor([&] { return out.contains("Waiting for clients...\n") || pellum.state() != QProcess::Running; })
                 && pellum.state() == QProcess::Running,
             pellum.readAllStandardError().constData());

    Peer client;
    QVERIFY(client.connectTo(port, kWaitMs, false));
    QVERIFY(client.send("hello from a client\r\n"));
    QVERIFY(waitFor([&] { return out.contains("Received from 127.0.0.1: 'hello from a client'\n"); }));

    ::kill(pid_t(pellum.processId()), SIGTERM);
    QVERIFY(pellum.waitForFinished(kWaitMs));
    // An unhandled SIGTERM would be reported as CrashExit, so this holds only if the program
    // catches the signal and leaves by itself.
    QCOMPARE(pellum.exitStatus(), QProcess::NormalExit);
    QCOMPARE(pellum.exitCode(), 0);
    QCOMPARE(pellum.readAllStandardError(), QByteArray());
}

// Guiless, so the test program needs no display of its own.
QTEST_GUILESS_MAIN(TestPlatforms)
#include "tst_platforms.moc"
