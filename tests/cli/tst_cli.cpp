// The program as a script starts it: its command line, its log on standard
// output, its errors on standard error and its end on SIGTERM. Each case runs
// the built binary on the offscreen platform, on a port of its own.

#include "peer.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <fstream>
#include <optional>
#include <thread>

namespace {

constexpr int kWaitMs = 5000;
const QByteArray kHint = "Try 'pellum --help' for more information.\n";

// A blocking connect to address:port (IPv4 or IPv6); error is 0 when
// connected, else the errno.
struct Client
{
    int fd = -1;
    int error = 0;
    Client(const char *address, unsigned port)
    {
        sockaddr_storage a{};
        socklen_t size = 0;
        auto *a4 = reinterpret_cast<sockaddr_in *>(&a);
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
        if (::inet_pton(AF_INET6, address, &a6->sin6_addr) == 1) {
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons(std::uint16_t(port));
            size = sizeof *a6;
        } else {
            ::inet_pton(AF_INET, address, &a4->sin_addr);
            a4->sin_family = AF_INET;
            a4->sin_port = htons(std::uint16_t(port));
            size = sizeof *a4;
        }
        fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{kWaitMs / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // From the address it connects to, so that 127.0.0.2 is the peer too.
        sockaddr_storage from = a;
        if (from.ss_family == AF_INET6)
            reinterpret_cast<sockaddr_in6 *>(&from)->sin6_port = 0;
        else
            reinterpret_cast<sockaddr_in *>(&from)->sin_port = 0;
        ::bind(fd, reinterpret_cast<sockaddr *>(&from), size);
        error = ::connect(fd, reinterpret_cast<sockaddr *>(&a), size) == 0 ? 0 : errno;
    }
    ~Client() { ::close(fd); }
    unsigned localPort() const
    {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port
                                             : reinterpret_cast<sockaddr_in *>(&a)->sin_port);
    }
    bool send(std::string_view bytes) const
    {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Everything up to the end of the stream (bounded by the receive time-out).
    std::string readToEnd() const
    {
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            out.append(buf, std::size_t(n));
        return out;
    }
};

bool listening(unsigned port, const char *address = "127.0.0.1")
{
    return Client(address, port).error == 0;
}

// Lines of standard error that are the program's own (Qt may add its notes).
QByteArray ownLines(const QByteArray &err)
{
    QByteArray out;
    for (const QByteArray &line : err.split('\n'))
        if (line.startsWith("pellum: "))
            out += line + '\n';
    return out;
}

// Resident memory of a process, in KiB.
long long residentKiB(qint64 pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string key; in >> key;) {
        long long value = 0;
        if (key == "VmRSS:" && in >> value)
            return value;
    }
    return -1;
}

// A client that sends numbered lines of 60 bytes from a thread of its own,
// as fast as the console takes them; the test reads what the console sends
// it meanwhile.
class Flood
{
public:
    static constexpr int kLineBytes = 60;

    Flood(unsigned port, int lines) : m_client("127.0.0.1", port)
    {
        if (m_client.error == 0)
            m_sender = std::thread([this, lines] { send(lines); });
    }
    ~Flood()
    {
        ::shutdown(m_client.fd, SHUT_RDWR);
        if (m_sender.joinable())
            m_sender.join();
    }
    bool connected() const { return m_client.error == 0; }
    long long linesTaken() const { return m_bytes / kLineBytes; }
    bool finished() const { return m_finished; }

    // True once the system has taken nothing more for `quietMs`: the
    // console has stopped reading and TCP holds the sender back.
    bool waitUntilHeldBack(int quietMs, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        long long last = -1;
        QElapsedTimer still;
        while (!deadline.hasExpired() && !m_finished) {
            if (m_bytes != last) {
                last = m_bytes;
                still.start();
            } else if (still.elapsed() >= quietMs) {
                return true;
            }
            QTest::qWait(20);
        }
        return false;
    }

    // The next line the console sends, without its CR LF; empty when none
    // came in time or the stream ended.
    std::string readLine(int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            const std::size_t end = m_received.find("\r\n");
            if (end != std::string::npos) {
                std::string line = m_received.substr(0, end);
                m_received.erase(0, end + 2);
                return line;
            }
            if (!receive(deadline))
                return std::string();
        }
    }
    // Reads until the console ends the stream; true when it ended orderly.
    bool endOfStream(int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (receive(deadline)) {
        }
        return m_eof;
    }

    // Line n's text: n's last six digits, a space, and x up to the length.
    static std::string line(int n)
    {
        std::string text(kLineBytes - 2, 'x');
        number(text, n);
        return text;
    }
    // Makes a line's text line n's, in place.
    static void number(std::string &text, int n)
    {
        for (int i = 5; i >= 0; --i, n /= 10)
            text[std::size_t(i)] = char('0' + n % 10);
        text[6] = ' ';
    }

private:
    void send(int lines)
    {
        std::string block;
        std::string text = line(0);
        for (int n = 0; n < lines; ++n) {
            number(text, n);
            block += text;
            block += "\r\n";
            if (block.size() >= (64u << 10) || n + 1 == lines) {
                for (std::size_t off = 0; off < block.size();) {
                    const ssize_t w = ::send(m_client.fd, block.data() + off, block.size() - off, MSG_NOSIGNAL);
                    if (w <= 0 && errno == EINTR)
                        continue;
                    if (w <= 0)
                        return;
                    off += std::size_t(w);
                    m_bytes += w;
                }
                block.clear();
            }
        }
        ::shutdown(m_client.fd, SHUT_WR);
        m_finished = true;
    }
    // One wait for bytes; false once the stream ended or time ran out.
    bool receive(const QDeadlineTimer &deadline)
    {
        pollfd p{m_client.fd, POLLIN, 0};
        while (::poll(&p, 1, 10) == 0) {
            QCoreApplication::processEvents();
            if (deadline.hasExpired())
                return false;
        }
        char buf[4096];
        const ssize_t n = ::recv(m_client.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            m_received.append(buf, std::size_t(n));
            return true;
        }
        if (n == 0)
            m_eof = true;
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }

