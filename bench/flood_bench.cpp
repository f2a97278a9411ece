// The flood, end to end: a loopback client sends lines as fast as the
// receiver takes them, in turn into the console's visible window and into
// `socat TCP-LISTEN:<port>,reuseaddr,fork -` running in a detached tmux, the
// pairs of rounds alternating so that a busy spell of the machine weighs on
// both. During the console's rounds the window is pinged (_NET_WM_PING,
// which its event loop answers), the X server is asked for the input focus,
// and a letter and Enter are typed into the editor, timed until the line
// reaches the client. Then a fresh console's memory after 100,000 and after
// 5,000,000 flooded lines.
//
// A console round ends when the console closes the connection, which it does
// once it has logged every line. A reference round ends when socat has read
// every byte; the few kilobytes still in the terminal's pipe at that moment
// count in its favour.
//
//   flood_bench [--console PATH] [--lines N] [--rounds R] [--short-rounds R]
//               [--memory-lines N] [--no-memory] [--perf FILE] [--encoding NAME]
// --encoding is passed on to the console (the lines themselves are ASCII).
//
// Needs an X display (Xvfb will do) and port 5001 free; run it pinned, as
// `taskset -c 0-3 flood_bench`: the programs it starts inherit the cores.

#include "floodclient.h"
#include "floodprocs.h"
#include "floodx.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using flood::connectTo;
using flood::grouped;
using flood::kBlockLines;
using flood::lineBlock;
using flood::median;
using flood::sendFlood;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kConsolePort = 5001;

struct Options
{
    std::string console = PELLUM_CONSOLE_PATH;
    long long lines = 500000;
    int rounds = 5;
    // Rounds for each of the 10-byte and 79-byte sizes; 0 leaves those sizes out.
    int shortRounds = 3;
    // The total a fresh console has taken at its second memory reading, so by default 4,900,000
    // lines follow the first 100,000.
    long long memoryLines = 5000000;
    bool memory = true;
    int referencePort = 5101;
    std::string perf;
    std::string encoding; // the console's --encoding, when given
};

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}


// Takes the nearest rank: the product is rounded up to a rank from 1 to the size. For p = 0.99,
// ten values give 9.9, so rank 10, the largest; 200 values give rank 198. An empty list gives 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    std::size_t at = std::size_t(double(v.size()) * p + 0.999999);
    return v[std::min(v.size(), std::max<std::size_t>(at, 1)) - 1];
}





// Lines the console sends back (what the probes typed), with when they came.
class Replies
{
public:
    void arrived(const std::string &line)
    {
        // The arrival is stamped here, on the receiving thread, so the time the waiting prober
        // needs to wake up is not part of the latency.
        std::lock_guard lock(m_mutex);
        m_lines.push_back({line, Clock::now()});
        m_changed.notify_all();
    }
    // The arrival of `line`, waiting at most `timeout`.
    std::optional<Clock::time_point> waitFor(const std::string &line, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        std::optional<Clock::time_point> at;
        // The predicate is tried before the first sleep, so a line that came in ahead of the call
        // is found too. The match is erased, because the same letter is typed again 26 probes
        // later and must not find the old arrival. On a timeout the result stays empty.
        m_changed.wait_for(lock, timeout, [&] {
            for (auto it = m_lines.begin(); it != m_lines.end(); ++it)
                if (it->first == line) {
                    at = it->second;
                    m_lines.erase(it);
                    return true;
                }
            return false;
        });
        return at;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, Clock::time_point>> m_lines;
};

// Filled by two threads without a lock, which works because they touch different members: pingLoop
// writes ping, focus and pingsLost, typeLoop writes key and keysLost. Read it only after both are
// joined. One object gathers the probes of all the 60-byte rounds.
struct Latencies
{
    std::vector<double> ping, focus, key;
    int pingsLost = 0, keysLost = 0;
};

// A round that could not connect or did not finish keeps its zeros and ok = false.
struct Round
{
    double linesPerSecond = 0;
    double cpuMicrosPerLine = 0;
    bool ok = false;
};

// Owns one console process from start() to stop() or destruction. flood() needs a successful
// start() first, since it reads the CPU time of m_pid and its probes ping m_window.
class Console
{
public:
    explicit Console(const std::string &path, const std::string &encoding = std::string())
        : m_path(path), m_encoding(encoding)
    {
    }
    ~Console() { stop(); }

