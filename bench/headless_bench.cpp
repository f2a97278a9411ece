// The flood without a display: a loopback client sends 60-byte lines as fast
// as the receiver takes them, in turn into
//   socat TCP-LISTEN:<port>,reuseaddr - > file   (the reference: it only copies bytes)
//   the console on the offscreen platform without --stdout
//   the console with --stdout into a file, into /dev/null, into a pipe read by cat
// rounds alternating, so that a busy spell of the machine weighs on all.
// Prints each round, the medians, each one's ratio to the reference and to
// the console without --stdout, the console's processor time a line, and its
// system calls per line (one more round each under `strace -c -f`).
//
// A console round ends when the console has closed the connection (it does
// once it has logged every line) and, with --stdout, has written every
// line's bytes (its wchar in /proc). A reference round ends when socat has
// written every byte and exited.
//
//   headless_bench [--console PATH] [--lines N] [--rounds R] [--no-strace]
//
// Needs socat (and strace for the counts); run it pinned, as
// `taskset -c 2-5 headless_bench`: the programs it starts inherit the cores.

#include "floodclient.h"
#include "floodprocs.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using flood::connectTo;
using flood::grouped;
using flood::median;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kLineBytes = 60;
// What the console writes for each received line besides the line itself:
// "Received from 127.0.0.1: '" before it, "'" and LF after.
constexpr long long kEntryOverhead = 26 + 2 - 2;

struct Options
{
    std::string console = PELLUM_CONSOLE_PATH;
    long long lines = 500000;
    int rounds = 5;
    bool strace = true;
};

// Where each side runs, from the processors the benchmark was given: with
// four or more, the server (the console or socat) on the first and the
// fourth, the sending client on the second, cat and this process's waiting
// on the third, so that rounds do not depend on the scheduler's placing.
// With fewer, everything shares them.
struct Places
{
    cpu_set_t server, sender, rest;
    bool pinned = false;
};

Places places()
{
    Places p;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return p;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed))
            cpus.push_back(c);
    if (cpus.size() < 4)
        return p;
    CPU_ZERO(&p.server);
    CPU_ZERO(&p.sender);
    CPU_ZERO(&p.rest);
    CPU_SET(cpus[0], &p.server);
    CPU_SET(cpus[3], &p.server);
    CPU_SET(cpus[1], &p.sender);
    CPU_SET(cpus[2], &p.rest);
    p.pinned = true;
    return p;
}

const Places kPlaces = places();

void placeSelf(const cpu_set_t &set)
{
    if (kPlaces.pinned)
        ::sched_setaffinity(0, sizeof set, &set);
}

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}






// Starts argv with standard output on `out` (and standard input from
// /dev/null, standard error kept); returns its pid.
pid_t spawnWith(const std::vector<std::string> &argv, int out, const std::vector<int> &closeInChild = {})
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        placeSelf(kPlaces.server);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out, 1);
        for (int fd : closeInChild)
            ::close(fd);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        std::_Exit(127);
    }
    return pid;
}

