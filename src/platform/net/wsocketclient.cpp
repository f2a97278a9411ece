#include "platform/net/wsocketclient.h"

#include "platform/net/socketerror.h"
#include "platform/net/wsocketserver.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What a read asks for when the system reports nothing ready.
constexpr std::size_t kDefaultRead = 255;
constexpr std::size_t kKeptReadBuffer = 64u << 10;
constexpr std::size_t kReadBudget = 64u << 10;
// A read cut short by the budget leaves the limit to the read that takes
// the rest, so that a long line waiting whole is delivered whole; unless the
// unfinished line grows past this. From there on each read judges it, against
// the limit itself, so a larger limit is never exceeded early.
constexpr std::size_t kMostDeferred = 1u << 20;
// Enough to empty a receive buffer before a close; a peer that floods us
// faster than that is reset, and has earned it.
constexpr std::size_t kMostDiscarded = 16u << 20;

// A send refused with one of these finds the connection gone: it is closed
// quietly, where any other refusal is raised.
bool connectionGone(int code)
{
    return code == WSAEINVAL || code == WSAENOTSOCK || code == WSAECONNABORTED || code == WSAECONNRESET
        || code == WSAENOTCONN;
}

} // namespace

// The line-limit handler's answer while it runs. It lives on the raising
// frame, so that a handler which destroys this client can still set it, and
// the client knows it, so that a close from inside the handler can read it.
class TWSocketClient::LimitHandlerScope
{
public:
    explicit LimitHandlerScope(TWSocketClient *client) : client(client), outer(client->m_limitScope)
    {
        client->m_limitScope = this;
    }
    ~LimitHandlerScope()
    {
        if (client)
            client->m_limitScope = outer;
    }
    LimitHandlerScope(const LimitHandlerScope &) = delete;
    LimitHandlerScope &operator=(const LimitHandlerScope &) = delete;

    bool ClearData = true;
    TWSocketClient *client; // null once the client is destroyed
    LimitHandlerScope *outer;
};

TWSocketClient::TWSocketClient(TWSocketServer *owner) : QObject(owner), m_server(owner)
{
}

TWSocketClient::~TWSocketClient()
{
    try {
        closeSilently();
    } catch (...) {
    }
    for (LimitHandlerScope *scope = m_limitScope; scope; scope = scope->outer)
        scope->client = nullptr;
    delete m_readNotifier;
    delete m_writeNotifier;
}

void TWSocketClient::adoptSocket(int fd, std::string peerAddr, std::string peerPort)
{
    Q_ASSERT(fd >= 0 && m_fd < 0); // once, with a descriptor
    // Owned from here on, so a failure below still closes it with us.
    m_fd = fd;
    m_sessionClosed = false;
    m_silent = false;
    m_outQueue.clear();
    m_outHead = 0;
    m_lines.clear();
    m_limitDeferred = false;

    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &TWSocketClient::onReadable);
    m_readNotifier->setEnabled(!m_readPaused);
    // Write readiness is level-triggered: armed only while output waits.
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &TWSocketClient::onWritable);
    m_state = wsConnected;
    m_peerAddr = std::move(peerAddr);
    m_peerPort = std::move(peerPort);
}

std::string TWSocketClient::localEnd(bool port) const
{
    if (m_state != wsBound && m_state != wsConnected && m_state != wsListening)
        return "error";
    return localEndText(m_fd, port);
}

std::string TWSocketClient::GetXAddr() const
{
    return localEnd(false);
}

std::string TWSocketClient::GetXPort() const
{
    return localEnd(true);
}

std::string TWSocketClient::ReceiveStr()
{
    return std::string(ReceiveView());
}

int TWSocketClient::RcvdCount() const
{
    return int(m_lines.pendingSize());
}

std::size_t TWSocketClient::BufferedBytes() const
{
    return m_outQueue.size() - m_outHead;
}

// ---- reading ---------------------------------------------------------------

void TWSocketClient::onReadable()
{
    guardNotification(this, [this] { readAvailable(); }, &TWSocketClient::handleBgException);
}

void TWSocketClient::readAvailable()
{
    if (!readLoop())
        return;
    // A burst may have grown the buffer to the size of the receive window;
    // an idle connection does not keep that.
    if (m_readBuf.size() > kKeptReadBuffer)
        std::string().swap(m_readBuf);
}