    // Succeeds once the port is listened on and the process has a window, tried for up to 15
    // seconds. After a failure by timeout m_pid still names the process, so that stop() can end
    // it.
    bool start(const std::string &log)
    {
        std::vector<std::string> argv{m_path};
        if (!m_encoding.empty())
            argv.insert(argv.end(), {"--encoding", m_encoding});
        m_pid = flood::spawn(argv, log);
        const Clock::time_point t = Clock::now();
        while (m_pid > 0 && secondsSince(t) < 15) {
            // The window is looked for only once the port is open, so a window found here means
            // that both conditions hold.
            if (!m_window && flood::isListening(kConsolePort))
                m_window = m_x.findWindow(m_pid);
            if (m_window) {
                m_x.focus(m_window);
                std::this_thread::sleep_for(200ms); // the first paint and the focus settle
                return true;
            }
            // A console that has already exited ends the wait at once instead of after 15 seconds.
            // waitpid has then reaped it, so the pid is dropped and cannot be used for another
            // process later.
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        std::fprintf(stderr, "the console did not start listening with a visible window\n");
        return false;
    }
    void stop()
    {
        flood::stop(m_pid);
        m_pid = -1;
    }
    pid_t pid() const { return m_pid; }
    xcb_window_t window() const { return m_window; }

    // One flood; probes the window meanwhile when `probes` is given.
    Round flood(const std::string &block, int lineBytes, long long lines, Latencies *probes)
    {
        Round r;
        const int fd = connectTo(kConsolePort);
        if (fd < 0)
            return r;
        // Both baselines are read after the connection stands and before the sender starts, so
        // connecting is in neither figure.
        const double cpu0 = flood::cpuSeconds(m_pid);
        const Clock::time_point t0 = Clock::now();
        // Sending has a thread of its own because this one must read the replies and see the close
        // meanwhile. The block is passed by reference, so it has to live until the join below.
        std::thread sender(sendFlood, fd, std::cref(block), lineBytes, lines);
        std::atomic<bool> done{false};
        Replies replies;
        std::vector<std::thread> probers;
        if (probes) {
            probers.emplace_back([&] { pingLoop(done, *probes); });
            probers.emplace_back([&] { typeLoop(done, replies, *probes); });
        }
        // The console closes the connection once it has logged every line.
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            pending.append(buf, std::size_t(n));
            // A read may hold several lines or part of one, so the rest stays in pending: "a" CR
            // followed by LF "b" CR LF yields a and then b.
            for (std::size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
                replies.arrived(pending.substr(0, end));
                pending.erase(0, end + 2);
            }
        }
        // Taken before the joins, because a prober may still sit in a wait of up to a second,
        // which would lower the rate.
        const double seconds = secondsSince(t0);
        done = true;
        // The probers hold references to done and replies, which are locals here, so they must end
        // before this call returns.
        for (std::thread &t : probers)
            t.join();
        sender.join();
        ::close(fd);
        r.linesPerSecond = double(lines) / seconds;
        // CPU seconds spread over the lines: 1.5 s for 500,000 lines is 3 microseconds a line.
        r.cpuMicrosPerLine = (flood::cpuSeconds(m_pid) - cpu0) * 1e6 / double(lines);
        r.ok = true;
        // The disconnection is logged and the idle look set before the next round.
        std::this_thread::sleep_for(100ms);
        return r;
    }

private:
    void pingLoop(std::atomic<bool> &done, Latencies &out)
    {
        // Each prober opens an XProbe of its own, so that neither shares one with the other thread
        // or with m_x.
        flood::XProbe x;
        while (!done) {
            // A negative result is an unanswered ping. It is counted apart and kept out of the
            // latencies, so the percentiles cover answered pings only.
            const double ms = x.ping(m_window, 1000);
            if (ms < 0)
                ++out.pingsLost;
            else
                out.ping.push_back(ms);
            out.focus.push_back(x.focusRoundTrip());
            std::this_thread::sleep_for(2ms);
        }
    }
    void typeLoop(std::atomic<bool> &done, Replies &replies, Latencies &out)
    {
        flood::XProbe x;
        // The connected look gives the editor the focus; let it come first.
        std::this_thread::sleep_for(30ms);
        // The letters run from a to z and start over, and one is typed only after the last was
        // answered or given up. Neighbouring probes thus never wait for the same line.
        for (int i = 0; !done; ++i) {
            const char letter = char('a' + i % 26);
            // Stamped before the keys are sent, so the latency covers the whole way: X server,
            // editor, console and socket.
            const Clock::time_point typed = Clock::now();
            if (!x.typeLetterAndEnter(letter))
                return;
            const auto at = replies.waitFor(std::string(1, letter), 1000ms);
            if (!at) {
                // A wait that runs out after the round has ended is not a lost key, since no reply
                // can be read any more.
                if (!done)
                    ++out.keysLost;
                continue;
            }
            out.key.push_back(std::chrono::duration<double, std::milli>(*at - typed).count());
            std::this_thread::sleep_for(10ms);
        }
    }