    Client m_client;
    std::thread m_sender;
    std::atomic<long long> m_bytes{0};
    std::atomic<bool> m_finished{false};
    std::string m_received;
    bool m_eof = false;
};

// The entries of a run's standard output that a client's lines made, in
// order, as their numbers; -1 for a line that is not one of the flood's.
std::vector<int> floodNumbers(const QByteArray &out)
{
    // Hundreds of thousands of lines: read in place, nothing allocated a line.
    const QByteArrayView head = "Received from 127.0.0.1: '";
    std::vector<int> numbers;
    std::string expected = Flood::line(0);
    for (qsizetype at = 0; at < out.size();) {
        qsizetype end = out.indexOf('\n', at);
        if (end < 0)
            end = out.size();
        const QByteArrayView line(out.constData() + at, end - at);
        at = end + 1;
        if (!line.startsWith(head) || line.size() < head.size() + 1)
            continue;
        const QByteArrayView text = line.sliced(head.size()).chopped(1);
        const int n = text.first(std::min<qsizetype>(6, text.size())).toInt();
        Flood::number(expected, n);
        numbers.push_back(text == QByteArrayView(expected) ? n : -1);
    }
    return numbers;
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void badInput_data();
    void badInput();
    void helpAndVersion_data();
    void helpAndVersion();
    void portAndAddress_data();
    void portAndAddress();
    void ipv6AndIPv4OnEveryAddress_data();
    void ipv6AndIPv4OnEveryAddress();
    void ipv6LoopbackOnly();
    void stdoutShowsBytesAsTheLogDoes();
    void stdoutInTheEncoding_data();
    void stdoutInTheEncoding();
    void lineLimit_data();
    void lineLimit();
    void terminateEndsInOrder();
    void takenPortEndsTheRun_data();
    void takenPortEndsTheRun();
    void goneReaderOfStandardOutput();
    void quietStart();
    void stalledReaderHoldsOnlyTheClient();
    void terminateWhileStalled();
    void stdinLinesGoToTheServedClient();
    void onceEndsWithTheFirstServedClient();
    void timestampsParseBack_data();
    void timestampsParseBack();

private:
    void useOffscreen();
    // Starts the program; waits until it listens on `port` unless told not
    // to, probing from `probe`.
    bool start(const QStringList &args, unsigned port = 0, const char *probe = "127.0.0.1");
    // Starts the program with its standard output on a pipe of ours that is
    // read only when the test says; waits until it listens on `port`.
    bool startStalled(const QStringList &args, unsigned port);
    // Reads the stalled pipe for at most `ms` milliseconds, into m_out.
    void readStalled(int ms);
    // Waits until the stalled pipe is full and the flood has been held back
    // a while: the console's output waits in its own queue.
    bool waitUntilStalled(Flood &flood);
    bool waitForOutput(const QByteArray &text);
    bool terminate();

    std::optional<QProcess> m_process;
    QByteArray m_out;
    int m_stalled = -1; // the read end of the standard output under test
    QTemporaryDir m_runtimeDir;
    QProcessEnvironment m_extraEnv;
    bool m_runtimeDirSet = true;
};

void TestCommandLine::init()
{
    m_out.clear();
    m_extraEnv.clear();
    m_runtimeDirSet = true;
    m_process.emplace();
}

void TestCommandLine::cleanup()
{
    if (m_stalled >= 0)
        ::close(m_stalled);
    m_stalled = -1;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(kWaitMs);
    }
    m_process.reset();
}

void TestCommandLine::useOffscreen()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (m_runtimeDirSet)
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtimeDir.path());
    else
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.insert(m_extraEnv);
    m_process->setProcessEnvironment(env);
}

bool TestCommandLine::start(const QStringList &args, unsigned port, const char *probe)
{
    useOffscreen();
    connect(&*m_process, &QProcess::readyReadStandardOutput, this, [this] { m_out += m_process->readAllStandardOutput(); });
    m_process->start(QStringLiteral(PELLUM_BINARY), args);
    // A start that fails says why, as a rare one cannot be run again at will.
    const auto failed = [this](const char *what) {
        qWarning("%s; the program is %s, exit code %d; standard output: %s; standard error: %s", what,
                 m_process->state() == QProcess::Running ? "running" : "not running", m_process->exitCode(),
                 m_out.constData(), m_process->readAllStandardError().constData());
        return false;
    };
    if (!m_process->waitForStarted(kWaitMs))
        return failed(qPrintable("not started: " + m_process->errorString()));
    if (port == 0)
        return true;
    QDeadlineTimer deadline(kWaitMs);
    while (!deadline.hasExpired() && m_process->state() == QProcess::Running) {
        if (listening(port, probe)) {
            // The probe was a client too: let its session end before the test's own.
            return waitForOutput("Client disconnecting: " + QByteArray(probe)) || failed("the probe's end not logged");
        }
        QTest::qWait(20);
    }
    return failed("not listening");
}

bool TestCommandLine::startStalled(const QStringList &args, unsigned port)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    m_stalled = fds[0];
    useOffscreen();
    m_process->setChildProcessModifier([fd = fds[1]] { ::dup2(fd, STDOUT_FILENO); });
    m_process->start(QStringLiteral(PELLUM_BINARY), args + QStringList{"--port", QString::number(port)});
    const bool started = m_process->waitForStarted(kWaitMs);
    ::close(fds[1]);
    if (!started)
        return false;
    // Read until it listens, then no more: nothing probes the port, so the
    // first client is the test's own.
    QDeadlineTimer deadline(kWaitMs);
    while (!m_out.contains("Waiting for clients...\n") && !deadline.hasExpired())
        readStalled(20);
    return m_out.contains("Waiting for clients...\n");
}