bool TWSocketClient::readLoop()
{
    // A peer that floods must not hold the window: one notification takes
    // at most kReadBudget bytes, and the level-triggered notifier brings the
    // rest on the next turn of the loop, after input and painting.
    std::size_t budget = kReadBudget;
    keepOffered();
    while (m_state == wsConnected && m_fd >= 0 && !m_readPaused) {
        int ready = 0;
        if (::ioctl(m_fd, FIONREAD, &ready) < 0)
            ready = 0;
        const std::size_t want = std::min(ready > 0 ? std::size_t(ready) : kDefaultRead, budget);
        if (m_readBuf.size() < want)
            m_readBuf.resize(want);

        const ssize_t n = ::recv(m_fd, m_readBuf.data(), want, 0);
        if (n == 0) {
            // The peer has finished: everything it sent is processed by now.
            closeSocket(true);
            return sessionClosed();
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            return closedByError();
        }
        // Bytes the system had ready and this read left behind belong to the
        // same read as far as the line limit goes.
        if (!processRead(m_readBuf.data(), std::size_t(n), std::size_t(n) < std::size_t(ready)))
            return false;
        if (m_state != wsConnected || m_fd < 0)
            return true;
        budget -= std::size_t(n);
        if (budget == 0)
            return true;
        if (::ioctl(m_fd, FIONREAD, &ready) < 0 || ready <= 0)
            return true;
    }
    return true;
}

bool TWSocketClient::offer(std::string_view bytes, const TRaiseGuard &guard)
{
    m_offered = bytes;
    if (!raiseEvent(guard, TFaultPolicy::Drop, OnDataAvailable, this, std::uint16_t(0)).alive)
        return false;
    // Whatever a read from inside the handler left on offer, this offer
    // ended it, so nothing points into the copy any more.
    m_offered = std::string_view();
    if (!m_offeredKept.empty())
        std::string().swap(m_offeredKept);
    return true;
}

void TWSocketClient::keepOffered()
{
    if (m_offered.empty() || m_offered.data() == m_offeredKept.data())
        return;
    m_offeredKept.assign(m_offered);
    m_offered = m_offeredKept;
}

bool TWSocketClient::processRead(const char *data, std::size_t size, bool moreReady)
{
    // A judgement put off by the last read is this read's now.
    m_limitDeferred = false;
    // One guard for every raise of this read: the first that finds this
    // client destroyed returns at once, so none after it could ask.
    const TRaiseGuard guard(this);
    if (!LineMode)
        return offer(std::string_view(data, size), guard);
    m_lines.setEditing(LineEdit);
    if (m_lines.lineEnd() != LineEnd)
        m_lines.setLineEnd(LineEnd); // restarts the line-end search
    m_lines.append(data, size);

    // Each line leaves the pending bytes as it is offered, so a close from
    // the handler cannot offer it a second time as the unfinished line. Its
    // bytes stay where they are: dropping only moves the head, and only the
    // next append moves bytes, after keepOffered() has copied any on offer.
    while (std::size_t length = m_lines.nextLine()) {
        const std::string_view line = m_lines.peek(length);
        m_lines.drop(length);
        if (!offer(line, guard))
            return false;
        if (m_state != wsConnected)
            return true;
    }

    m_limitDeferred = moreReady && m_lines.pendingSize() <= kMostDeferred;
    return m_limitDeferred || checkLineLimit(guard);
}

bool TWSocketClient::checkLineLimit()
{
    return checkLineLimit(TRaiseGuard(this));
}

bool TWSocketClient::checkLineLimit(const TRaiseGuard &guard)
{
    m_limitDeferred = false;
    const std::size_t pending = m_lines.pendingSize();
    const std::size_t limit = LineLimit < 0 ? kMostPending : std::size_t(LineLimit);
    if (pending <= limit)
        return true;
    LimitHandlerScope answer(this);
    const int count = int(std::min<std::size_t>(pending, INT_MAX));
    if (!raiseEvent(guard, TFaultPolicy::Drop, OnLineLimitExceeded, this, count, answer.ClearData).alive)
        return false;
    if (answer.ClearData)
        m_lines.clear();
    return true;
}

void TWSocketClient::SetReadPaused(bool paused)
{
    if (paused == m_readPaused)
        return;
    m_readPaused = paused;
    // Readiness is level-triggered: once enabled again, the notifier brings
    // what waits (or the peer's end) on the next pass of the loop.
    if (m_readNotifier)
        m_readNotifier->setEnabled(!paused);
}

// ---- writing ---------------------------------------------------------------

void TWSocketClient::SendStr(const std::string &bytes)
{
    if (m_state != wsConnected || m_fd < 0)
        raiseSocketError(WSAENOTCONN, "Send");
    if (bytes.empty())
        return;
    // Sent bytes are dropped from the front lazily; compacting once they are
    // the larger part keeps appends and sends linear in the bytes moved.
    if (m_outHead > 0 && m_outHead >= m_outQueue.size() / 2) {
        m_outQueue.erase(0, m_outHead);
        m_outHead = 0;
    }
    m_outQueue += bytes;
    tryToSend();
}

