#pragma once

#include "platform/net/netevents.h"

#include <QObject>
#include <exception>
#include <functional>
#include <string>
#include <vector>

class QSocketNotifier;
class QTimer;
class TWSocketClient;

// The listening component: accepts TCP connections and makes one client
// object for each, with the client kind set by the program.
class TWSocketServer : public QObject
{
    Q_OBJECT

public:
    using TClientFactory = std::function<TWSocketClient *(TWSocketServer *owner)>;

    explicit TWSocketServer(QObject *parent = nullptr);
    ~TWSocketServer() override;

    // Stored trimmed; empty means unassigned; changes only while wsClosed.
    void setProto(const std::string &value);
    void setPort(const std::string &value);
    void setAddr(const std::string &value);
    const std::string &Proto() const { return m_proto; }
    const std::string &Port() const { return m_port; }
    const std::string &Addr() const { return m_addr; }

    std::string Banner;
    std::string BannerToBusy = "Sorry, too many clients";
    int MaxClients = 0;

    // The class of the client objects that later admissions make.
    template <class Client>
    void setClientClass()
    {
        m_factory = [](TWSocketServer *owner) -> TWSocketClient * { return new Client(owner); };
    }

    TWSocketClientConnectEvent OnClientConnect;
    TWSocketClientConnectEvent OnClientDisconnect;
    TBgExceptionEvent OnBgException;
    TNotifyEvent OnClientCreate;

    void Listen();
    TSocketState State() const { return m_state; }
    std::string Name() const { return objectName().toStdString(); }

    int ClientCount() const { return int(m_clients.size()); }
    TWSocketClient *Client(int index) const;
    bool IsClient(const TWSocketClient *client) const;

    // The local port actually bound (useful when Port is "0").
    std::string GetXPort() const;
    std::string GetXAddr() const;

    // Event type of the client-closed notification. The application delivers
    // these ahead of any key or mouse input.
    static int clientClosedEventType();

    // The client's session-closed processing: queued, handled from the loop.
    void queueClientClosed(TWSocketClient *client);

protected:
    bool event(QEvent *e) override;

private:
    // Frees a client that was made but never adopted its socket, and takes
    // it off the list.
    struct UnadmittedClient
    {
        TWSocketServer *server;
        void operator()(TWSocketClient *client) const;
    };

    void onAcceptReady();
    void acceptOne();
    TWSocketClient *makeClient();
    int acceptPending(std::string &peerAddr, std::string &peerPort);
    void serveOrRefuse(TWSocketClient *client);
    void clientClosed(TWSocketClient *client);
    void removeClient(TWSocketClient *client);
    void handleBgException(const std::exception &e);
    void closeListener();
    void pauseAccepting();
    void resumeAccepting();
    void assign(std::string &field, const std::string &value, const char *what);
    std::string localEnd(bool port) const;

    std::string m_proto = "tcp";
    std::string m_port;
    std::string m_addr;
    TSocketState m_state = wsClosed;
    int m_fd = -1;
    int m_clientNumber = 0;
    QSocketNotifier *m_acceptNotifier = nullptr;
    QTimer *m_acceptPause = nullptr;
    int m_pauseMs = 0;
    TClientFactory m_factory;
    std::vector<TWSocketClient *> m_clients;
};