void TestCommandLine::readStalled(int ms)
{
    QDeadlineTimer deadline(ms);
    char buf[1 << 16];
    do {
        pollfd p{m_stalled, POLLIN, 0};
        if (::poll(&p, 1, 5) > 0) {
            const ssize_t n = ::read(m_stalled, buf, sizeof buf);
            if (n > 0)
                m_out.append(buf, n);
            else
                break;
        }
        QCoreApplication::processEvents();
    } while (!deadline.hasExpired());
}

// The pipe is full once what waits in it stops growing while the flood is
// held back. A write starts a page of its own unless it fits in the last
// one, so a full pipe may hold several pages' worth less than its size.
bool TestCommandLine::waitUntilStalled(Flood &flood)
{
    const auto waiting = [this] {
        int bytes = 0;
        return ::ioctl(m_stalled, FIONREAD, &bytes) == 0 ? bytes : -1;
    };
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        const int size = ::fcntl(m_stalled, F_GETPIPE_SZ);
        const int before = waiting();
        if (size > 0 && before >= size / 2
            && flood.waitUntilHeldBack(500, int(std::max<qint64>(deadline.remainingTime(), 1))) && waiting() == before)
            return true;
        QTest::qWait(20);
    }
    return false;
}

bool TestCommandLine::waitForOutput(const QByteArray &text)
{
    QDeadlineTimer deadline(kWaitMs);
    while (!m_out.contains(text) && !deadline.hasExpired())
        QTest::qWait(10);
    return m_out.contains(text);
}

bool TestCommandLine::terminate()
{
    ::kill(pid_t(m_process->processId()), SIGTERM);
    if (!m_process->waitForFinished(kWaitMs))
        return false;
    m_out += m_process->readAllStandardOutput();
    return m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
}

void TestCommandLine::badInput_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("error");

    const QByteArray port = "pellum: Invalid value '%1' for '--port': expected a whole number from 1 to 65535.\n";
    const QByteArray address = "pellum: Invalid value '%1' for '--address': expected an IPv4 address, four dotted "
                               "decimals from 0 to 255 such as 127.0.0.1, or an IPv6 address such as :: or ::1.\n";
    const QByteArray encoding = "pellum: Invalid value '%1' for '--encoding': expected windows-1252, utf-8 or "
                                "iso-8859-1.\n";
    const QByteArray limit = "pellum: Invalid value '%1' for '--line-limit': expected a whole number from 1 to "
                             "16777216, or none.\n";
    auto badPort = [&](const char *value) { return QByteArray(port).replace("%1", value); };
    auto badAddress = [&](const char *value) { return QByteArray(address).replace("%1", value); };
    auto badEncoding = [&](const char *value) { return QByteArray(encoding).replace("%1", value); };
    auto badLimit = [&](const char *value) { return QByteArray(limit).replace("%1", value); };

    // {port} is a free port: a run that went ahead would listen there.
    QTest::newRow("unknown option") << QStringList{"--bogus", "--port", "{port}"} << QByteArray("pellum: Unknown option 'bogus'.\n");
    QTest::newRow("unknown short option") << QStringList{"-x"} << QByteArray("pellum: Unknown option 'x'.\n");
    QTest::newRow("port without value") << QStringList{"--port"} << QByteArray("pellum: Missing value after '--port'.\n");
    QTest::newRow("port 0") << QStringList{"--port", "0"} << badPort("0");
    QTest::newRow("port 65536") << QStringList{"--port", "65536"} << badPort("65536");
    QTest::newRow("port 65536 after zeros") << QStringList{"--port", "0065536"} << badPort("0065536");
    QTest::newRow("port 99999999999") << QStringList{"--port", "99999999999"} << badPort("99999999999");
    QTest::newRow("port abc") << QStringList{"--port", "abc"} << badPort("abc");
    QTest::newRow("port 5001x") << QStringList{"--port", "5001x"} << badPort("5001x");
    QTest::newRow("port empty") << QStringList{"--port", ""} << badPort("");
    QTest::newRow("port empty after =") << QStringList{"--port="} << badPort("");
    QTest::newRow("port with sign") << QStringList{"--port", "+5001"} << badPort("+5001");
    QTest::newRow("port with blank") << QStringList{"--port", " 5001"} << badPort(" 5001");
    QTest::newRow("port negative") << QStringList{"--port=-1"} << badPort("-1");
    QTest::newRow("port given twice, second bad") << QStringList{"--port", "{port}", "--port", "0"} << badPort("0");
    QTest::newRow("address without value") << QStringList{"--address"} << QByteArray("pellum: Missing value after '--address'.\n");
    QTest::newRow("address of three") << QStringList{"--port", "{port}", "--address", "127.0.1"} << badAddress("127.0.1");
    QTest::newRow("address of five") << QStringList{"--address", "1.2.3.4.5"} << badAddress("1.2.3.4.5");
    QTest::newRow("address 256") << QStringList{"--address", "127.0.0.256"} << badAddress("127.0.0.256");
    QTest::newRow("address leading zero") << QStringList{"--address", "127.0.0.01"} << badAddress("127.0.0.01");
    QTest::newRow("address trailing dot") << QStringList{"--address", "127.0.0.1."} << badAddress("127.0.0.1.");
    QTest::newRow("address host name") << QStringList{"--address", "localhost"} << badAddress("localhost");
    QTest::newRow("address IPv6 of two ::") << QStringList{"--port", "{port}", "--address", "1::2::3"} << badAddress("1::2::3");
    QTest::newRow("address IPv6 in brackets") << QStringList{"--address", "[::1]"} << badAddress("[::1]");
    QTest::newRow("address IPv6, empty scope") << QStringList{"--address", "fe80::1%"} << badAddress("fe80::1%");
    QTest::newRow("address IPv6 with a port") << QStringList{"--address", "::1/5001"} << badAddress("::1/5001");
    QTest::newRow("address empty") << QStringList{"--address="} << badAddress("");
    QTest::newRow("encoding without value") << QStringList{"--encoding"} << QByteArray("pellum: Missing value after '--encoding'.\n");
    QTest::newRow("encoding utf8") << QStringList{"--port", "{port}", "--encoding", "utf8"} << badEncoding("utf8");
    QTest::newRow("encoding latin1") << QStringList{"--encoding", "latin1"} << badEncoding("latin1");
    QTest::newRow("encoding empty") << QStringList{"--encoding="} << badEncoding("");
    QTest::newRow("line limit 0") << QStringList{"--port", "{port}", "--line-limit", "0"} << badLimit("0");
    QTest::newRow("line limit past 16777216") << QStringList{"--line-limit", "16777217"} << badLimit("16777217");
    QTest::newRow("line limit negative") << QStringList{"--line-limit=-1"} << badLimit("-1");
    QTest::newRow("line limit NONE") << QStringList{"--line-limit", "NONE"} << badLimit("NONE");
    QTest::newRow("line limit 8k") << QStringList{"--line-limit", "8k"} << badLimit("8k");
    QTest::newRow("value for a flag") << QStringList{"--stdout=yes"} << QByteArray("pellum: Unexpected value after '--stdout'.\n");
    QTest::newRow("argument") << QStringList{"--stdout", "5001"} << QByteArray("pellum: Unexpected argument '5001'.\n");
    QTest::newRow("timestamps without stdout") << QStringList{"{without --stdout}", "--timestamps", "--port", "{port}"}
                                               << QByteArray("pellum: '--timestamps' goes with '--stdout': it stamps the lines written there.\n");
    QTest::newRow("value for --once") << QStringList{"--once=1"} << QByteArray("pellum: Unexpected value after '--once'.\n");
}

