#pragma once

// A plain TCP client for tests, on 127.0.0.1. Every wait is bounded by a
// deadline and, unless told otherwise, keeps the Qt event loop turning (the
// server under test lives in the same thread).

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <string>
#include <string_view>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// A port that nothing uses now, for a program the test starts. It is taken
// below the system's range for port 0 and outgoing connections: a port from
// that range can go to another test's client between this check and the
// program's own bind.
inline unsigned freePort()
{
    unsigned low = 32768;
    if (FILE *range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%u", &low) != 1)
            low = 32768;
        std::fclose(range);
    }
    const auto bindable = [](unsigned port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        ::close(fd);
        return bound ? unsigned(ntohs(a.sin_port)) : 0u;
    };
    // Above the ports services are usually given.
    constexpr unsigned kFirst = 10000;
    if (low > kFirst + 1000) {
        static std::minstd_rand pick(unsigned(::getpid()) * 2654435761u ^ unsigned(std::time(nullptr)));
        for (int attempt = 0; attempt < 100; ++attempt)
            if (const unsigned port = bindable(kFirst + unsigned(pick() % (low - kFirst))))
                return port;
    }
    return bindable(0);
}

class Peer
{
public:
    static constexpr int kWaitMs = 5000;

    // The descriptor exists from the start, so options can be set before connecting.
    Peer() { open(); }
    // Connected at once, waiting on the handshake only: the kernel completes
    // it before any accept, so a test can keep the accept waiting.
    explicit Peer(unsigned port, bool smallReceiveBuffer = false) : Peer()
    {
        if (smallReceiveBuffer)
            setReceiveBuffer(4096);
        connectTo(port, kWaitMs, false);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    ~Peer() { closeNow(); }

    bool connectTo(unsigned port, int timeoutMs = kWaitMs, bool turnLoop = true)
    {
        if (m_attempted || m_fd < 0) {
            closeNow(); // a socket connects once
            open();
        }
        m_attempted = true;
        if (m_fd < 0)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return m_connected = true;
        if (errno != EINPROGRESS)
            return false;
        if (turnLoop) {
            if (!waitFor(POLLOUT, QDeadlineTimer(timeoutMs)))
                return false;
        } else {
            pollfd p{m_fd, POLLOUT, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return false;
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len);
        m_error = err;
        return m_connected = err == 0;
    }
    bool connected() const { return m_connected; }
    int error() const { return m_error; }

    unsigned localPort() const
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    }

    // Sends everything, waiting (bounded) while the socket is full.
    bool send(std::string_view bytes, int timeoutMs = kWaitMs)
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
            if (!waitFor(POLLOUT, deadline))
                return false;
        }
        return true;
    }

    // Sends everything without turning the loop, then waits (bounded) until
    // the other end's system holds it all: the server under test finds the
    // bytes waiting whole when it next reads. False when they did not fit.
    bool sendWhileLoopIsBusy(std::string_view bytes, int timeoutMs = kWaitMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!bytes.empty()) {
            const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0)
                bytes.remove_prefix(std::size_t(n));
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            else if (deadline.hasExpired())
                return false;
            else
                ::usleep(1000);
        }
        // Loopback acknowledges what the receiving socket has queued.
        for (;;) {
            int unacknowledged = 0;
            if (::ioctl(m_fd, SIOCOUTQ, &unacknowledged) < 0)
                return false;
            if (unacknowledged == 0)
                return true;
            if (deadline.hasExpired())
                return false;
            ::usleep(1000);
        }
    }

    // Reads until `count` bytes have come, the stream ends, or time runs out.
    std::string read(std::size_t count, int timeoutMs = kWaitMs)
    {
        std::string out;
        QDeadlineTimer deadline(timeoutMs);
        while (out.size() < count && !ended()) {
            if (!take(out, count - out.size()) && !waitFor(POLLIN, deadline))
                break;
        }
        return out;
    }

    // At most `most` bytes, as soon as some have come (or the stream ended).
    std::string readSome(std::size_t most, int timeoutMs = kWaitMs)
    {
        std::string out;
        QDeadlineTimer deadline(timeoutMs);
        while (out.empty() && !ended()) {
            if (!take(out, most) && !waitFor(POLLIN, deadline))
                break;
        }
        return out;
    }

    // Reads until the stream ends (orderly or by reset) or time runs out.
    std::string readToEnd(int timeoutMs = kWaitMs) { return read(std::string::npos, timeoutMs); }

    // Waits (bounded) for the stream to end; true when it did.
    bool waitForEnd(int timeoutMs = kWaitMs)
    {
        readToEnd(timeoutMs);
        return ended();
    }

    // After an orderly end, whether a reset followed it (a close that
    // discards data resets right behind its FIN, which a reader that stops
    // at the end of the stream would never notice).
    bool resetFollowed()
    {
        spin(50);
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len);
        tcp_info info{};
        len = sizeof info;
        ::getsockopt(m_fd, IPPROTO_TCP, TCP_INFO, &info, &len);
        return m_reset || err != 0 || info.tcpi_state != TCP_CLOSE_WAIT;
    }

    bool sawEndOfStream() const { return m_eof; }
    bool sawReset() const { return m_reset; }
    bool ended() const { return m_eof || m_reset; }

    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }
    // An orderly close.
    void closeNow()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_connected = m_attempted = m_eof = m_reset = false;
        m_error = 0;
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
    void open() { m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

    // One read of at most `most` bytes; true when it got some or the stream ended.
    bool take(std::string &out, std::size_t most)
    {
        char buf[1 << 16];
        const ssize_t n = ::recv(m_fd, buf, std::min(most, sizeof buf), 0);
        if (n > 0) {
            out.append(buf, std::size_t(n));
            return true;
        }
        if (n == 0)
            m_eof = true;
        else if (errno == ECONNRESET)
            m_reset = true;
        return ended();
    }

    bool waitFor(short events, const QDeadlineTimer &deadline)
    {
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
    int m_error = 0;
    bool m_connected = false;
    bool m_attempted = false;
    bool m_eof = false;
    bool m_reset = false;
};
