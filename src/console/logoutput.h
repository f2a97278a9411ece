#pragma once

#include "console/standardstream.h"

#include <QObject>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

class TLogWriter;

// Entries as the window gave them, back to back, on their way to the
// writer: adding one is a copy of its bytes and little more.
class TLogBatch
{
public:
    TLogBatch() = default;
    TLogBatch(TLogBatch &&other) noexcept { *this = std::move(other); }
    TLogBatch &operator=(TLogBatch &&other) noexcept
    {
        // The other is left empty and without room, ready to take entries.
        m_bytes = std::move(other.m_bytes);
        m_size = other.m_size;
        m_capacity = std::exchange(other.m_capacity, 0);
        m_ends = std::move(other.m_ends);
        m_times = std::move(other.m_times);
        counted = other.counted;
        other.clear();
        return *this;
    }

    void add(std::string_view entry)
    {
        if (entry.size() > m_capacity - m_size)
            grow(entry.size());
        if (!entry.empty())
            std::memcpy(m_bytes.get() + m_size, entry.data(), entry.size());
        m_size += entry.size();
        m_ends.push_back(std::uint32_t(m_size));
    }
    // The time of the entry last added, in ms since the epoch; every entry
    // of a batch has one or none has.
    void stamp(std::int64_t ms) { m_times.push_back(ms); }

    std::size_t size() const { return m_ends.size(); }
    bool empty() const { return m_ends.empty(); }
    bool stamped() const { return !m_times.empty(); }
    std::string_view entry(std::size_t i) const
    {
        const std::size_t begin = i == 0 ? 0 : m_ends[i - 1];
        return std::string_view(m_bytes.get() + begin, m_ends[i] - begin);
    }
    std::int64_t time(std::size_t i) const { return m_times[i]; }
    std::size_t capacity() const { return m_capacity; }
    void clear()
    {
        m_size = 0;
        m_ends.clear();
        m_times.clear();
        counted = 0;
    }

    std::size_t counted = 0; // what the entries count for in the backlog

private:
    void grow(std::size_t more);

    std::unique_ptr<char[]> m_bytes;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    std::vector<std::uint32_t> m_ends; // where each entry ends in m_bytes
    std::vector<std::int64_t> m_times;
};

// What the writer tells the window's thread, from the loop.
enum class TLogNews { Fewer, Empty, Failed };

// Copies log entries to a descriptor (standard output for --stdout) as the
// log shows them: one line per part of an entry, UTF-8, optionally each
// begun by the entry's time. Write() costs the window's thread only a copy
// of the entry: between passes of the loop the pass's entries go to a
// thread of their own, which converts them and writes them without
// blocking, in large writes. A descriptor that fails (a reader that has
// gone) is reported once on standard error and not written again; the
// window's log goes on.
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

    void Write(std::string_view entry)
    {
        if (!m_open)
            return;
        m_staging.add(entry);
        if (m_timestamps)
            stamp();
        m_staging.counted += entry.size() + m_countedBeside;
        if (m_staging.counted > m_room)
            updateBacklog();
    }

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
    void stamp();
    void handOver();
    void heard(TLogNews news);
    void updateBacklog();
    void reportFailure();

    TStandardStream m_stream;
    std::unique_ptr<TLogWriter> m_writer;

    // The window's thread's alone.
    TLogBatch m_staging; // this pass's entries
    std::size_t m_countedBeside = 1; // an entry's count beyond its bytes: line end, time
    // What may be staged before the backlog is looked at again: the bound
    // less what the writer held when last asked. That mostly falls
    // meanwhile, and each hand-over asks again.
    std::size_t m_room = kMostWaiting;
    bool m_open = true; // entries are taken
    bool m_backlogged = false;
    bool m_timestamps = false;
    bool m_finished = false;
    bool m_failureReported = false;
};