void TestCommandLine::badInput()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, error);
    const unsigned port = freePort();
    args.replaceInStrings(QStringLiteral("{port}"), QString::number(port));
    // Rows run with --stdout unless they begin with {without --stdout}.
    if (!args.isEmpty() && args.first() == QLatin1String("{without --stdout}"))
        args.removeFirst();
    else
        args.prepend(QStringLiteral("--stdout"));

    // No display at all: a run that made its application object would fail
    // on that instead of on its arguments.
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    m_process->setProcessEnvironment(env);
    m_process->start(QStringLiteral(PELLUM_BINARY), args);
    QVERIFY(m_process->waitForFinished(kWaitMs));
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), 2);
    QCOMPARE(m_process->readAllStandardError(), error + kHint);
    QCOMPARE(m_process->readAllStandardOutput(), QByteArray());
    QVERIFY(!listening(port));
}

void TestCommandLine::helpAndVersion_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QByteArray>("begins");

    QTest::newRow("--help") << "--help" << QByteArray("Usage: pellum [options]\n");
    QTest::newRow("-h") << "-h" << QByteArray("Usage: pellum [options]\n");
    QTest::newRow("--version") << "--version" << QByteArray("pellum " PELLUM_VERSION "\n");
    QTest::newRow("-v") << "-v" << QByteArray("pellum " PELLUM_VERSION "\n");
    // Help wins over what else is wrong, as it does in Qt's own handling.
    QTest::newRow("--help with a bad port") << "--help --port 0" << QByteArray("Usage: pellum [options]\n");
}

void TestCommandLine::helpAndVersion()
{
    QFETCH(QString, option);
    QFETCH(QByteArray, begins);
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    m_process->setProcessEnvironment(env);
    m_process->start(QStringLiteral(PELLUM_BINARY), option.split(u' '));
    QVERIFY(m_process->waitForFinished(kWaitMs));
    QCOMPARE(m_process->exitCode(), 0);
    QCOMPARE(m_process->readAllStandardError(), QByteArray());
    const QByteArray out = m_process->readAllStandardOutput();
    QVERIFY2(out.startsWith(begins), out.constData());
    if (begins.startsWith("Usage")) {
        for (const char *line : {"  -h, --help ", "  -v, --version ", "  --port <N> ", "  --address <A> ", "  --stdout ",
                                 "  --encoding <NAME> ", "  --line-limit <N> ", "  --stdin ", "  --once ",
                                 "  --timestamps "})
            QVERIFY2(out.contains(line), line);
        QVERIFY(!out.contains("help-all"));
    } else {
        QCOMPARE(out, begins);
    }
}

void TestCommandLine::portAndAddress_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("otherAddressServed");

    QTest::newRow("every address") << QStringList{} << true;
    QTest::newRow("0.0.0.0") << QStringList{"--address", "0.0.0.0"} << true;
    QTest::newRow("127.0.0.1 only") << QStringList{"--address", "127.0.0.1"} << false;
    QTest::newRow("127.0.0.1 only, given as --address=") << QStringList{"--address=127.0.0.1"} << false;
}

