#include "console/logoutput.h"

#include "platform/base/visibletext.h"

#include <QAbstractEventDispatcher>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The converted output's pieces: big enough for large writes, small enough
// that the last, partly filled one wastes little.
constexpr std::size_t kChunk = 256 << 10;
// Reading resumes once the queue is down to this, not at the first byte
// under the bound, so that a slow reader does not toggle it every pass.
constexpr std::size_t kResumeAt = TLogOutput::kMostWaiting / 2;
// Output converted ahead of what the descriptor has taken: more than a pipe
// takes at once, little beside the bound; the rest waits as it came.
constexpr std::size_t kAhead = std::size_t(4) << 20;
constexpr int kMostPieces = 64;
// What an unprivileged process may ask of a pipe by default.
constexpr int kPipeSize = 1 << 20;
// "2026-12-19T06:12:16.123+01:00 "
constexpr std::size_t kPrefixBytes = 30;
// Emptied batches kept for the window's thread to fill again.
constexpr std::size_t kSpares = 4;
constexpr std::size_t kLargestSpare = std::size_t(1) << 20;

// What an entry counts for in the backlog until it is converted: exact for
// printable ASCII, which most of a log is.
std::size_t counted(std::size_t entryBytes, bool stamped)
{
    return entryBytes + 1 + (stamped ? kPrefixBytes : 0);
}

} // namespace

// The thread that converts the batches handed to it and writes them. It
// waits in poll() on the descriptor and on a wake-up descriptor, so it never
// spins and can always be told to stop. Everything it shares with the
// window's thread is under m_mutex or atomic.
class TLogWriter
{
public:
    TLogWriter(const TStandardStream &stream, std::function<void(TLogNews)> tell)
        : m_stream(stream), m_tell(std::move(tell))
    {
    }
    ~TLogWriter()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        wake();
        if (m_thread.joinable())
            m_thread.join();
        if (m_wake >= 0)
            ::close(m_wake);
    }
    TLogWriter(const TLogWriter &) = delete;
    TLogWriter &operator=(const TLogWriter &) = delete;

    // 0, or the error that keeps the thread from running.
    int Start()
    {
        m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_wake < 0)
            return errno;
        // Signals are the window's thread's business: none interrupts this one.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        int error = 0;
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error &e) {
            error = e.code().value();
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return error;
    }

    // The window's thread's side.

    // Takes the batch's entries; `batch` is left empty, with a spare's room.
    void Hand(TLogBatch &batch)
    {
        // Counted before the writer can see it: what it subtracts is always there.
        m_waiting.fetch_add(batch.counted);
        bool idle;
        {
            std::lock_guard lock(m_mutex);
            m_inbox.push_back(std::move(batch));
            if (m_spares.empty()) {
                batch = TLogBatch();
            } else {
                batch = std::move(m_spares.back());
                m_spares.pop_back();
            }
            idle = m_idle;
            m_idle = false;
        }
        if (idle)
            wake();
    }
    std::size_t Waiting() const { return m_waiting.load(std::memory_order_relaxed); }
    // True when nothing handed over waits; else TLogNews::Empty follows once
    // nothing does.
    bool WrittenElseTell()
    {
        m_emptyWanted.store(true);
        return m_waiting.load() == 0;
    }
    bool Failed() const { return m_failed.load(std::memory_order_relaxed); }
    int Error() const { return m_error.load(); }

    // Writes until nothing waits or until `deadline`; the thread has ended
    // on return. The entries not wholly written.
    std::size_t Finish(Clock::time_point deadline)
    {
        {
            std::lock_guard lock(m_mutex);
            m_finishing = true;
            m_deadline = deadline;
        }
        wake();
        if (m_thread.joinable())
            m_thread.join();
        return m_lost;
    }

