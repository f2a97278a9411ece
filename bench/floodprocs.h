#pragma once

// What the flood benchmark needs of processes and of the machine: starting
// and ending the programs it measures, and reading their figures from /proc.

#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace flood {

// Starts argv[0] (looked up on PATH) with its output sent to `log` (or
// /dev/null); returns its pid, or -1.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log = std::string());
// Ends a child this program started: SIGTERM, then SIGKILL if it lingers.
void stop(pid_t pid);
// Runs a command to its end and returns what it printed.
std::string capture(const std::vector<std::string> &argv);
// Whether a command of that name is on the PATH.
bool onPath(const char *tool);
// Runs a command to its end, its output discarded (a daemon it leaves
// behind cannot hold a pipe open); returns its exit status.
int run(const std::vector<std::string> &argv);

bool isListening(int port);     // a TCP socket listens on the port
long long residentKiB(pid_t pid); // VmRSS, -1 when unknown
long long bytesRead(pid_t pid);   // rchar of /proc/<pid>/io, -1 when gone
long long bytesWritten(pid_t pid); // wchar of /proc/<pid>/io, -1 when gone
double cpuSeconds(pid_t pid);     // user + system time so far
std::string commandName(pid_t pid);
std::set<pid_t> childrenOf(pid_t parent, const std::string &name);

// How busy the cores outside this process's affinity are: call start() and
// then busyShare() for the share of their time spent working meanwhile.
class OtherCores
{
public:
    OtherCores();
    void start();
    double busyShare() const; // 0..1, or -1 when every core is ours
    int count() const { return int(m_others.size()); }

private:
    struct Times
    {
        unsigned long long busy = 0, total = 0;
    };
    Times read() const;
    std::vector<int> m_others;
    Times m_start;
};

std::string loadAverage(); // the first three fields of /proc/loadavg

} // namespace flood