void TestCommandLine::portAndAddress()
{
    QFETCH(QStringList, args);
    QFETCH(bool, otherAddressServed);
    const unsigned port = freePort();
    // A leading zero is still the port's number.
    QVERIFY(start(args + QStringList{"--stdout", "--port", "0" + QString::number(port)}, port));
    QVERIFY(m_out.startsWith(QStringLiteral("Start listening on port %1.\nWaiting for clients...\n").arg(port).toUtf8()));

    {
        Client local("127.0.0.1", port);
        QCOMPARE(local.error, 0);
        QVERIFY(waitForOutput(QStringLiteral("Client connected. Remote: 127.0.0.1/%1 Local: 127.0.0.1/%2\n")
                                  .arg(local.localPort())
                                  .arg(port)
                                  .toUtf8()));
    }
    QVERIFY(waitForOutput("Client disconnecting: 127.0.0.1   Duration: "));
    m_out.clear();
    QTest::qWait(100); // the window handles the disconnect before the next client

    Client other("127.0.0.2", port);
    if (otherAddressServed) {
        QCOMPARE(other.error, 0);
        QVERIFY(waitForOutput(QStringLiteral("Client connected. Remote: 127.0.0.2/%1 Local: 127.0.0.2/%2\n")
                                  .arg(other.localPort())
                                  .arg(port)
                                  .toUtf8()));
    } else {
        QCOMPARE(other.error, ECONNREFUSED);
    }
    QVERIFY(terminate());
}

void TestCommandLine::ipv6AndIPv4OnEveryAddress_data()
{
    QTest::addColumn<QByteArray>("served");
    QTest::addColumn<QByteArray>("busy");
    QTest::newRow("IPv6 served, IPv4 busy") << QByteArray("::1") << QByteArray("127.0.0.1");
    QTest::newRow("IPv4 served, IPv6 busy") << QByteArray("127.0.0.1") << QByteArray("::1");
}

// One socket for both families: each client as its own family writes it,
// IPv4 never as ::ffff:127.0.0.1, and one client at a time across both.
void TestCommandLine::ipv6AndIPv4OnEveryAddress()
{
    QFETCH(QByteArray, served);
    QFETCH(QByteArray, busy);
    const unsigned port = freePort();
    QVERIFY(start({"--address", "::", "--port", QString::number(port), "--stdout"}, port, served.constData()));
    m_out.clear();

    Client first(served.constData(), port);
    QCOMPARE(first.error, 0);
    const QByteArray connected = "Client connected. Remote: %1/%2 Local: %1/%3\n";
    const auto connectedLine = [&](const QByteArray &address, const Client &c) {
        return QByteArray(connected).replace("%1", address).replace("%2", QByteArray::number(c.localPort()))
            .replace("%3", QByteArray::number(port));
    };
    QVERIFY(waitForOutput(connectedLine(served, first)));
    {
        Client second(busy.constData(), port);
        QCOMPARE(second.error, 0);
        QCOMPARE(QByteArray::fromStdString(second.readToEnd()), QByteArray("Sorry, too many clients\r\n"));
        QVERIFY(waitForOutput("Client disconnecting: " + busy + "   Duration: "));
        QVERIFY(first.send("still here\r\n"));
        QVERIFY(waitForOutput("Received from " + served + ": 'still here'\n"));
        const QRegularExpression log(QRegularExpression::escape(QString::fromLatin1(connectedLine(served, first) + connectedLine(busy, second)))
                                     + "Client disconnecting: " + QRegularExpression::escape(QString::fromLatin1(busy))
                                     + "   Duration: 00:00:0[01]\n" + QRegularExpression::escape(QString::fromLatin1("Received from " + served + ": 'still here'\n"))
                                     + "$");
        QVERIFY2(log.match(QString::fromLatin1(m_out)).hasMatch(), m_out.constData());
    }
    QVERIFY(terminate());
}

void TestCommandLine::ipv6LoopbackOnly()
{
    const unsigned port = freePort();
    QVERIFY(start({"--address", "::1", "--port", QString::number(port), "--stdout"}, port, "::1"));
    m_out.clear();
    QCOMPARE(Client("127.0.0.1", port).error, ECONNREFUSED);
    Client six("::1", port);
    QCOMPARE(six.error, 0);
    QVERIFY(waitForOutput(QStringLiteral("Client connected. Remote: ::1/%1 Local: ::1/%2\n").arg(six.localPort()).arg(port).toLatin1()));
    QVERIFY(terminate());
}

void TestCommandLine::stdoutShowsBytesAsTheLogDoes()
{
    const unsigned port = freePort();
    QVERIFY(start({"--port", QString::number(port), "--stdout"}, port));
    m_out.clear();
    Peer peer;
    QVERIFY(peer.connectTo(port));
    QVERIFY(waitForOutput("Client connected."));
    m_out.clear();

    // Control bytes, a terminal's title sequence among them, and every byte
    // above 127 of a kind: assigned, unassigned (0x81 0x8D 0x8F 0x90 0x9D),
    // Latin-1. A lone CR or LF stays in the line.
    static constexpr char kBytes[] = "A\0B\x01\x07\x1b]0;owned\x07\x1b[31mred\x7f\rC\nD\r\n"
                                     "\x80\x85\x81\x8d\x8f\x90\x9d\x9f\xa0\xe9\xff\r\n";
    QVERIFY(peer.send(std::string_view(kBytes, sizeof kBytes - 1)));
    const QByteArray expected = "Received from 127.0.0.1: 'A\u2400B\u2401\u2407\u241b]0;owned\u2407\u241b[31mred\u2421\u240dC\u240aD'\n"
                                "Received from 127.0.0.1: '\u20ac\u2026\ufffd\ufffd\ufffd\ufffd\ufffd\u0178\u00a0\u00e9\u00ff'\n";
    QVERIFY(waitForOutput(expected));
    QCOMPARE(m_out, expected);
    QVERIFY(terminate());
}

void TestCommandLine::stdoutInTheEncoding_data()
{
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("written");
    // Invalid UTF-8 and C1 controls as U+FFFD; control bytes as pictures.
    QTest::newRow("utf-8") << "utf-8" << QByteArray("h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80 caf\xe9 \xc2\x9d\x1b[0m")
                           << QByteArray("h\u00e9llo \u2713 \U0001f600 caf\ufffd \ufffd\u241b[0m");
    QTest::newRow("UTF-8, any case") << "UTF-8" << QByteArray("\xe2\x9c\x93\xe2\x9c") << QByteArray("\u2713\ufffd\ufffd");
    QTest::newRow("iso-8859-1") << "iso-8859-1" << QByteArray("\x80\x9d\xa4\xe9") << QByteArray("\ufffd\ufffd\u00a4\u00e9");
    QTest::newRow("windows-1252") << "Windows-1252" << QByteArray("\x80\x9d\xe9") << QByteArray("\u20ac\ufffd\u00e9");
}

