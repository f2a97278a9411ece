#include "platform/net/wsocketserver.h"

#include "platform/net/socketerror.h"
#include "platform/net/wsocketclient.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The system's largest. A full accept queue on Linux does not refuse a client:
// its handshake is answered (with SYN cookies) and then dropped, so it
// believes itself connected and waits for ever. A burst must fit.
constexpr int kBacklog = SOMAXCONN;
constexpr int kFirstPauseMs = 100;
constexpr int kLongestPauseMs = 1000;

class ClientClosedEvent : public QEvent
{
public:
    explicit ClientClosedEvent(TWSocketClient *client)
        : QEvent(static_cast<QEvent::Type>(TWSocketServer::clientClosedEventType())), client(client)
    {
    }
    QPointer<TWSocketClient> client;
};

// Blanks and control characters, as the settings are trimmed.
std::string trimmed(const std::string &value)
{
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    auto first = std::find_if_not(value.begin(), value.end(), blank);
    auto last = std::find_if_not(value.rbegin(), value.rend(), blank).base();
    return first < last ? std::string(first, last) : std::string();
}

[[noreturn]] void raiseResolveError(const std::string &message)
{
    throw ESocketException("listen: " + message);
}

void resolveProto(const std::string &proto)
{
    // /etc/protocols may be missing in a minimal system: TCP is known anyway.
    if (strcasecmp(proto.c_str(), "tcp") == 0 || proto == "6")
        return;
    int number = -1;
    if (const protoent *p = getprotobyname(proto.c_str()))
        number = p->p_proto;
    else if (auto [end, ec] = std::from_chars(proto.data(), proto.data() + proto.size(), number);
             ec != std::errc() || end != proto.data() + proto.size())
        raiseResolveError("unknown protocol '" + proto + "'");
    if (number != IPPROTO_TCP)
        raiseResolveError("protocol '" + proto + "' is not supported for listening");
}

in_port_t resolvePort(const std::string &port)
{
    if (port[0] >= '0' && port[0] <= '9') {
        unsigned number = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (ec != std::errc() || end != port.data() + port.size() || number > 65535)
            raiseResolveError("invalid port number '" + port + "'");
        return htons(static_cast<in_port_t>(number));
    }
    if (const servent *s = getservbyname(port.c_str(), "tcp"))
        return static_cast<in_port_t>(s->s_port);
    raiseResolveError("unknown service '" + port + "'");
}

// The local end to bind, and its length: an IPv4 address in dotted form, an
// IPv6 address in any form inet_pton reads, with a scope where it has one
// ("fe80::1%eth0"), or else a host name, looked up for IPv4.
socklen_t resolveAddr(const std::string &addr, in_port_t port, sockaddr_storage &local)
{
    local = {};
    sockaddr_in v4{};
    if (inet_pton(AF_INET, addr.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = port;
        std::memcpy(&local, &v4, sizeof v4);
        return sizeof v4;
    }
    const bool ipv6 = addr.find(':') != std::string::npos;
    addrinfo hints{};
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ipv6 ? AI_NUMERICHOST : 0;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(addr.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found)
        raiseResolveError(rc == EAI_SYSTEM ? winsockErrorDesc(winsockErrorFromErrno(errno)) : gai_strerror(rc));
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
    if (ipv6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, found->ai_addr, sizeof v6);
        v6.sin6_port = port;
        std::memcpy(&local, &v6, sizeof v6);
        return sizeof v6;
    }
    std::memcpy(&v4, found->ai_addr, sizeof v4);
    v4.sin_port = port;
    std::memcpy(&local, &v4, sizeof v4);
    return sizeof v4;
}

bool isTransientAcceptError(int err)
{
    // The pending connection went away before we took it, or a signal came.
    return err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR || err == EPROTO;
}

bool isResourceAcceptError(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

} // namespace

TWSocketServer::TWSocketServer(QObject *parent) : QObject(parent)
{
}

TWSocketServer::~TWSocketServer()
{
    // Newest first; a connection that fails to close must not keep the
    // others open.
    while (!m_clients.empty()) {
        TWSocketClient *client = m_clients.back();
        m_clients.pop_back();
        try {
            client->closeSilently();
        } catch (...) {
        }
        delete client;
    }
    closeListener();
}

void TWSocketServer::assign(std::string &field, const std::string &value, const char *what)
{
    std::string v = trimmed(value);
    if (v == field)
        return;
    if (m_state != wsClosed)
        throw ESocketException(std::string("Cannot change ") + what + " if not closed");
    field = std::move(v);
}

void TWSocketServer::setProto(const std::string &value)
{
    assign(m_proto, value, "Proto");
}

void TWSocketServer::setPort(const std::string &value)
{
    assign(m_port, value, "Port");
}