void TWSocketClient::tryToSend()
{
    while (m_fd >= 0 && m_outHead < m_outQueue.size()) {
        const ssize_t n = ::send(m_fd, m_outQueue.data() + m_outHead, m_outQueue.size() - m_outHead, MSG_NOSIGNAL);
        if (n >= 0) {
            m_outHead += std::size_t(n);
            continue;
        }
        const int err = errno;
        if (err == EINTR)
            continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (m_writeNotifier)
                m_writeNotifier->setEnabled(true);
            return;
        }
        const int code = winsockErrorFromErrno(err);
        if (connectionGone(code)) {
            Close();
            return;
        }
        raiseSocketError(code, "TryToSend failed");
    }
    m_outQueue.clear();
    m_outHead = 0;
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
}

void TWSocketClient::onWritable()
{
    guardNotification(this, [this] { tryToSend(); }, &TWSocketClient::handleBgException);
}

// ---- closing ---------------------------------------------------------------

void TWSocketClient::Close()
{
    if (m_fd < 0)
        return;
    closeSocket(true);
    (void)sessionClosed(); // the last thing done here: a handler may destroy us
}

void TWSocketClient::Abort()
{
    if (m_fd < 0)
        return;
    m_outQueue.clear();
    m_outHead = 0;
    closeSocket(false);
    (void)sessionClosed(); // the last thing done here: a handler may destroy us
}

void TWSocketClient::closeSilently()
{
    m_silent = true;
    m_lines.clear();
    m_limitDeferred = false;
    m_offered = std::string_view();
    std::string().swap(m_offeredKept);
    if (m_fd >= 0)
        closeSocket(true);
    m_sessionClosed = true;
    m_state = wsClosed;
}

bool TWSocketClient::closedByError()
{
    m_outQueue.clear();
    m_outHead = 0;
    closeSocket(false);
    return sessionClosed();
}

void TWSocketClient::retireNotifiers()
{
    // Disabled before the descriptor closes: a notifier left on a closed
    // number fires for whatever socket reuses it. Deleted later, since we
    // may be inside one of its own signals.
    for (QSocketNotifier **n : {&m_readNotifier, &m_writeNotifier}) {
        if (*n) {
            (*n)->setEnabled(false);
            (*n)->deleteLater();
            *n = nullptr;
        }
    }
}

void TWSocketClient::discardUnread()
{
    // Closing with received bytes unread makes Linux reset the connection.
    char sink[16384];
    std::size_t total = 0;
    while (total < kMostDiscarded) {
        const ssize_t n = ::recv(m_fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) {
            total += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
}

void TWSocketClient::closeSocket(bool shutdownWrite)
{
    retireNotifiers();
    if (m_fd >= 0) {
        discardUnread();
        if (shutdownWrite) {
            ::shutdown(m_fd, SHUT_WR);
            discardUnread();
        }
        // No linger option, on purpose: with a zero time-out the close would
        // reset the connection and lose the bytes still in flight. Without
        // one, what the system holds goes out, then the FIN.
        ::close(m_fd);
        m_fd = -1;
    }
    m_outQueue.clear();
    m_outHead = 0;
    m_state = wsClosed;
}

bool TWSocketClient::sessionClosed()
{
    m_state = wsClosed;
    if (m_sessionClosed)
        return true;
    m_sessionClosed = true;
    if (m_silent)
        return true;

    // A close from the line-limit handler discards the waiting bytes, as the
    // handler asked; any other close offers them as the last, unfinished line.
    const bool discard = m_limitScope && m_limitScope->ClearData;
    // Closed between the parts of one long read: the limit is judged on
    // what had come, so no line over it is ever offered.
    if (!discard && m_limitDeferred && !checkLineLimit())
        return false;
    if (!discard && LineMode && m_lines.pendingSize() > 0) {
        // Cleared before the offer, so that no other close offers it again.
        // Its bytes stay put: no read follows a close.
        const std::string_view rest = m_lines.pending();
        m_lines.clear();
        if (!offer(rest))
            return false;
    }
    m_lines.clear();
    if (m_server && !m_silent)
        m_server->queueClientClosed(this);
    return true;
}

void TWSocketClient::handleBgException(const std::exception &e)
{
    bool CanClose = true;
    if (!raiseBgException(OnBgException, this, e, CanClose).alive || !CanClose)
        return;
    try {
        Abort();
    } catch (...) {
    }
}
