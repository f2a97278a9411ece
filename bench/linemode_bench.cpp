// Throughput of the line mode.
//
// TLineBuffer alone: reads of 64 KiB, editing on, every line taken as the
// connection takes it (nextLine, peek, drop) and the limit checked after
// each read. The floor beside it is memchr finding every '\n' of the same
// bytes, the least work any line splitter has to do.
//
// End to end (endtoend.cpp): a loopback client floods 60-byte lines into
// the visible window, with the time input waits meanwhile.
//
//   linemode_bench [--linemode-only] [--lines N]

#include "platform/net/linebuffer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t ReadSize = 64 * 1024;
constexpr std::size_t InputSize = 16 * 1024 * 1024;
constexpr std::size_t LineLimit = 80;
constexpr int Rounds = 7;
constexpr double MinRoundSeconds = 0.2;

struct Outcome
{
    std::size_t lines = 0;
    std::size_t limits = 0;
    std::size_t checksum = 0;
};

// 58 printable bytes and CR LF, each line a little different.
std::string plainLines()
{
    std::string out;
    out.reserve(InputSize + 64);
    for (unsigned n = 0; out.size() < InputSize; ++n) {
        char line[64];
        std::snprintf(line, sizeof line, "%08u the quick brown fox jumps over the lazy dog %05u",
                      n, n % 99991);
        std::string_view text(line, 58);
        out.append(text);
        out.append("\r\n");
    }
    return out;
}

// 60-byte lines as typed by hand: tabs between fields, backspaces fixing
// typos. None starts with a backspace, so none reaches into the line before.
std::string editedLines()
{
    static const char *const shapes[] = {
        "key\tvalux\be\tnext\b\b\bxt field\t\tmore\b\b\bore text\tend.",
        "id\t17\b8\tstate\tok\b\bOK\tnote\tfixd\b\bxed a tpyo\b\b\bypo\tx\ty!",
        "name:\tjohn smitt\bh\tage:\t42\b3\tcity:\tsprungfield\b\b\b\b\b\b\b\b\b\b",
        "\tindented\tline\twith\ttabs\b\b\b\bTABS\tand one tpyo\b\b\bypo.",
    };
    std::string out;
    out.reserve(InputSize + 64);
    for (unsigned n = 0; out.size() < InputSize; ++n) {
        std::string line = shapes[n % 4];
        line.resize(58, '.');
        out.append(line);
        out.append("\r\n");
    }
    return out;
}

Outcome feedLineBuffer(const std::string &input, bool editing)
{
    TLineBuffer buffer;
    buffer.setEditing(editing);
    Outcome r;
    for (std::size_t at = 0; at < input.size(); at += ReadSize) {
        const std::size_t n = std::min(ReadSize, input.size() - at);
        buffer.append(input.data() + at, n);
        while (const std::size_t length = buffer.nextLine()) {
            const std::string_view line = buffer.peek(length);
            r.checksum += line.size() + static_cast<unsigned char>(line[0]);
            ++r.lines;
            buffer.drop(length);
        }
        if (buffer.pendingSize() > LineLimit) {
            ++r.limits;
            buffer.clear();
        }
    }
    return r;
}

Outcome memchrFloor(const std::string &input, bool)
{
    Outcome r;
    const char *p = input.data();
    const char *const end = p + input.size();
    while (const void *hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        const char *q = static_cast<const char *>(hit);
        r.checksum += static_cast<std::size_t>(q - p) + static_cast<unsigned char>(*p);
        ++r.lines;
        p = q + 1;
    }
    return r;
}

// MB/s (10^6 bytes) of one round: passes over the input until the round is
// long enough to time.
template <typename F>
double roundRate(const std::string &input, bool editing, F run, Outcome &last)
{
    using Clock = std::chrono::steady_clock;
    std::size_t bytes = 0;
    const auto start = Clock::now();
    double seconds = 0;
    do {
        last = run(input, editing);
        bytes += input.size();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < MinRoundSeconds);
    return bytes / seconds / 1e6;
}

struct Workload
{
    const char *name;
    std::string input;
    bool editing;
};

} // namespace

// The figures of TLineBuffer alone; 1 when a run lost or invented lines.
int runLineModeBench()
{
    const std::vector<Workload> workloads = {
        {"plain 60-byte lines, editing on", plainLines(), true},
        {"tabs and backspaces, editing on", editedLines(), true},
        {"plain 60-byte lines, editing off", plainLines(), false},
    };

    std::printf("TLineBuffer: %zu MiB per pass, reads of %zu KiB, limit %zu, best of %d\n\n",
                InputSize >> 20, ReadSize >> 10, LineLimit, Rounds);
    std::printf("%-34s %10s %14s %14s %7s\n", "input", "lines", "TLineBuffer", "memchr '\\n'",
                "ratio");
    std::printf("%-34s %10s %14s %14s %7s\n", "", "", "MB/s", "MB/s", "");
    int failed = 0;
    for (const Workload &w : workloads) {
        // Rounds of the two alternate, so that a busy spell of the machine
        // weighs on both; the best round of each counts.
        Outcome ours, floor;
        double oursRate = 0, floorRate = 0;
        for (int round = 0; round < Rounds; ++round) {
            oursRate = std::max(oursRate, roundRate(w.input, w.editing, feedLineBuffer, ours));
            floorRate = std::max(floorRate, roundRate(w.input, w.editing, memchrFloor, floor));
        }
        std::printf("%-34s %10zu %14.0f %14.0f %7.2f\n", w.name, ours.lines, oursRate, floorRate,
                    oursRate / floorRate);
        if (ours.lines != floor.lines || ours.limits != 0) {
            std::printf("  ! %zu lines and %zu limit events where %zu lines were sent\n",
                        ours.lines, ours.limits, floor.lines);
            failed = 1;
        }
    }
    std::fflush(stdout);
    return failed;
}

int runEndToEndBench(int argc, char *argv[], int lines);

int main(int argc, char *argv[])
{
    bool lineModeOnly = false;
    int lines = 200000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--linemode-only") == 0) {
            lineModeOnly = true;
        } else if (std::strcmp(argv[i], "--lines") == 0 && i + 1 < argc) {
            lines = std::max(1000, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--linemode-only] [--lines N]\n", argv[0]);
            return 2;
        }
    }

    int failed = runLineModeBench();
    if (lineModeOnly)
        return failed;
    int qtArgc = 1;
    return runEndToEndBench(qtArgc, argv, lines) | failed;
}
