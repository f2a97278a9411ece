/*
 * Starts, ends and waits for child processes, and reads figures about processes and processors
 * from /proc. Both ways of starting a program hand posix_spawnp an argument array from cArgs and a
 * list of descriptor changes for the child. The /proc readers go through readFile, which gives an
 * empty string for a file it cannot open, so a process that has gone shows as -1, 0 or an empty
 * result, not as an error. OtherCores compares two readings of /proc/stat, so its start() belongs
 * before the work being measured.
 */
#include "floodprocs.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace flood {

namespace {

// The pointers borrow the strings of argv, so argv must outlive the result and stay unchanged. The
// null at the end is how the exec family finds the end of the list.
std::vector<char *> cArgs(const std::vector<std::string> &argv)
{
    std::vector<char *> out;
    for (const std::string &a : argv)
        out.push_back(const_cast<char *>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Reads to the end of the stream and asks for no size, since /proc files report a size of 0.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The value after "key:" in a /proc status-like file, or -1.
long long field(const std::string &text, const char *key)
{
    const std::size_t at = text.find(key);
    if (at == std::string::npos)
        return -1;
    // atoll skips the blanks after the key and stops at the unit: "VmRSS:   1234 kB" gives 1234.
    return std::atoll(text.c_str() + at + std::strlen(key));
}

// /proc/<pid>/stat after the command name, which may hold spaces.
std::vector<std::string> statFields(pid_t pid)
{
    const std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The last ')' is taken because the name may itself hold one: "42 (a) b) S 7" must split after
    // "b)".
    const std::size_t close = s.rfind(')');
    std::vector<std::string> out;
    if (close == std::string::npos)
        return out;
    // Skips ") ", so the first entry is field 3 of the line, and field n is found at index n - 3.
    std::istringstream in(s.substr(close + 2));
    for (std::string f; in >> f;)
        out.push_back(f);
    return out;
}

} // namespace

// argv must hold at least the program's name. The child belongs to the caller, who has to wait for
// it, as stop() and run() do.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = log.empty() ? "/dev/null" : log;
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the order they were added, so descriptor 1 is already the log here.
    // Sharing one open file, output and errors also share one offset and do not overwrite each
    // other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    std::vector<char *> args = cArgs(argv);
    // posix_spawnp returns the error number itself, which is why rc and not errno goes to
    // strerror.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), std::strerror(rc));
        return -1;
    }
    return pid;
}

void stop(pid_t pid)
{
    // kill() takes 0 and negative numbers as process groups or, for -1, as every process it may
    // signal, so a failed spawn's -1 must not get through.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    // 300 waits of 10 ms give the child about 3 seconds to end by itself. The waitpid that sees it
    // end also reaps it, so no zombie is left.
    for (int i = 0; i < 300; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// The shell's own "command -v" prints something just when it finds the tool, so empty output means
// no.
bool onPath(const char *tool)
{
    return !capture({"sh", "-c", std::string("command -v ") + tool}).empty();
}

// Only standard output is collected; standard error stays where this process has it. A failed pipe
// or start gives an empty string, the same as a command that prints nothing.
std::string capture(const std::vector<std::string> &argv)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return std::string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    std::vector<char *> args = cArgs(argv);
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[4096];
        // Reads until 0, which comes once every write end is closed; this is why the parent closes
        // its own fds[1] first. Waiting for the child before reading could hang both, with the
        // child blocked on a full pipe.
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            out.append(buf, std::size_t(n));
        }
        ::waitpid(pid, nullptr, 0);
    }
    ::close(fds[0]);
    return out;
}

// The result is the status as waitpid fills it in, so an exit code of 1 comes back as 256. It is
// -1 when the command could not be started.
int run(const std::vector<std::string> &argv)
{
    const pid_t pid = spawn(argv);
    int status = -1;
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    return status;
}

bool isListening(int port)
{
    std::istringstream in(readFile("/proc/net/tcp"));
    std::string line;
    std::getline(in, line); // the heading
    char want[16];
    // The table writes ports as four upper-case hex digits: 5201 becomes ":1451" and 80 becomes
    // ":0050".
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        // State 0A is LISTEN. The last five characters of an address such as "0100007F:1451" are
        // compared, so the address itself does not matter.
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0)
            return true;
    }
    return false;
}