void TWSocketServer::setAddr(const std::string &value)
{
    assign(m_addr, value, "Addr");
}

void TWSocketServer::Listen()
{
    if (m_port.empty())
        raiseSocketError(WSAEINVAL, "listen: port not assigned");
    if (m_proto.empty())
        raiseSocketError(WSAEINVAL, "listen: protocol not assigned");
    if (m_addr.empty())
        raiseSocketError(WSAEINVAL, "listen: address not assigned");
    if (m_state != wsClosed)
        raiseSocketError(WSAEINVAL, "listen: already listening");

    resolveProto(m_proto);
    const in_port_t port = resolvePort(m_port);
    sockaddr_storage local{};
    const socklen_t localLength = resolveAddr(m_addr, port, local);

    // Without IPv6 in the system, an IPv6 address fails here as a bad one.
    const int fd = ::socket(local.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        raiseLastSocketError("socket");
    auto fail = [this, fd](const char *operation) {
        const int err = errno;
        ::close(fd);
        m_fd = -1;
        m_state = wsClosed;
        raiseSocketError(winsockErrorFromErrno(err), operation);
    };

    // Only lets the port be bound again while old connections of it sit in
    // TIME_WAIT; a port that another listener holds still fails with WSAEADDRINUSE.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        fail("setsockopt(SO_REUSEADDR)");
    // "::" takes IPv4 clients too, whatever the system's default says; they
    // appear as IPv4 (see endText).
    const int off = 0;
    if (local.ss_family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0)
        fail("setsockopt(IPV6_V6ONLY)");
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), localLength) < 0)
        fail("Bind");
    m_fd = fd;
    m_state = wsBound;
    if (::listen(fd, kBacklog) < 0)
        fail("Listen");
    m_state = wsListening;
    m_pauseMs = 0;

    m_acceptNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, &TWSocketServer::onAcceptReady);
}

TWSocketClient *TWSocketServer::Client(int index) const
{
    if (index < 0 || index >= ClientCount())
        return nullptr;
    return m_clients[std::size_t(index)];
}

bool TWSocketServer::IsClient(const TWSocketClient *client) const
{
    return client && std::find(m_clients.begin(), m_clients.end(), client) != m_clients.end();
}

std::string TWSocketServer::localEnd(bool port) const
{
    if (m_state != wsBound && m_state != wsListening)
        return "error";
    return localEndText(m_fd, port);
}

std::string TWSocketServer::GetXPort() const
{
    return localEnd(true);
}

std::string TWSocketServer::GetXAddr() const
{
    return localEnd(false);
}

int TWSocketServer::clientClosedEventType()
{
    static const int type = QEvent::registerEventType();
    return type;
}

void TWSocketServer::queueClientClosed(TWSocketClient *client)
{
    Q_ASSERT(IsClient(client));
    QCoreApplication::postEvent(this, new ClientClosedEvent(client));
}

bool TWSocketServer::event(QEvent *e)
{
    if (e->type() == clientClosedEventType()) {
        TWSocketClient *client = static_cast<ClientClosedEvent *>(e)->client;
        guardNotification(this, [this, client] { clientClosed(client); }, &TWSocketServer::handleBgException);
        return true;
    }
    return QObject::event(e);
}

void TWSocketServer::onAcceptReady()
{
    guardNotification(this, [this] { acceptOne(); }, &TWSocketServer::handleBgException);
}

// One admission: make the client, tell the program, then serve or refuse it.
void TWSocketServer::acceptOne()
{
    TWSocketClient *client = makeClient();
    if (!client)
        return;
    // The handler may have closed the client, or destroyed either of us;
    // guarding the client guards us too, since it never outlives us.
    if (!raiseEvent(client, TFaultPolicy::Escape, OnClientConnect, this, client, std::uint16_t(0)).alive)
        return;
    if (!IsClient(client) || client->State() != wsConnected)
        return;
    serveOrRefuse(client);
}

void TWSocketServer::UnadmittedClient::operator()(TWSocketClient *client) const
{
    server->removeClient(client);
    delete client;
}

// The steps up to the adoption of the socket. The unfinished client is held
// here, so that whatever ends them early takes it off the list and frees it,
// without any event. Returns the adopted client, now the list's, or null when
// there was no connection to adopt.
TWSocketClient *TWSocketServer::makeClient()
{
    ++m_clientNumber;
    std::unique_ptr<TWSocketClient, UnadmittedClient> client(
        m_factory ? m_factory(this) : new TWSocketClient(this), UnadmittedClient{this});
    m_clients.push_back(client.get());

    if (!raiseEvent(this, TFaultPolicy::Escape, OnClientCreate, this).alive) {
        // Our destruction has freed every client, this one too.
        (void)client.release();
        return nullptr;
    }
    client->setObjectName(QString::fromStdString(Name() + "Client" + std::to_string(m_clientNumber)));
    client->Banner = Banner;

    std::string peerAddr;
    std::string peerPort;
    const int fd = acceptPending(peerAddr, peerPort);
    if (fd < 0)
        return nullptr;
    client->adoptSocket(fd, std::move(peerAddr), std::move(peerPort));
    return client.release();
}