void TestCommandLine::stdoutInTheEncoding()
{
    QFETCH(QString, encoding);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, written);
    const unsigned port = freePort();
    QVERIFY(start({"--port", QString::number(port), "--stdout", "--encoding", encoding}, port));
    m_out.clear();
    Peer peer;
    QVERIFY(peer.connectTo(port));
    QVERIFY(waitForOutput("Client connected."));
    m_out.clear();
    QVERIFY(peer.send(sent.toStdString() + "\r\n"));
    const QByteArray expected = "Received from 127.0.0.1: '" + written + "'\n";
    QVERIFY(waitForOutput(expected));
    QCOMPARE(m_out, expected);
    QVERIFY(terminate());
}

void TestCommandLine::lineLimit_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("length");   // of the line's text
    QTest::addColumn<int>("piece");    // bytes per write
    QTest::addColumn<int>("gapMs");    // between writes
    QTest::addColumn<bool>("complete"); // CR LF follows the last piece
    QTest::addColumn<bool>("closed");

    const QStringList none{"--line-limit", "none"}, limit200{"--line-limit", "200"};
    QTest::newRow("none: 100,000 bytes in 1,000-byte pieces 5 ms apart") << none << 100000 << 1000 << 5 << true << false;
    // Memory still bounds an unfinished line.
    QTest::newRow("none: 64 MiB and one byte unfinished close") << none << (64 << 20) + 1 << (1 << 20) << 0 << false << true;
    QTest::newRow("200: 150 bytes in two pieces 0.2 s apart") << limit200 << 150 << 100 << 200 << true << false;
    QTest::newRow("200: 200 unfinished bytes wait") << limit200 << 200 << 200 << 0 << false << false;
    QTest::newRow("200: 201 unfinished bytes close") << limit200 << 201 << 201 << 0 << false << true;
    QTest::newRow("default: 150 bytes in two pieces 0.2 s apart close") << QStringList{} << 150 << 100 << 200 << true << true;
    QTest::newRow("default: 80 unfinished bytes wait") << QStringList{} << 80 << 80 << 0 << false << false;
    QTest::newRow("default: 81 unfinished bytes close") << QStringList{} << 81 << 81 << 0 << false << true;
}

// The limit is judged after each read: a line that arrives in parts is cut
// when a part leaves more than the limit waiting, and never with "none".
void TestCommandLine::lineLimit()
{
    QFETCH(QStringList, args);
    QFETCH(int, length);
    QFETCH(int, piece);
    QFETCH(int, gapMs);
    QFETCH(bool, complete);
    QFETCH(bool, closed);
    const unsigned port = freePort();
    QVERIFY(start(args + QStringList{"--port", QString::number(port), "--stdout"}, port));
    m_out.clear();
    Peer peer;
    QVERIFY(peer.connectTo(port));
    QVERIFY(waitForOutput("Client connected."));
    m_out.clear();

    // The alphabet over and over, doubled up to the length (up to 64 MiB).
    std::string line = "abcdefghijklmnopqrstuvwxyz";
    while (line.size() < std::size_t(length))
        line += line;
    line.resize(std::size_t(length));
    for (int at = 0; at < length; at += piece) {
        if (at > 0)
            QTest::qWait(gapMs);
        std::string part = line.substr(std::size_t(at), std::size_t(piece));
        if (complete && at + piece >= length)
            part += "\r\n";
        // Once the line is cut the connection is gone: later parts may fail.
        const bool sent = peer.send(part);
        if (!closed)
            QVERIFY(sent);
    }
    const QByteArray logged = "Received from 127.0.0.1: '" + QByteArray::fromStdString(line) + "'\n";
    if (closed) {
        const QByteArray cut = "Line limit exceeded from 127.0.0.1. Closing.\nClient disconnecting: 127.0.0.1   ";
        QVERIFY(waitForOutput(cut));
        QVERIFY(m_out.startsWith(cut));
        QVERIFY(peer.waitForEnd());
    } else {
        if (!complete) {
            QTest::qWait(300); // nothing happens to what waits
            QCOMPARE(m_out, QByteArray());
            QVERIFY(peer.send("\r\n"));
        }
        QVERIFY(peer.send("next\r\n"));
        QVERIFY(waitForOutput("Received from 127.0.0.1: 'next'\n"));
        QCOMPARE(m_out, logged + "Received from 127.0.0.1: 'next'\n");
        QVERIFY(!peer.ended());
    }
    QVERIFY(terminate());
}

void TestCommandLine::terminateEndsInOrder()
{
    const unsigned port = freePort();
    QVERIFY(start({"--port", QString::number(port), "--stdout"}, port));
    Peer peer;
    QVERIFY(peer.connectTo(port));
    QVERIFY(waitForOutput("Client connected."));
    QVERIFY(peer.send("half a line"));
    QTest::qWait(100);
    m_out.clear();

    QVERIFY(terminate());
    // The client gets an orderly end of stream and no reset; nothing more is
    // logged, the unfinished line included, as when the window is closed.
    QVERIFY(peer.waitForEnd());
    QVERIFY(peer.sawEndOfStream());
    QVERIFY(!peer.resetFollowed());
    QCOMPARE(m_out, QByteArray());
    QVERIFY(!listening(port));
}