// Read from /proc: no probe connection, which socat would take as its one.
bool waitListening(int port, pid_t pid)
{
    const Clock::time_point t = Clock::now();
    while (secondsSince(t) < 15) {
        if (flood::isListening(port))
            return true;
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

enum class Target { None, File, DevNull, Cat };

const char *targetName(Target t)
{
    switch (t) {
    case Target::None:
        return "console, no --stdout";
    case Target::File:
        return "console --stdout > file";
    case Target::DevNull:
        return "console --stdout > /dev/null";
    case Target::Cat:
        return "console --stdout | cat";
    }
    return "";
}

// One console, started once and flooded round after round.
class Console
{
public:
    Console(const Options &o, Target target, int port) : m_target(target), m_port(port)
    {
        m_file = "/tmp/pellum-headless-" + std::to_string(::getpid()) + "-" + std::to_string(port) + ".out";
        std::vector<std::string> argv{o.console, "--port", std::to_string(port), "--address", "127.0.0.1"};
        if (target != Target::None)
            argv.push_back("--stdout");
        int out = -1;
        int pipeFds[2] = {-1, -1};
        if (target == Target::File)
            // Appending, so that the file can be emptied between rounds: a
            // file that grows round after round is throttled by writeback.
            out = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        else if (target == Target::Cat) {
            if (::pipe2(pipeFds, O_CLOEXEC) != 0)
                return;
            m_cat = catOn(pipeFds[0]);
            out = pipeFds[1];
        } else
            out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        m_pid = spawnWith(argv, out);
        ::close(out);
        if (pipeFds[0] >= 0)
            ::close(pipeFds[0]);
        m_ok = waitListening(port, m_pid);
    }
    ~Console()
    {
        flood::stop(m_pid);
        flood::stop(m_cat);
        ::unlink(m_file.c_str());
    }
    bool ok() const { return m_ok; }
    // The console's processor time a line in each round so far, all its
    // threads: what a busy machine changes least.
    const std::vector<double> &cpuMicrosPerLine() const { return m_cpuMicrosPerLine; }
    void forgetRounds() { m_cpuMicrosPerLine.clear(); }
    pid_t pid() const { return m_pid; }

    // Lines per second, or 0.
    double flood(const std::string &block, long long lines)
    {
        if (m_target == Target::File)
            (void)::truncate(m_file.c_str(), 0);
        const long long wchar0 = flood::bytesWritten(m_pid);
        const double cpu0 = flood::cpuSeconds(m_pid);
        const int fd = connectTo(m_port);
        if (fd < 0)
            return 0;
        const Clock::time_point t0 = Clock::now();
        std::thread sender([fd, &block, lines] {
        placeSelf(kPlaces.sender);
        flood::sendFlood(fd, block, kLineBytes, lines);
    });
        char buf[256];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        if (m_target != Target::None) {
            const long long expected = lines * (kLineBytes + kEntryOverhead);
            while (flood::bytesWritten(m_pid) - wchar0 < expected && secondsSince(t0) < 600)
                std::this_thread::sleep_for(100us);
        }
        const double seconds = secondsSince(t0);
        m_cpuMicrosPerLine.push_back((flood::cpuSeconds(m_pid) - cpu0) * 1e6 / double(lines));
        sender.join();
        ::close(fd);
        std::this_thread::sleep_for(100ms); // the disconnection is logged before the next round
        return double(lines) / seconds;
    }

private:
    static pid_t catOn(int readEnd)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            placeSelf(kPlaces.rest);
            ::dup2(readEnd, 0);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execlp("cat", "cat", static_cast<char *>(nullptr));
            std::_Exit(127);
        }
        return pid;
    }

    Target m_target;
    int m_port;
    pid_t m_pid = -1;
    pid_t m_cat = -1;
    std::string m_file;
    bool m_ok = false;
    std::vector<double> m_cpuMicrosPerLine;
};

// socat TCP-LISTEN:P,reuseaddr - > file, one process a round.
double referenceRound(const std::string &block, long long lines, int port)
{
    const std::string file = "/tmp/pellum-headless-socat-" + std::to_string(::getpid()) + ".out";
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = spawnWith({"socat", "TCP-LISTEN:" + std::to_string(port) + ",reuseaddr,bind=127.0.0.1", "-"}, out);
    ::close(out);
    if (!waitListening(port, pid))
        return 0;
    const int fd = connectTo(port);
    if (fd < 0) {
        flood::stop(pid);
        return 0;
    }
    const Clock::time_point t0 = Clock::now();
    std::thread sender([fd, &block, lines] {
        placeSelf(kPlaces.sender);
        flood::sendFlood(fd, block, kLineBytes, lines);
    });
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = secondsSince(t0);
    sender.join();
    ::close(fd);
    ::unlink(file.c_str());
    return double(lines) / seconds;
}

// The totals of `strace -c -f` over one round: all calls, and the writes.
struct Calls
{
    long long total = -1, writes = -1;
};