// The pending connection's descriptor and its peer's end, or -1 when there
// is none to take now.
int TWSocketServer::acceptPending(std::string &peerAddr, std::string &peerPort)
{
    Q_ASSERT(m_fd >= 0 && m_state == wsListening);
    // The peer's end comes with the accept: asked for later, it is gone once
    // the peer has reset, and a client that has left is no fault of ours.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        m_pauseMs = 0;
        if (endText(peer, length, peerAddr, peerPort))
            return fd;
        // No end to name: a client that has left, as far as we can tell.
        ::close(fd);
        return -1;
    }
    const int err = errno;
    if (isTransientAcceptError(err)) {
        // The system had a descriptor for it: any shortage is over.
        m_pauseMs = 0;
        return -1;
    }
    if (isResourceAcceptError(err)) {
        // Reported once per episode: retries while the system stays short
        // would push everything else out of the log.
        const bool first = m_pauseMs == 0;
        pauseAccepting();
        if (!first)
            return -1;
    }
    raiseSocketError(winsockErrorFromErrno(err), "Accept");
}

// The busy decision. Either way the client's banner line goes out (when it
// has one); a client that is one too many gets the busy line instead, and is
// closed after it, whatever became of the line.
void TWSocketServer::serveOrRefuse(TWSocketClient *client)
{
    Q_ASSERT(IsClient(client) && client->State() == wsConnected);
    const bool room = MaxClients < 1 || MaxClients >= ClientCount();
    if (!room)
        client->Banner = BannerToBusy;
    // A send that finds the connection gone closes it, which may raise the
    // client's last events; what the send throws waits for the close.
    const TRaised sent = raiseEvent(client, TFaultPolicy::Defer, [client] {
        if (!client->Banner.empty())
            client->SendStr(client->Banner + "\r\n");
    });
    if (!room && sent.alive)
        client->Close();
    sent.rethrowDeferred();
}

void TWSocketServer::pauseAccepting()
{
    // The pending connection keeps the socket readable: stop listening to it
    // for a while instead of failing in a tight loop.
    if (!m_acceptNotifier)
        return;
    m_acceptNotifier->setEnabled(false);
    m_pauseMs = m_pauseMs == 0 ? kFirstPauseMs : std::min(m_pauseMs * 2, kLongestPauseMs);
    if (!m_acceptPause) {
        m_acceptPause = new QTimer(this);
        m_acceptPause->setSingleShot(true);
        connect(m_acceptPause, &QTimer::timeout, this, &TWSocketServer::resumeAccepting);
    }
    m_acceptPause->start(m_pauseMs);
}

void TWSocketServer::resumeAccepting()
{
    if (m_acceptNotifier && m_state == wsListening)
        m_acceptNotifier->setEnabled(true);
}

void TWSocketServer::clientClosed(TWSocketClient *client)
{
    if (!client || !IsClient(client))
        return;
    // The client lives as long as we do: only our destruction can have taken it.
    const TRaised raised = raiseEvent(this, TFaultPolicy::Defer, OnClientDisconnect, this, client, std::uint16_t(0));
    if (!raised.alive)
        return;
    // Out of the list at once, destroyed from the loop: the client may still
    // be on the stack below us (this can be delivered from inside its own
    // handlers).
    removeClient(client);
    client->deleteLater();
    raised.rethrowDeferred();
}

void TWSocketServer::removeClient(TWSocketClient *client)
{
    auto it = std::find(m_clients.begin(), m_clients.end(), client);
    if (it != m_clients.end())
        m_clients.erase(it);
}

void TWSocketServer::handleBgException(const std::exception &e)
{
    bool CanClose = true;
    if (!raiseBgException(OnBgException, this, e, CanClose).alive || !CanClose)
        return;
    try {
        closeListener();
    } catch (...) {
    }
}

void TWSocketServer::closeListener()
{
    if (m_acceptPause)
        m_acceptPause->stop();
    // The notifier goes before the descriptor: left on a closed number, it
    // would fire for whatever socket reuses it.
    if (m_acceptNotifier) {
        m_acceptNotifier->setEnabled(false);
        m_acceptNotifier->deleteLater();
        m_acceptNotifier = nullptr;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_state = wsClosed;
}