void TestCommandLine::takenPortEndsTheRun_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("offscreen") << QStringList{};
    QTest::newRow("offscreen, --stdout") << QStringList{"--stdout"};
    QTest::newRow("offscreen, --once") << QStringList{"--once"};
}

// No one sees the error box here: the run ends with status 1 and a line that
// says what failed.
void TestCommandLine::takenPortEndsTheRun()
{
    QFETCH(QStringList, args);
    // Another program holds the port.
    const unsigned port = freePort();
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    QVERIFY(::bind(other, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
    QVERIFY(::listen(other, 1) == 0);

    QVERIFY(start(args + QStringList{"--port", QString::number(port)}));
    QVERIFY(m_process->waitForFinished(kWaitMs));
    ::close(other);
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), 1);
    QCOMPARE(m_process->readAllStandardError(),
             QStringLiteral("pellum: cannot listen on 0.0.0.0 port %1: Address already in use (error 10048 in Bind)\n")
                 .arg(port)
                 .toUtf8());
    m_out += m_process->readAllStandardOutput();
    QCOMPARE(m_out, QByteArray());
}

void TestCommandLine::goneReaderOfStandardOutput()
{
    const unsigned port = freePort();
    // A pipe whose reader has left: every write fails with EPIPE.
    int fds[2];
    QVERIFY(::pipe(fds) == 0);
    ::close(fds[0]);
    useOffscreen();
    m_process->setChildProcessModifier([fd = fds[1]] { ::dup2(fd, STDOUT_FILENO); });
    m_process->start(QStringLiteral(PELLUM_BINARY), {"--port", QString::number(port), "--stdout"});
    QVERIFY(m_process->waitForStarted(kWaitMs));
    ::close(fds[1]);

    QDeadlineTimer deadline(kWaitMs);
    while (!listening(port) && !deadline.hasExpired())
        QTest::qWait(20);
    QVERIFY(listening(port));
    Peer peer;
    QVERIFY(peer.connectTo(port));
    QVERIFY(peer.send("still served\r\n"));
    QTest::qWait(200);
    QCOMPARE(m_process->state(), QProcess::Running);
    QCOMPARE(ownLines(m_process->readAllStandardError()),
             QByteArray("pellum: cannot write the log to standard output (Broken pipe); it goes on in the window only\n"));
    QVERIFY(terminate());
}

void TestCommandLine::quietStart()
{
    // As a script on a bare system runs it: no runtime directory.
    m_runtimeDirSet = false;
    QVERIFY(start({"--port", QString::number(freePort()), "--stdout"}));
    QVERIFY(waitForOutput("Waiting for clients...\n"));
    QVERIFY(terminate());
    QCOMPARE(m_process->readAllStandardError(), QByteArray());
}

// Standard output that nobody reads: the console stops reading its client,
// and only that; once the output is read, every entry comes out once.
void TestCommandLine::stalledReaderHoldsOnlyTheClient()
{
    // Some 52 MB of log, three times what the console lets wait.
    constexpr int kLines = 600000;
    const unsigned port = freePort();
    QVERIFY(startStalled({"--stdout", "--stdin"}, port));
    const long long before = residentKiB(m_process->processId());
    m_out.reserve(qsizetype(kLines) * 100); // read at once, without growing on the way

    Flood flood(port, kLines);
    QVERIFY(flood.connected());
    QVERIFY(waitUntilStalled(flood));
    QVERIFY2(flood.linesTaken() < kLines, "the console read on while its output waited");
    const long long grown = residentKiB(m_process->processId()) - before;
#if defined(PELLUM_SANITIZED)
    // The sanitizers' quarantine keeps freed memory: no measure there.
    qInfo("resident memory grew by %lld KiB (not judged with the sanitizers)", grown);
#else
    QVERIFY2(grown < 32 * 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(grown)));
#endif

    // The window goes on: its standard input reaches the client, and a
    // second client is turned away at once.
    m_process->write("from the script\n");
    QCOMPARE(flood.readLine(kWaitMs), std::string("from the script"));
    Peer busy;
    QVERIFY(busy.connectTo(port));
    QCOMPARE(busy.read(25), std::string("Sorry, too many clients\r\n"));
    QVERIFY(busy.waitForEnd());

    // The reader catches up: the client is read again to its end.
    QDeadlineTimer deadline(60000);
    // Counted in what each read adds, not in the whole output again.
    const QByteArrayView disconnected = "Client disconnecting: 127.0.0.1";
    qsizetype counted = 0, searched = 0;
    while (counted < 2 && !deadline.hasExpired()) {
        readStalled(50);
        for (qsizetype at; (at = m_out.indexOf(disconnected, searched)) >= 0; searched = at + 1)
            ++counted;
        searched = std::max({searched, m_out.size() - disconnected.size() + 1, qsizetype(0)});
    }
    QVERIFY(flood.finished());
    const std::vector<int> numbers = floodNumbers(m_out);
    QCOMPARE(int(numbers.size()), kLines);
    for (int n = 0; n < kLines; ++n)
        if (numbers[std::size_t(n)] != n)
            QFAIL(qPrintable(QStringLiteral("entry %1 shows line %2").arg(n).arg(numbers[std::size_t(n)])));
    QVERIFY(m_out.endsWith("\n"));
    QVERIFY(terminate());
}

void TestCommandLine::terminateWhileStalled()
{
    const unsigned port = freePort();
    QVERIFY(startStalled({"--stdout"}, port));
    Flood flood(port, 600000);
    QVERIFY(flood.connected());
    QVERIFY(waitUntilStalled(flood));

    // It writes what the pipe takes for a second, counts what it could not,
    // and ends as closing the window does.
    ::kill(pid_t(m_process->processId()), SIGTERM);
    QVERIFY(m_process->waitForFinished(kWaitMs));
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), 0);
    const QString err = QString::fromUtf8(m_process->readAllStandardError());
    const QRegularExpression counted(QStringLiteral("^pellum: ([0-9]+) log entries were not written to standard output\n$"));
    const QRegularExpressionMatch match = counted.match(err);
    QVERIFY2(match.hasMatch(), qPrintable(err));
    QVERIFY(match.captured(1).toLongLong() > 0);
    QVERIFY(flood.endOfStream(kWaitMs));
}