long long residentKiB(pid_t pid)
{
    return field(readFile("/proc/" + std::to_string(pid) + "/status"), "VmRSS:");
}

long long bytesRead(pid_t pid)
{
    const std::string io = readFile("/proc/" + std::to_string(pid) + "/io");
    return io.empty() ? -1 : field(io, "rchar:");
}

long long bytesWritten(pid_t pid)
{
    const std::string io = readFile("/proc/" + std::to_string(pid) + "/io");
    return io.empty() ? -1 : field(io, "wchar:");
}

double cpuSeconds(pid_t pid)
{
    const std::vector<std::string> f = statFields(pid);
    // Also covers a process that has gone, whose field list is empty. With 100 ticks a second, 150
    // user and 50 system ticks give 2.0 seconds.
    if (f.size() < 13)
        return 0;
    // utime and stime are fields 14 and 15 of the whole line.
    return double(std::stoull(f[11]) + std::stoull(f[12])) / double(::sysconf(_SC_CLK_TCK));
}

std::string commandName(pid_t pid)
{
    std::string name = readFile("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// The kernel cuts the name in comm to 15 characters, so a longer name matches nothing.
std::set<pid_t> childrenOf(pid_t parent, const std::string &name)
{
    std::set<pid_t> out;
    DIR *dir = ::opendir("/proc");
    if (!dir)
        return out;
    while (const dirent *e = ::readdir(dir)) {
        // atoi gives 0 for entries that are not processes, such as "self", and these are skipped.
        const pid_t pid = pid_t(std::atoi(e->d_name));
        if (pid <= 0)
            continue;
        const std::vector<std::string> f = statFields(pid);
        // The parent is field 4 of the whole line.
        if (f.size() > 1 && std::atoi(f[1].c_str()) == parent && commandName(pid) == name)
            out.insert(pid);
    }
    ::closedir(dir);
    return out;
}

// The affinity is read once, here, so pin the process before constructing. Pinned to cores 2-5 of
// 8, it watches 0, 1, 6 and 7.
OtherCores::OtherCores()
{
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ::sched_getaffinity(0, sizeof mine, &mine);
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (int c = 0; c < cores; ++c)
        if (!CPU_ISSET(c, &mine))
            m_others.push_back(c);
}

OtherCores::Times OtherCores::read() const
{
    Times t;
    std::istringstream in(readFile("/proc/stat"));
    for (std::string line; std::getline(in, line);) {
        // Keeps "cpu0", "cpu1" and so on, and drops the "cpu " line, which sums all cores.
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9')
            continue;
        std::istringstream f(line);
        std::string name;
        f >> name;
        const int core = std::atoi(name.c_str() + 3);
        bool other = false;
        for (int c : m_others)
            other = other || c == core;
        if (!other)
            continue;
        // user nice system idle iowait irq softirq steal
        unsigned long long v[8] = {};
        // Stops after steal, because the guest times that follow are already counted in user and
        // nice.
        for (auto &x : v)
            f >> x;
        // Waiting for I/O counts as idle. Counters 10 0 5 80 5 0 0 0 add 15 to busy and 100 to
        // total.
        const unsigned long long idle = v[3] + v[4];
        unsigned long long total = 0;
        for (auto x : v)
            total += x;
        t.busy += total - idle;
        t.total += total;
    }
    return t;
}

void OtherCores::start()
{
    m_start = read();
}

// The counters run since boot, so only differences from start() count: 30 busy ticks out of 200
// give 0.15. The start is left as it was, so later calls cover a longer span.
double OtherCores::busyShare() const
{
    if (m_others.empty())
        return -1;
    const Times now = read();
    const unsigned long long total = now.total - m_start.total;
    // Too short a span may hold no tick at all, which would divide by zero.
    return total == 0 ? 0 : double(now.busy - m_start.busy) / double(total);
}

std::string loadAverage()
{
    std::istringstream in(readFile("/proc/loadavg"));
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

} // namespace flood