Calls tracedRound(Console &console, const std::string &block, long long lines)
{
    const std::string out = "/tmp/pellum-headless-strace-" + std::to_string(::getpid()) + ".txt";
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t tracer = spawnWith({"strace", "-c", "-f", "-o", out, "-p", std::to_string(console.pid())}, devnull);
    ::close(devnull);
    std::this_thread::sleep_for(500ms); // strace attaches
    console.flood(block, lines);
    ::kill(tracer, SIGINT);
    ::waitpid(tracer, nullptr, 0);
    Calls c;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string x; fields >> x;)
            f.push_back(x);
        if (f.size() < 5)
            continue;
        const std::string name = f.back();
        // % time, seconds, usecs/call, calls, [errors,] syscall
        const long long calls = std::atoll(f[3].c_str());
        if (name == "total")
            c.total = calls;
        else if (name == "write" || name == "writev" || name == "sendmsg")
            c.writes = std::max(0LL, c.writes) + calls;
    }
    ::unlink(out.c_str());
    if (c.writes < 0 && c.total >= 0)
        c.writes = 0;
    return c;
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
        else if (a == "--no-strace")
            o.strace = false;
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
        std::fprintf(stderr, "usage: %s [--console PATH] [--lines N] [--rounds R] [--no-strace]\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (!flood::onPath("socat")) {
        std::fprintf(stderr, "headless_bench needs socat\n");
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::string affinity = flood::capture({"taskset", "-cp", std::to_string(::getpid())});
    placeSelf(kPlaces.rest);
    const std::string block = flood::lineBlock(kLineBytes);

    const Target targets[] = {Target::None, Target::File, Target::DevNull, Target::Cat};
    std::vector<Console *> consoles;
    int port = 5201;
    for (Target t : targets) {
        consoles.push_back(new Console(o, t, port++));
        if (!consoles.back()->ok()) {
            std::fprintf(stderr, "the console (%s) did not start listening\n", targetName(t));
            return 1;
        }
    }
    const int referencePort = port++;

    // Warm up every one before anything counts.
    referenceRound(block, 50000, referencePort);
    for (Console *c : consoles) {
        c->flood(block, 50000);
        c->forgetRounds();
    }

    std::vector<double> reference;
    std::vector<std::vector<double>> console(consoles.size());
    for (int r = 0; r < o.rounds; ++r) {
        reference.push_back(referenceRound(block, o.lines, referencePort));
        for (std::size_t i = 0; i < consoles.size(); ++i)
            console[i].push_back(consoles[i]->flood(block, o.lines));
    }

    std::vector<std::vector<double>> cpu;
    for (Console *c : consoles)
        cpu.push_back(c->cpuMicrosPerLine());
    std::vector<Calls> calls(consoles.size());
    const bool strace = o.strace && flood::onPath("strace");
    if (strace)
        for (std::size_t i = 0; i < consoles.size(); ++i)
            calls[i] = tracedRound(*consoles[i], block, o.lines);
    for (Console *c : consoles)
        delete c;

    std::printf("headless flood: %s lines of %d bytes a round from a loopback client, %d rounds alternating\n",
                grouped(double(o.lines)).c_str(), kLineBytes, o.rounds);
    std::printf("console: %s on the offscreen platform\n%s", o.console.c_str(), affinity.c_str());
    if (kPlaces.pinned)
        std::printf("placed: the console and socat on the 1st and 4th of these processors, the client on the 2nd, "
                    "cat and the benchmark on the 3rd\n");
    std::printf("\n  %-32s", "lines/s, round");
    for (int r = 0; r < o.rounds; ++r)
        std::printf(" %11d", r + 1);
    std::printf(" %13s\n", "median");
    auto row = [&](const char *name, const std::vector<double> &v) {
        std::printf("  %-32s", name);
        for (double x : v)
            std::printf(" %11s", grouped(x).c_str());
        std::printf(" %13s\n", grouped(median(v)).c_str());
    };
    row("socat - > file (reference)", reference);
    for (std::size_t i = 0; i < consoles.size(); ++i)
        row(targetName(targets[i]), console[i]);

    std::printf("\n  %-32s", "console CPU us/line, round");
    for (int r = 0; r < o.rounds; ++r)
        std::printf(" %11d", r + 1);
    std::printf(" %13s\n", "median");
    for (std::size_t i = 0; i < consoles.size(); ++i) {
        std::printf("  %-32s", targetName(targets[i]));
        for (double x : cpu[i])
            std::printf(" %11.3f", x);
        std::printf(" %13.3f\n", median(cpu[i]));
    }

    const double ref = median(reference);
    const double bare = median(console[0]);
    std::printf("\n  %-32s %14s %18s %14s %14s %14s\n", "median", "x reference", "x without stdout",
                "CPU x without", "calls/line", "writes/line");
    for (std::size_t i = 0; i < consoles.size(); ++i) {
        const double m = median(console[i]);
        const double bareCpu = median(cpu[0]);
        std::printf("  %-32s %14.2f %18.2f %14.2f", targetName(targets[i]), ref > 0 ? m / ref : 0, bare > 0 ? m / bare : 0,
                    bareCpu > 0 ? median(cpu[i]) / bareCpu : 0);
        if (strace && calls[i].total >= 0)
            std::printf(" %14.4f %14.5f\n", double(calls[i].total) / double(o.lines),
                        double(calls[i].writes) / double(o.lines));
        else
            std::printf(" %14s %14s\n", "-", "-");
    }
    if (strace)
        std::printf("  (calls: one more round each under strace -c -f, attached to the running console)\n");
    return 0;
}