private:
    void wake()
    {
        if (m_wake < 0)
            return;
        const std::uint64_t one = 1;
        // Cannot fail short of 2^64 - 1 wake-ups not yet taken.
        (void)!::write(m_wake, &one, sizeof one);
    }

    void run()
    {
        std::vector<TLogBatch> done; // converted, to go back as spares
        for (;;) {
            bool finishing = false;
            Clock::time_point deadline;
            {
                std::lock_guard lock(m_mutex);
                for (TLogBatch &batch : m_inbox)
                    m_queue.push_back(std::move(batch));
                m_inbox.clear();
                for (TLogBatch &batch : done) {
                    if (m_spares.size() < kSpares && batch.capacity() <= kLargestSpare) {
                        batch.clear();
                        m_spares.push_back(std::move(batch));
                    }
                }
                if (m_stop)
                    return;
                finishing = m_finishing;
                deadline = m_deadline;
            }
            done.clear(); // the ones not kept, freed outside the lock

            if (m_failed.load(std::memory_order_relaxed)) {
                for (TLogBatch &batch : m_queue)
                    done.push_back(std::move(batch));
                m_queue.clear();
                if (finishing)
                    break;
                waitFor(false, std::nullopt);
                continue;
            }
            convert(done);
            bool full = false;
            if (m_outBytes > 0)
                full = !writeOnce();
            if (m_failed.load(std::memory_order_relaxed))
                continue;
            const bool more = m_outBytes > 0 || !m_queue.empty();
            if (finishing && (!more || Clock::now() >= deadline))
                break;
            if (more && !full)
                continue; // the descriptor took all it was given: the next piece at once
            waitFor(more, finishing ? std::optional(deadline) : std::nullopt);
        }
        std::size_t lost = m_entries.size();
        for (std::size_t i = 0; i < m_queue.size(); ++i)
            lost += m_queue[i].size() - (i == 0 ? m_next : 0);
        std::lock_guard lock(m_mutex);
        for (const TLogBatch &batch : m_inbox)
            lost += batch.size();
        m_lost = m_failed.load() ? 0 : lost;
    }

    // Until the descriptor takes more (when `writable`), a wake-up, or the deadline.
    void waitFor(bool writable, std::optional<Clock::time_point> deadline)
    {
        if (!writable) {
            // Asleep only with nothing handed over: the next hand-over wakes us.
            std::lock_guard lock(m_mutex);
            if (!m_inbox.empty() || m_stop || m_finishing != deadline.has_value())
                return;
            m_idle = true;
        }
        pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_stream.Fd(), POLLOUT, 0}};
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            timeout = int(std::clamp<long long>(left, 0, 60000));
        }
        const int n = ::poll(fds, writable ? 2 : 1, timeout);
        if (n < 0 && errno != EINTR) {
            fail(errno);
            return;
        }
        if (n > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t count;
            (void)!::read(m_wake, &count, sizeof count); // EAGAIN: another took it
        }
    }

    // Converts what waits into output, up to kAhead of it.
    void convert(std::vector<TLogBatch> &done)
    {
        std::size_t countedBytes = 0, made = 0;
        while (m_outBytes < kAhead && !m_queue.empty()) {
            TLogBatch &batch = m_queue.front();
            const bool stamped = batch.stamped();
            for (; m_next < batch.size() && m_outBytes < kAhead; ++m_next) {
                const std::string_view entry = batch.entry(m_next);
                made += append(entry, stamped ? prefixAt(batch.time(m_next)) : std::string_view());
                countedBytes += counted(entry.size(), stamped);
            }
            if (m_next < batch.size())
                break;
            m_next = 0;
            done.push_back(std::move(batch));
            m_queue.pop_front();
        }
        if (made > countedBytes)
            m_waiting.fetch_add(made - countedBytes);
        else if (countedBytes > made)
            fewer(countedBytes - made);
    }

    // The entry's lines, added to the output; their bytes.
    std::size_t append(std::string_view entry, std::string_view prefix)
    {
        const std::size_t room = terminalLinesBound(entry.size(), prefix.size());
        if (m_chunks.empty() || m_chunks.back().capacity - m_chunks.back().size < room) {
            if (m_spare && m_spare->capacity >= room) {
                m_chunks.push_back(std::move(*m_spare));
                m_spare.reset();
            } else {
                m_chunks.emplace_back(std::max(kChunk, room));
            }
        }
        TChunk &back = m_chunks.back();
        char *at = back.bytes.get() + back.size;
        const std::size_t added = std::size_t(writeTerminalLines(at, entry, prefix) - at);
        back.size += added;
        m_entries.push_back(std::uint32_t(std::min<std::size_t>(added, UINT32_MAX)));
        m_outBytes += added;
        return added;
    }

    // The time prefix of an entry made at `ms`; the date and offset are
    // worked out once a second.
    std::string_view prefixAt(std::int64_t ms)
    {
        const std::int64_t second = ms / 1000;
        if (second != m_prefixSecond) {
            m_prefixSecond = second;
            tm local{};
            const time_t seconds = time_t(second);
            ::localtime_r(&seconds, &local);
            const std::size_t n = std::strftime(m_prefix, sizeof m_prefix, "%Y-%m-%dT%H:%M:%S.000", &local);
            const long offsetMinutes = local.tm_gmtoff / 60;
            const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
            const int more = std::snprintf(m_prefix + n, sizeof m_prefix - n, "%c%02ld:%02ld ",
                                           offsetMinutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
            m_prefixBytes = n + std::size_t(std::max(more, 0));
        }
        const int milli = int(ms % 1000);
        char *digits = m_prefix + 20; // after "YYYY-MM-DDThh:mm:ss."
        digits[0] = char('0' + milli / 100);
        digits[1] = char('0' + milli / 10 % 10);
        digits[2] = char('0' + milli % 10);
        return std::string_view(m_prefix, m_prefixBytes);
    }

    // One write of as much as is converted; false when the descriptor took
    // less than that (it is full) or failed.
    bool writeOnce()
    {
        iovec pieces[kMostPieces];
        int count = 0;
        std::size_t offered = 0;
        std::size_t skip = m_headWritten;
        for (auto it = m_chunks.begin(); it != m_chunks.end() && count < kMostPieces; ++it) {
            pieces[count].iov_base = it->bytes.get() + skip;
            pieces[count].iov_len = it->size - skip;
            skip = 0;
            offered += pieces[count].iov_len;
            if (pieces[count].iov_len > 0)
                ++count;
        }
        if (count == 0)
            return true;
        for (;;) {
            ssize_t n;
            if (m_stream.IsSocket()) {
                msghdr message{};
                message.msg_iov = pieces;
                message.msg_iovlen = std::size_t(count);
                n = ::sendmsg(m_stream.Fd(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            } else {
                n = ::writev(m_stream.Fd(), pieces, count);
            }
            if (n >= 0) {
                written(std::size_t(n));
                return std::size_t(n) == offered;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                fail(errno);
            return false;
        }
    }

    void written(std::size_t bytes)
    {
        m_outBytes -= bytes;
        m_entryWritten += bytes;
        while (!m_entries.empty() && m_entryWritten >= m_entries.front()) {
            m_entryWritten -= m_entries.front();
            m_entries.pop_front();
        }
        fewer(bytes);
        while (bytes > 0 && !m_chunks.empty()) {
            const std::size_t left = m_chunks.front().size - m_headWritten;
            if (bytes < left) {
                m_headWritten += bytes;
                break;
            }
            bytes -= left;
            m_headWritten = 0;
            if (!m_spare && m_chunks.front().capacity <= 2 * kChunk) {
                m_spare.emplace(std::move(m_chunks.front()));
                m_spare->size = 0;
            }
            m_chunks.pop_front();
        }
    }

    // Less waits; the window's thread hears of it where that matters to it.
    void fewer(std::size_t bytes)
    {
        const std::size_t before = m_waiting.fetch_sub(bytes);
        if (before > kResumeAt && before - bytes <= kResumeAt)
            m_tell(TLogNews::Fewer);
        if (before == bytes && m_emptyWanted.exchange(false))
            m_tell(TLogNews::Empty);
    }

    void fail(int error)
    {
        m_error.store(error);
        m_failed.store(true);
        m_chunks.clear();
        m_entries.clear();
        m_spare.reset();
        m_outBytes = 0;
        m_headWritten = 0;
        m_entryWritten = 0;
        m_next = 0;
        m_queue.clear();
        m_waiting.store(0);
        m_tell(TLogNews::Failed);
    }

    const TStandardStream &m_stream;
    const std::function<void(TLogNews)> m_tell; // called on this thread
    std::thread m_thread;
    int m_wake = -1; // eventfd: a hand-over to a sleeping writer, or the end

    // Shared with the window's thread.
    std::mutex m_mutex;
    std::deque<TLogBatch> m_inbox;
    std::vector<TLogBatch> m_spares;
    bool m_idle = false; // asleep until woken
    bool m_stop = false;
    bool m_finishing = false;
    Clock::time_point m_deadline;
    std::atomic<std::size_t> m_waiting{0}; // handed over and not yet written
    std::atomic<bool> m_emptyWanted{false};
    std::atomic<bool> m_failed{false};
    std::atomic<int> m_error{0};
    std::size_t m_lost = 0; // read once the thread has ended

    // The thread's own.
    struct TChunk // a piece of the converted output
    {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
        std::size_t capacity = 0;

        explicit TChunk(std::size_t room) : bytes(new char[room]), capacity(room) {}
    };
    std::deque<TLogBatch> m_queue; // handed over, not yet wholly converted
    std::size_t m_next = 0;        // the front batch's next entry to convert
    std::deque<TChunk> m_chunks;     // converted, front first
    std::size_t m_headWritten = 0;   // bytes of the front chunk already written
    std::size_t m_outBytes = 0;
    std::deque<std::uint32_t> m_entries; // bytes of each converted entry not wholly written
    std::size_t m_entryWritten = 0;      // of the front one
    std::optional<TChunk> m_spare;       // a written chunk kept for reuse
    std::int64_t m_prefixSecond = -1;
    char m_prefix[64] = {};
    std::size_t m_prefixBytes = 0;
};

void TLogBatch::grow(std::size_t more)
{
    const std::size_t capacity = std::max({m_capacity * 2, m_size + more, std::size_t(64) << 10});
    std::unique_ptr<char[]> bytes(new char[capacity]);
    if (m_size > 0)
        std::memcpy(bytes.get(), m_bytes.get(), m_size);
    m_bytes = std::move(bytes);
    m_capacity = capacity;
}

TLogOutput::TLogOutput(int fd, QObject *parent) : QObject(parent), m_stream(fd, TStandardStream::Writing)
{
    // A pipe takes at most its size a write: the more it holds, the fewer
    // writes a flood needs. The system may refuse; the pipe works either way.
    if (m_stream.IsPipe())
        (void)::fcntl(m_stream.Fd(), F_SETPIPE_SZ, kPipeSize);
    // From the writer's thread: heard on this one, from the loop.
    m_writer = std::make_unique<TLogWriter>(m_stream, [this](TLogNews news) {
        QMetaObject::invokeMethod(this, [this, news] { heard(news); }, Qt::QueuedConnection);
    });
    // The writer gets a pass's entries at once, at signals the loop gives
    // anyway: aboutToBlock before it may wait, awake at a pass that may not
    // (and after a wait), so no entry stays behind while the loop sleeps. A
    // posted event would cost the loop a wake-up of its own at every pass.
    if (QAbstractEventDispatcher *loop = QAbstractEventDispatcher::instance(thread())) {
        connect(loop, &QAbstractEventDispatcher::aboutToBlock, this, &TLogOutput::handOver);
        connect(loop, &QAbstractEventDispatcher::awake, this, &TLogOutput::handOver);
    }
    if (const int error = m_writer->Start()) {
        std::fprintf(stderr, "pellum: cannot write the log to standard output (%s); it goes on in the window only\n",
                     std::strerror(error));
        m_failureReported = true;
        m_open = false;
    }
}

TLogOutput::~TLogOutput()
{
    m_writer.reset(); // stopped before the descriptor closes
}

void TLogOutput::setTimestamps(bool on)
{
    // A batch's entries are either all stamped or none.
    if (on != m_timestamps && !m_staging.empty())
        handOver();
    m_timestamps = on;
    m_countedBeside = counted(0, on);
}

void TLogOutput::stamp()
{
    // The entry's own time, not the write's.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    m_staging.stamp(std::int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

void TLogOutput::handOver()
{
    if (m_staging.empty())
        return;
    if (!m_open || m_writer->Failed()) {
        m_staging.clear();
        return;
    }
    m_writer->Hand(m_staging);
    updateBacklog();
}

bool TLogOutput::Failed() const
{
    return m_writer->Failed() || m_failureReported;
}

bool TLogOutput::Drained() const
{
    if (!m_open || m_writer->Failed())
        return true;
    const bool handedWritten = m_writer->WrittenElseTell();
    return handedWritten && m_staging.empty();
}

std::size_t TLogOutput::WaitingBytes() const
{
    return m_writer->Failed() ? 0 : m_staging.counted + m_writer->Waiting();
}

void TLogOutput::heard(TLogNews news)
{
    if (m_finished)
        return;
    switch (news) {
    case TLogNews::Fewer:
        updateBacklog();
        break;
    case TLogNews::Failed:
        reportFailure();
        m_open = false;
        m_staging.clear();
        updateBacklog();
        if (OnDrained)
            OnDrained();
        break;
    case TLogNews::Empty:
        if (OnDrained)
            OnDrained();
        break;
    }
}

void TLogOutput::reportFailure()
{
    if (m_failureReported)
        return;
    m_failureReported = true;
    std::fprintf(stderr, "pellum: cannot write the log to standard output (%s); it goes on in the window only\n",
                 std::strerror(m_writer->Error()));
}

void TLogOutput::updateBacklog()
{
    const bool failed = m_writer->Failed();
    const std::size_t handed = failed ? 0 : m_writer->Waiting();
    const std::size_t waiting = m_staging.counted + handed;
    const bool backlogged = !failed && (m_backlogged ? waiting > kResumeAt : waiting > kMostWaiting);
    // Backlogged, Write() need not look: the hand-overs and the writer do.
    m_room = backlogged || failed ? SIZE_MAX : kMostWaiting - handed;
    if (backlogged == m_backlogged)
        return;
    m_backlogged = backlogged;
    if (OnBacklogChanged)
        OnBacklogChanged(backlogged);
}

std::size_t TLogOutput::FinishWithin(int ms)
{
    if (m_finished)
        return 0;
    m_finished = true;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    if (!m_open)
        return 0;
    m_open = false;
    if (!m_staging.empty() && !m_writer->Failed())
        m_writer->Hand(m_staging);
    const std::size_t lost = m_writer->Finish(deadline);
    if (m_writer->Failed())
        reportFailure();
    if (lost == 1)
        std::fputs("pellum: 1 log entry was not written to standard output\n", stderr);
    else if (lost > 1)
        std::fprintf(stderr, "pellum: %zu log entries were not written to standard output\n", lost);
    return lost;
}
