#pragma once

#include "console/standardstream.h"

#include <QObject>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TLogWriter;

// Entries as the window gave them, back to back, on their way to the writer.
struct TLogBatch
{
    std::string bytes;
    std::vector<std::uint32_t> ends;  // where each entry ends in bytes
    std::vector<std::int64_t> times;  // each entry's time (ms since the epoch), when stamped
    std::size_t counted = 0;          // what the entries count for in the backlog

    void clear()
    {
        bytes.clear();
        ends.clear();
        times.clear();
        counted = 0;
    }
};

// What the writer tells the window's thread, from the loop.
enum class TLogNews { Fewer, Empty, Failed };

// Copies log entries to a descriptor (standard output for --stdout) as the
// log shows them: one line per part of an entry, UTF-8, optionally each
// begun by the entry's time. Write() costs the window's thread only a copy
// of the entry: once a pass of the loop the pass's entries go to a thread
// of their own, which converts them and writes them without blocking, in
// large writes. A descriptor that fails (a reader that has gone) is
// reported once on standard error and not written again; the window's log
// goes on.
class TLogOutput : public QObject
{
    Q_OBJECT

public:
    // While more than this waits, the log's source should wait too: the
    // queue is then bounded by this plus what one read of a client brings.
    static constexpr std::size_t kMostWaiting = std::size_t(16) << 20;

    explicit TLogOutput(int fd, QObject *parent = nullptr);
    ~TLogOutput() override;

    // Each line begins with the entry's local time, RFC 3339 with
    // milliseconds and the offset, and a space.
    void setTimestamps(bool on);

    void Write(std::string_view entry);

    bool Failed() const;
    // More than kMostWaiting waits unwritten.
    bool Backlogged() const { return m_backlogged; }
    // Nothing waits: everything written, or nothing more will be. Once it
    // has said false, OnDrained follows when nothing waits any more.
    bool Drained() const;
    // What waits unwritten, counted in bytes of output (an entry not yet
    // converted as if it were printable ASCII).
    std::size_t WaitingBytes() const;

    // Raised when Backlogged() changes, and when the queue has drained.
    std::function<void(bool backlogged)> OnBacklogChanged;
    std::function<void()> OnDrained;

    // The program's end: writes what the descriptor takes within `ms`
    // milliseconds, then says on standard error how many entries did not go
    // out. Returns that number. Entries written later are dropped.
    std::size_t FinishWithin(int ms);

private:
    void handOver();
    void heard(TLogNews news);
    void updateBacklog();
    void reportFailure();

    TStandardStream m_stream;
    std::unique_ptr<TLogWriter> m_writer;

    TLogBatch m_staging; // this pass's entries, the window's thread's alone
    bool m_handOverPosted = false;
    bool m_backlogged = false;
    bool m_timestamps = false;
    bool m_finished = false;
    bool m_failureReported = false;
};