    std::string m_path;
    std::string m_encoding;
    pid_t m_pid = -1;
    flood::XProbe m_x;
    xcb_window_t m_window = 0;
};

// socat in a detached tmux, on a tmux server of our own.
class Reference
{
public:
    // The process id in the socket name gives each run its own tmux server, so the kill-server in
    // stop() does not reach the user's sessions.
    explicit Reference(int port) : m_port(port), m_socket("/tmp/pellum-flood-tmux-" + std::to_string(::getpid())) {}
    ~Reference() { stop(); }

    bool start()
    {
        const std::string command = "socat TCP-LISTEN:" + std::to_string(m_port) + ",reuseaddr,fork -";
        // The empty configuration keeps the user's tmux settings out of the measurement. tmux gets
        // the command as one string and hands it to a shell, hence the search for the socat
        // process below.
        flood::run({"tmux", "-S", m_socket, "-f", "/dev/null", "new-session", "-d", "-s", "flood", "-x", "80",
                        "-y", "24", command});
        // Set before the port is checked, so that stop() also clears away a server in which socat
        // did not come up.
        m_started = true;
        const Clock::time_point t = Clock::now();
        while (secondsSince(t) < 5 && !flood::isListening(m_port))
            std::this_thread::sleep_for(20ms);
        std::string pane = flood::capture({"tmux", "-S", m_socket, "display-message", "-p", "-t", "flood", "#{pane_pid}"});
        const pid_t panePid = pid_t(std::atoi(pane.c_str()));
        // The pane's shell may have become socat, or started it.
        m_listener = flood::commandName(panePid) == "socat" ? panePid : 0;
        // A socat child of the pane's process takes precedence over that process itself. If
        // neither is found, m_listener stays 0 and the start fails.
        for (pid_t p : flood::childrenOf(panePid, "socat"))
            m_listener = p;
        if (!flood::isListening(m_port) || m_listener <= 0) {
            std::fprintf(stderr, "the reference (socat in tmux) did not start\n");
            return false;
        }
        return true;
    }
    void stop()
    {
        if (m_started)
            flood::run({"tmux", "-S", m_socket, "kill-server"});
        m_started = false;
        ::unlink(m_socket.c_str());
    }