void TestCommandLine::stdinLinesGoToTheServedClient()
{
    const unsigned port = freePort();
    QVERIFY(start({"--port", QString::number(port), "--stdout", "--stdin"}));
    QVERIFY(waitForOutput("Waiting for clients...\n"));

    // No client yet: the lines wait.
    m_process->write("first\r\nsecond\nunfin");
    QTest::qWait(200);
    Peer one;
    QVERIFY(one.connectTo(port));
    // One CR before the LF is dropped; CR LF is sent after each line.
    QCOMPARE(one.read(15), std::string("first\r\nsecond\r\n"));
    // An unfinished line is never sent, nor split between two clients.
    QCOMPARE(one.readSome(64, 200), std::string());
    one.closeNow();
    QVERIFY(waitForOutput("Client disconnecting: 127.0.0.1"));

    m_process->write("ished\n\x1b\x80\xff raw \r\r\n");
    QTest::qWait(200);
    Peer two;
    QVERIFY(two.connectTo(port));
    const std::string raw = "unfinished\r\n\x1b\x80\xff raw \r\r\n";
    QCOMPARE(two.read(raw.size()), raw);
    // A client turned away gets the busy line only.
    m_out.clear();
    Peer busy;
    QVERIFY(busy.connectTo(port));
    QVERIFY(waitForOutput("Client connected."));
    m_process->write("for two\n");
    QCOMPARE(busy.readToEnd(), std::string("Sorry, too many clients\r\n"));
    QCOMPARE(two.read(9), std::string("for two\r\n"));

    // The end of input sends nothing more and ends nothing.
    m_process->write("tail");
    m_process->closeWriteChannel();
    QCOMPARE(two.readSome(64, 300), std::string());
    QCOMPARE(m_process->state(), QProcess::Running);
    QVERIFY(!two.ended());
    QVERIFY(terminate());
}

void TestCommandLine::onceEndsWithTheFirstServedClient()
{
    const unsigned port = freePort();
    QVERIFY(start({"--port", QString::number(port), "--stdout", "--once"}));
    QVERIFY(waitForOutput("Waiting for clients...\n"));
    Peer served;
    QVERIFY(served.connectTo(port));
    QVERIFY(waitForOutput("Client connected."));

    // A client turned away does not count.
    {
        Peer busy;
        QVERIFY(busy.connectTo(port));
        QCOMPARE(busy.readToEnd(), std::string("Sorry, too many clients\r\n"));
    }
    QVERIFY(waitForOutput("Client disconnecting: 127.0.0.1"));
    QTest::qWait(200);
    QCOMPARE(m_process->state(), QProcess::Running);

    served.closeNow();
    QVERIFY(m_process->waitForFinished(kWaitMs));
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), 0);
    m_out += m_process->readAllStandardOutput();
    // Its disconnection is the last entry, written out before the end.
    const QList<QByteArray> lines = m_out.trimmed().split('\n');
    QCOMPARE(m_out.count("Client disconnecting: 127.0.0.1"), 2);
    QVERIFY2(lines.last().startsWith("Client disconnecting: 127.0.0.1   Duration: "), lines.last().constData());
    QCOMPARE(m_process->readAllStandardError(), QByteArray());
}

void TestCommandLine::timestampsParseBack_data()
{
    // POSIX zone rules, so that no zone database is needed.
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QString>("offset");
    QTest::newRow("UTC") << "UTC0" << "+00:00";
    QTest::newRow("east, half hours") << "IST-5:30" << "+05:30";
    QTest::newRow("west, half hours") << "NST3:30" << "-03:30";
}

void TestCommandLine::timestampsParseBack()
{
    QFETCH(QString, zone);
    QFETCH(QString, offset);
    m_extraEnv.insert(QStringLiteral("TZ"), zone);
    const unsigned port = freePort();
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    QVERIFY(start({"--port", QString::number(port), "--stdout", "--timestamps"}));
    QVERIFY(waitForOutput("Waiting for clients...\n"));
    Peer peer;
    QVERIFY(peer.connectTo(port));
    QVERIFY(peer.send("hello\r\n"));
    QVERIFY(waitForOutput("Received from 127.0.0.1: 'hello'\n"));
    const QDateTime after = QDateTime::currentDateTimeUtc().addMSecs(1);
    QVERIFY(terminate());

    const QRegularExpression stamped(
        QStringLiteral("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d([+-]\\d\\d:\\d\\d)) (.*)$"));
    QStringList texts;
    QDateTime previous = before;
    for (const QByteArray &line : m_out.trimmed().split('\n')) {
        const QRegularExpressionMatch m = stamped.match(QString::fromUtf8(line));
        QVERIFY2(m.hasMatch(), line.constData());
        QCOMPARE(m.captured(2), offset);
        const QDateTime when = QDateTime::fromString(m.captured(1), Qt::ISODateWithMs);
        QVERIFY(when.isValid());
        QVERIFY2(when >= previous && when <= after, line.constData());
        previous = when;
        texts << m.captured(3);
    }
    QCOMPARE(texts.size(), 4);
    QCOMPARE(texts[0], QStringLiteral("Start listening on port %1.").arg(port));
    QCOMPARE(texts[1], QStringLiteral("Waiting for clients..."));
    QVERIFY(texts[2].startsWith(QStringLiteral("Client connected. Remote: 127.0.0.1/")));
    QCOMPARE(texts[3], QStringLiteral("Received from 127.0.0.1: 'hello'"));
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_cli.moc"
