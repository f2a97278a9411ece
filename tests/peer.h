#pragma once

// A plain TCP client for tests, on 127.0.0.1. Every wait keeps the Qt event
// loop turning (the server under test lives in the same process) and is
// bounded by a deadline.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

class Peer
{
public:
    Peer() = default;
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    ~Peer() { closeNow(); }

    bool connectTo(unsigned port, int timeoutMs = 5000)
    {
        closeNow();
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return true;
        if (errno != EINPROGRESS)
            return false;
        if (!waitFor(POLLOUT, timeoutMs))
            return false;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len);
        return err == 0;
    }

    unsigned localPort() const
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    }

    // Sends everything, waiting (bounded) while the socket is full.
    bool send(std::string_view bytes, int timeoutMs = 5000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!bytes.empty()) {
            const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(std::size_t(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            if (deadline.hasExpired() || !waitFor(POLLOUT, int(deadline.remainingTime())))
                return false;
        }
        return true;
    }

    // Reads until `count` bytes have come, the peer ends the stream, or time runs out.
    std::string read(std::size_t count, int timeoutMs = 5000)
    {
        std::string out;
        QDeadlineTimer deadline(timeoutMs);
        while (out.size() < count && !m_eof && !m_reset) {
            if (!readSome(out) && (deadline.hasExpired() || !waitFor(POLLIN, int(deadline.remainingTime()))))
                break;
        }
        return out;
    }

    // Reads until the stream ends (orderly or by reset) or time runs out.
    std::string readToEnd(int timeoutMs = 5000) { return read(std::string::npos, timeoutMs); }

    bool sawEndOfStream() const { return m_eof; }
    bool sawReset() const { return m_reset; }

    // Waits (bounded) for the stream to end; true when it did.
    bool waitForEnd(int timeoutMs = 5000)
    {
        std::string discard = readToEnd(timeoutMs);
        return m_eof || m_reset;
    }

    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }
    // An orderly close.
    void closeNow()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_eof = m_reset = false;
    }
    // Closes with a reset.
    void reset()
    {
        linger l{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        closeNow();
    }
    void setReceiveBuffer(int bytes) { ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
    int fd() const { return m_fd; }

    // Keeps the loop turning for a while, for "nothing more happens" checks.
    static void spin(int ms)
    {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }

private:
    bool readSome(std::string &out)
    {
        char buf[65536];
        const std::size_t want = out.size() < std::string::npos ? sizeof buf : sizeof buf;
        const ssize_t n = ::recv(m_fd, buf, want, 0);
        if (n > 0) {
            out.append(buf, std::size_t(n));
            return true;
        }
        if (n == 0)
            m_eof = true;
        else if (errno == ECONNRESET)
            m_reset = true;
        return n == 0 || errno == ECONNRESET;
    }

    bool waitFor(short events, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            pollfd p{m_fd, events, 0};
            if (::poll(&p, 1, 2) > 0)
                return true;
            if (deadline.hasExpired())
                return false;
        }
    }

    int m_fd = -1;
    bool m_eof = false;
    bool m_reset = false;
};
