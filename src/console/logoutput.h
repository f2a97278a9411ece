#pragma once

#include "console/standardstream.h"

#include <QByteArray>
#include <QObject>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>

class QSocketNotifier;

// Copies log entries to a descriptor (standard output for --stdout) as the
// log shows them: one line per part of an entry, UTF-8, optionally each
// begun by the entry's time. Write() only queues: the queue goes out from
// the loop without blocking, as much as the descriptor takes, in one large
// write a pass. A descriptor that fails (a reader that has gone) is reported
// once on standard error and not written again; the window's log goes on.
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
    void setTimestamps(bool on) { m_timestamps = on; }

    void Write(std::string_view entry);

    bool Failed() const { return m_failed; }
    // More than kMostWaiting waits unwritten.
    bool Backlogged() const { return m_backlogged; }
    // Nothing waits: everything written, or nothing more will be.
    bool Drained() const { return m_failed || m_waitingBytes == 0; }
    std::size_t WaitingBytes() const { return m_waitingBytes; }
    std::size_t WaitingEntries() const { return m_entries.size(); }
    // write(2) calls made, for the benchmark's count of calls a line.
    std::uint64_t Writes() const { return m_writes; }

    // Raised when Backlogged() changes, and when the queue has drained.
    std::function<void(bool backlogged)> OnBacklogChanged;
    std::function<void()> OnDrained;

    // The program's end: writes what the descriptor takes within `ms`
    // milliseconds, then says on standard error how many entries did not go
    // out. Returns that number.
    std::size_t FinishWithin(int ms);

private:
    void scheduleFlush();
    void flush();
    // One write of as much as waits; false once nothing more can be written now.
    bool writeOnce();
    void written(std::size_t bytes);
    void fail(int error);
    void updateBacklog();

    TStandardStream m_stream;

    std::deque<QByteArray> m_chunks; // the queue, front first
    std::size_t m_headWritten = 0;   // bytes of the front chunk already written
    std::size_t m_waitingBytes = 0;
    std::deque<std::uint32_t> m_entries; // bytes of each entry not wholly written, front first
    std::size_t m_entryWritten = 0;      // of the front entry
    QByteArray m_spare;                  // a written chunk kept for reuse

    QSocketNotifier *m_writable = nullptr;
    bool m_flushPosted = false;
    bool m_backlogged = false;
    bool m_failed = false;
    bool m_timestamps = false;
    std::uint64_t m_writes = 0;

    // The time prefix of the current second, reused for every entry in it.
    long long m_prefixSecond = -1;
    QByteArray m_prefix;
};
