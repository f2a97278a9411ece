#include "console/logoutput.h"

#include "platform/base/visibletext.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The queue's pieces: big enough for large writes, small enough that the
// last, partly filled one wastes little of the bound.
constexpr qsizetype kChunk = 256 << 10;
// Reading resumes once the queue is down to this, not at the first byte
// under the bound, so that a slow reader does not toggle it every pass.
constexpr std::size_t kResumeAt = TLogOutput::kMostWaiting / 2;
constexpr int kMostPieces = 64; // a writev of at most 16 MiB
// What an unprivileged process may ask of a pipe by default.
constexpr int kPipeSize = 1 << 20;

// The most appendTerminalLines() can add for an entry.
qsizetype worstCase(std::size_t entryBytes, std::size_t prefixBytes)
{
    return qsizetype(entryBytes * 4 + (entryBytes / 2 + 1) * (prefixBytes + 1));
}

} // namespace

TLogOutput::TLogOutput(int fd, QObject *parent) : QObject(parent), m_stream(fd, TStandardStream::Writing)
{
    // A pipe takes at most its size a write: the more it holds, the fewer
    // passes a flood needs. The system may refuse; the pipe works either way.
    if (m_stream.IsPipe())
        (void)::fcntl(m_stream.Fd(), F_SETPIPE_SZ, kPipeSize);
}

TLogOutput::~TLogOutput()
{
    delete m_writable; // before the descriptor closes
    m_writable = nullptr;
}

void TLogOutput::Write(std::string_view entry)
{
    if (m_failed)
        return;
    std::string_view prefix;
    if (m_timestamps) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (now.tv_sec != m_prefixSecond) {
            m_prefixSecond = now.tv_sec;
            tm local{};
            const time_t seconds = now.tv_sec;
            ::localtime_r(&seconds, &local);
            char text[64];
            const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000", &local);
            const long offsetMinutes = local.tm_gmtoff / 60;
            const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
            std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld ", offsetMinutes < 0 ? '-' : '+', magnitude / 60,
                          magnitude % 60);
            m_prefix = text;
        }
        const long ms = now.tv_nsec / 1000000;
        char *digits = m_prefix.data() + 20; // after "YYYY-MM-DDThh:mm:ss."
        digits[0] = char('0' + ms / 100);
        digits[1] = char('0' + ms / 10 % 10);
        digits[2] = char('0' + ms % 10);
        prefix = std::string_view(m_prefix.constData(), std::size_t(m_prefix.size()));
    }

    const qsizetype room = worstCase(entry.size(), prefix.size());
    if (m_chunks.empty() || m_chunks.back().capacity() - m_chunks.back().size() < room) {
        QByteArray chunk;
        if (!m_spare.isNull() && m_spare.capacity() >= room)
            chunk.swap(m_spare);
        chunk.reserve(std::max(kChunk, room));
        m_chunks.push_back(std::move(chunk));
    }
    QByteArray &back = m_chunks.back();
    const qsizetype before = back.size();
    appendTerminalLines(back, entry, prefix);
    const std::size_t added = std::size_t(back.size() - before);
    m_entries.push_back(std::uint32_t(std::min<std::size_t>(added, UINT32_MAX)));
    m_waitingBytes += added;
    updateBacklog();
    scheduleFlush();
}

void TLogOutput::scheduleFlush()
{
    if (m_flushPosted || (m_writable && m_writable->isEnabled()))
        return;
    m_flushPosted = true;
    // From the loop, once the handler that logged has returned: every entry
    // of that pass goes out in the one write.
    QMetaObject::invokeMethod(this, &TLogOutput::flush, Qt::QueuedConnection);
}

void TLogOutput::flush()
{
    m_flushPosted = false;
    if (m_failed || m_waitingBytes == 0)
        return;
    writeOnce();
    if (m_failed)
        return;
    const bool waiting = m_waitingBytes > 0;
    if (waiting && !m_writable) {
        m_writable = new QSocketNotifier(m_stream.Fd(), QSocketNotifier::Write, this);
        connect(m_writable, &QSocketNotifier::activated, this, &TLogOutput::flush);
    }
    // Write readiness is level-triggered: armed only while output waits.
    if (m_writable)
        m_writable->setEnabled(waiting);
    if (!waiting && OnDrained)
        OnDrained();
}

bool TLogOutput::writeOnce()
{
    iovec pieces[kMostPieces];
    int count = 0;
    std::size_t skip = m_headWritten;
    for (auto it = m_chunks.begin(); it != m_chunks.end() && count < kMostPieces; ++it) {
        pieces[count].iov_base = const_cast<char *>(it->constData()) + skip;
        pieces[count].iov_len = std::size_t(it->size()) - skip;
        skip = 0;
        if (pieces[count].iov_len > 0)
            ++count;
    }
    if (count == 0)
        return false;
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
        ++m_writes;
        if (n >= 0) {
            written(std::size_t(n));
            return n > 0;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            fail(errno);
        return false;
    }
}

void TLogOutput::written(std::size_t bytes)
{
    m_waitingBytes -= bytes;
    m_entryWritten += bytes;
    while (!m_entries.empty() && m_entryWritten >= m_entries.front()) {
        m_entryWritten -= m_entries.front();
        m_entries.pop_front();
    }
    while (bytes > 0 && !m_chunks.empty()) {
        const std::size_t left = std::size_t(m_chunks.front().size()) - m_headWritten;
        if (bytes < left) {
            m_headWritten += bytes;
            break;
        }
        bytes -= left;
        m_headWritten = 0;
        if (m_spare.isNull() && m_chunks.front().capacity() <= 2 * kChunk) {
            m_spare.swap(m_chunks.front());
            m_spare.resize(0);
        }
        m_chunks.pop_front();
    }
    updateBacklog();
}

void TLogOutput::fail(int error)
{
    m_failed = true;
    std::fprintf(stderr, "pellum: cannot write the log to standard output (%s); it goes on in the window only\n",
                 std::strerror(error));
    m_chunks.clear();
    m_entries.clear();
    m_spare = QByteArray();
    m_waitingBytes = 0;
    m_headWritten = 0;
    m_entryWritten = 0;
    if (m_writable)
        m_writable->setEnabled(false);
    updateBacklog();
    if (OnDrained)
        OnDrained();
}

void TLogOutput::updateBacklog()
{
    const bool backlogged = !m_failed && (m_backlogged ? m_waitingBytes > kResumeAt : m_waitingBytes > kMostWaiting);
    if (backlogged == m_backlogged)
        return;
    m_backlogged = backlogged;
    if (OnBacklogChanged)
        OnBacklogChanged(backlogged);
}

std::size_t TLogOutput::FinishWithin(int ms)
{
    if (m_writable)
        m_writable->setEnabled(false);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!m_failed && m_waitingBytes > 0) {
        if (writeOnce())
            continue;
        if (m_failed)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd w{m_stream.Fd(), POLLOUT, 0};
        if (::poll(&w, 1, int(left.count()) + 1) < 0 && errno != EINTR)
            break;
    }
    const std::size_t lost = m_failed ? 0 : m_entries.size();
    if (lost == 1)
        std::fputs("pellum: 1 log entry was not written to standard output\n", stderr);
    else if (lost > 1)
        std::fprintf(stderr, "pellum: %zu log entries were not written to standard output\n", lost);
    return lost;
}