    Round flood(const std::string &block, int lineBytes, long long lines)
    {
        Round r;
        // With fork, socat serves each connection in a child process. The children present before
        // connecting are noted, so that the one that appears afterwards is known to be this
        // round's.
        const std::set<pid_t> before = flood::childrenOf(m_listener, "socat");
        const int fd = connectTo(m_port);
        if (fd < 0)
            return r;
        const Clock::time_point t0 = Clock::now();
        std::thread sender(sendFlood, fd, std::cref(block), lineBytes, lines);
        // The end is judged by bytes: 500,000 lines of 60 bytes are complete at 30,000,000.
        const long long total = lines * lineBytes;
        pid_t child = 0;
        double cpu0 = 0;
        bool complete = false;
        while (secondsSince(t0) < 600) {
            if (!child)
                for (pid_t p : flood::childrenOf(m_listener, "socat"))
                    if (!before.count(p)) {
                        child = p;
                        // The child exists only since the connection, so its CPU baseline is read
                        // when it is first seen, and just once.
                        cpu0 = flood::cpuSeconds(p);
                    }
            if (child) {
                const long long got = flood::bytesRead(child);
                if (got >= total) {
                    complete = true;
                    break;
                }
                // A negative reading ends the wait. As the total was not reached, the round is
                // then reported as failed.
                if (got < 0)
                    break;
            }
            // The pause keeps the polling from taking much CPU itself, at the price of noticing
            // the end up to about one pause late.
            std::this_thread::sleep_for(500us);
        }
        const double seconds = secondsSince(t0);
        const double cpu = child ? flood::cpuSeconds(child) - cpu0 : 0;
        sender.join();
        ::close(fd);
        if (!complete) {
            std::fprintf(stderr, "socat did not read the whole flood\n");
            return r;
        }
        r.linesPerSecond = double(lines) / seconds;
        r.cpuMicrosPerLine = cpu * 1e6 / double(lines);
        r.ok = true;
        // The terminal takes in what is left in its pipe.
        std::this_thread::sleep_for(100ms);
        return r;
    }

private:
    int m_port;
    std::string m_socket;
    bool m_started = false;
    pid_t m_listener = 0;
};

class PerfRecorder
{
public:
    // An empty file name means no profile: m_pid stays -1 and stop() has nothing to do.
    void start(const std::string &file, pid_t pid)
    {
        if (file.empty())
            return;
        m_pid = flood::spawn({"perf", "record", "-F", "999", "--call-graph", "dwarf,32768", "-o", file, "-p", std::to_string(pid)});
        std::this_thread::sleep_for(300ms); // perf attaches
    }
    // SIGINT lets perf finish its output file, and waiting for its exit makes sure the file is
    // complete before the bench goes on.
    void stop()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGINT);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// Entry i of each list belongs to round i. The two reference lists stay empty when tmux or socat
// is missing, which printSize has to allow for.
struct SizeResult
{
    int bytes = 0;
    std::vector<double> console, reference, consoleCpu, referenceCpu;
};

void printSize(const SizeResult &s, bool haveReference)
{
    std::printf("\n%d-byte lines (%d + CR LF), %zu rounds, console and reference alternating\n", s.bytes, s.bytes - 2,
                s.console.size());
    std::printf("  round   console lines/s   reference lines/s   console CPU us/line   reference CPU us/line\n");
    for (std::size_t i = 0; i < s.console.size(); ++i)
        std::printf("  %5zu %17s %19s %21.2f %23.2f\n", i + 1, grouped(s.console[i]).c_str(),
                    haveReference && i < s.reference.size() ? grouped(s.reference[i]).c_str() : "-", s.consoleCpu[i],
                    haveReference && i < s.referenceCpu.size() ? s.referenceCpu[i] : 0.0);
    const double c = median(s.console);
    std::printf("  median console           %12s lines/s\n", grouped(c).c_str());
    if (haveReference) {
        const double r = median(s.reference);
        std::printf("  median reference         %12s lines/s   (socat into a detached tmux)\n", grouped(r).c_str());
        // Failed rounds enter the median as 0, so the divisor can be 0; the ratio is then printed
        // as 0.
        std::printf("  ratio console/reference  %12.2f\n", r > 0 ? c / r : 0);
    }
}

// The number in brackets counts the answered probes, which alone make up the three figures; the
// lost ones are named beside it when there are any.
void printLatency(const char *what, const std::vector<double> &ms, int lost)
{
    std::printf("  %-44s p99 %7.2f ms   median %6.2f ms   worst %7.2f ms   (%zu", what, percentile(ms, 0.99),
                median(ms), ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()), ms.size());
    if (lost)
        std::printf(", %d unanswered", lost);
    std::printf(")\n");
}

bool parse(int argc, char *argv[], Options &o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool value = i + 1 < argc;
        if (a == "--console" && value)
            o.console = argv[++i];
        else if (a == "--lines" && value)
            o.lines = std::max(1000LL, std::atoll(argv[++i]));
        else if (a == "--rounds" && value)
            o.rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--short-rounds" && value)
            o.shortRounds = std::max(0, std::atoi(argv[++i]));
        else if (a == "--memory-lines" && value)
            o.memoryLines = std::max(200000LL, std::atoll(argv[++i]));
        else if (a == "--no-memory")
            o.memory = false;
        else if (a == "--perf" && value)
            o.perf = argv[++i];
        else if (a == "--encoding" && value)
            o.encoding = argv[++i];
        else
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--console PATH] [--lines N] [--rounds R] [--short-rounds R]\n"
                     "          [--memory-lines N] [--no-memory] [--perf FILE] [--encoding NAME]\n",
                     argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (!std::getenv("DISPLAY") || !flood::XProbe().ok()) {
        std::fprintf(stderr, "flood_bench needs an X display (Xvfb will do)\n");
        return 2;
    }
    // Checked before anything is started, since the flood would otherwise go to whatever program
    // holds the port.
    if (flood::isListening(kConsolePort)) {
        std::fprintf(stderr, "port %d is taken\n", kConsolePort);
        return 2;
    }

    // Started ahead of both programs and read after the memory test, so the share covers the whole
    // measurement.
    flood::OtherCores others;
    others.start();
    const std::string loadBefore = flood::loadAverage();
    const std::string affinity = flood::capture({"taskset", "-cp", std::to_string(::getpid())});

    const bool haveReference = flood::onPath("tmux") && flood::onPath("socat");
    Reference reference(o.referencePort);
    if (haveReference && !reference.start())
        return 1;
    if (!haveReference)
        std::printf("tmux or socat missing: the console alone\n");

    Console console(o.console, o.encoding);
    if (!console.start("/tmp/pellum-flood-console.log"))
        return 1;

    // Warm both up (caches, the first connection's work) before anything counts.
    const std::string warmBlock = lineBlock(60);
    console.flood(warmBlock, 60, 50000, nullptr);
    if (haveReference)
        reference.flood(warmBlock, 60, 50000);

    std::vector<SizeResult> sizes;
    Latencies latencies;
    PerfRecorder perf;
    // The 60-byte size comes first and is the only one that is probed and profiled; the other two
    // give rates and CPU time alone.
    const int order[] = {60, 10, 79};
    bool failed = false;
    for (int bytes : order) {
        const int rounds = bytes == 60 ? o.rounds : o.shortRounds;
        if (rounds == 0)
            continue;
        const std::string block = lineBlock(bytes);
        SizeResult s;
        s.bytes = bytes;
        if (bytes == 60)
            perf.start(o.perf, console.pid());
        for (int i = 0; i < rounds; ++i) {
            const Round c = console.flood(block, bytes, o.lines, bytes == 60 ? &latencies : nullptr);
            // A failed round does not stop the bench. Its zeros go into the table and the exit
            // status becomes 1.
            failed = failed || !c.ok;
            s.console.push_back(c.linesPerSecond);
            s.consoleCpu.push_back(c.cpuMicrosPerLine);
            if (haveReference) {
                const Round r = reference.flood(block, bytes, o.lines);
                failed = failed || !r.ok;
                s.reference.push_back(r.linesPerSecond);
                s.referenceCpu.push_back(r.cpuMicrosPerLine);
            }
        }
        if (bytes == 60)
            perf.stop();
        sizes.push_back(s);
    }
    // The console has to be gone before the memory test, because the fresh one needs the same
    // port.
    console.stop();
    reference.stop();

    long long rssEarly = -1, rssLate = -1;
    const long long early = 100000;
    if (o.memory) {
        Console fresh(o.console, o.encoding);
        if (!fresh.start("/tmp/pellum-flood-memory.log"))
            return 1;
        const std::string block = lineBlock(60);
        fresh.flood(block, 60, early, nullptr);
        std::this_thread::sleep_for(500ms);
        rssEarly = flood::residentKiB(fresh.pid());
        // The first flood counts towards the total, so only the difference is sent. The 200,000
        // minimum in parse() keeps it at 100,000 lines or more.
        fresh.flood(block, 60, o.memoryLines - early, nullptr);
        std::this_thread::sleep_for(500ms);
        rssLate = flood::residentKiB(fresh.pid());
    }
    const double busy = others.busyShare();

    std::printf("flood: %s lines a round from a loopback client into %s%s%s (window visible on %s)\n",
                grouped(double(o.lines)).c_str(), o.console.c_str(), o.encoding.empty() ? "" : " --encoding ",
                o.encoding.c_str(), std::getenv("DISPLAY"));
    std::printf("%s", affinity.c_str());
    if (busy >= 0)
        std::printf("the other %d cores were %.0f %% busy meanwhile; load average %s before, %s after\n",
                    others.count(), busy * 100, loadBefore.c_str(), flood::loadAverage().c_str());
    for (const SizeResult &s : sizes)
        printSize(s, haveReference);
    std::printf("\nwhile the console took the 60-byte floods\n");
    printLatency("_NET_WM_PING answered by the window", latencies.ping, latencies.pingsLost);
    printLatency("XGetInputFocus round trip (X server)", latencies.focus, 0);
    printLatency("letter + Enter typed, its line at the client", latencies.key, latencies.keysLost);
    if (o.memory) {
        std::printf("\nmemory of a fresh console (VmRSS)\n");
        std::printf("  after %12s lines   %8lld KiB\n", grouped(double(early)).c_str(), rssEarly);
        std::printf("  after %12s lines   %8lld KiB\n", grouped(double(o.memoryLines)).c_str(), rssLate);
        std::printf("  growth                     %8lld KiB\n", rssLate - rssEarly);
    }
    return failed ? 1 : 0;
}
