#pragma once

#include "platform/net/linebuffer.h"
#include "platform/net/netevents.h"

#include <QObject>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

class QSocketNotifier;
class TWSocketServer;

// One accepted TCP connection. Made, owned and destroyed by its
// TWSocketServer; every event runs on the GUI thread from the connection's
// socket notifiers.
class TWSocketClient : public QObject
{
    Q_OBJECT

public:
    explicit TWSocketClient(TWSocketServer *owner);
    ~TWSocketClient() override;

    // LineLimit for no limit on an unfinished line (any negative value does);
    // memory still bounds one: past kMostPending bytes the limit is exceeded.
    static constexpr int kNoLineLimit = -1;
    static constexpr std::size_t kMostPending = std::size_t(64) << 20;

    // Settings
    std::string Banner;
    bool LineMode = false;
    bool LineEdit = false;
    int LineLimit = 65536;
    std::string LineEnd = "\r\n";
    bool LineEcho = false; // kept with the line settings; no effect here: nothing is echoed

    // Events
    TDataAvailable OnDataAvailable;
    TLineLimitExceeded OnLineLimitExceeded;
    TBgExceptionEvent OnBgException;

    std::string Name() const { return objectName().toStdString(); }
    TSocketState State() const { return m_state; }
    const std::string &PeerAddr() const { return m_peerAddr; }
    const std::string &PeerPort() const { return m_peerPort; }
    TWSocketServer *Server() const { return m_server; }

    // The connection's own end as the system reports it now; "error" unless
    // bound, connected or listening, or when the system cannot say.
    std::string GetXAddr() const;
    std::string GetXPort() const;

    // The line on offer during OnDataAvailable (line end included), taken:
    // a second call in the same event returns nothing.
    std::string ReceiveStr();
    // The same, taken without a copy. The bytes are the connection's own and
    // stay valid until the handler returns, as long as it does not turn the
    // event loop (a read meanwhile may move them).
    std::string_view ReceiveView() { return std::exchange(m_offered, std::string_view()); }
    // Bytes that arrived and wait for the line mode: how many.
    int RcvdCount() const;

    // Queues the bytes and hands the system as much as it takes now; never blocks.
    void SendStr(const std::string &bytes);
    std::size_t BufferedBytes() const;

    // While paused nothing more is read, so TCP holds the peer back; resuming
    // reads what waited, a close by the peer included. The closes work
    // either way.
    void SetReadPaused(bool paused);
    bool ReadPaused() const { return m_readPaused; }

    // Graceful close: what was handed to the system reaches the peer, then
    // an orderly end of stream.
    void Close();
    // Abortive close: whatever is still queued here is dropped.
    void Abort();

    // Called by the server at admission with a freshly accepted descriptor
    // and the peer's end as the accept reported it.
    void adoptSocket(int fd, std::string peerAddr, std::string peerPort);
    // The server's teardown: close without any further event.
    void closeSilently();

private:
    // The read path raises events, and a handler may destroy this client (by
    // destroying its server). Each function below that returns bool returns
    // false when that happened, as the raise reported it: the caller then
    // touches nothing of it and returns at once.
    void onReadable();
    void onWritable();
    void readAvailable();
    [[nodiscard]] bool readLoop();
    // moreReady: the system still holds bytes that came with these.
    [[nodiscard]] bool processRead(const char *data, std::size_t size, bool moreReady);
    [[nodiscard]] bool checkLineLimit();
    [[nodiscard]] bool checkLineLimit(const TRaiseGuard &guard);
    // Raises OnDataAvailable with these bytes on offer. They are the
    // connection's own (the read buffer or the pending bytes) and must stay
    // where they are until the handler returns: see keepOffered().
    [[nodiscard]] bool offer(std::string_view bytes, const TRaiseGuard &guard);
    [[nodiscard]] bool offer(std::string_view bytes) { return offer(bytes, TRaiseGuard(this)); }
    // A read from inside a data handler (one that turns the event loop)
    // reuses the bytes on offer: they are copied first.
    void keepOffered();
    [[nodiscard]] bool sessionClosed();
    [[nodiscard]] bool closedByError();
    void tryToSend();
    void closeSocket(bool shutdownWrite);
    void handleBgException(const std::exception &e);
    void retireNotifiers();
    void discardUnread();
    std::string localEnd(bool port) const;

    TWSocketServer *m_server;
    int m_fd = -1;
    TSocketState m_state = wsClosed;
    std::string m_peerAddr;
    std::string m_peerPort;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;

    TLineBuffer m_lines;
    std::string_view m_offered; // the line on offer to OnDataAvailable
    std::string m_offeredKept;  // its bytes, once keepOffered() has copied them
    std::string m_outQueue;     // output not yet taken by the system
    std::size_t m_outHead = 0;

    bool m_sessionClosed = false; // the once-only mark
    bool m_limitDeferred = false; // the last read left bytes ready: the limit waits
    class LimitHandlerScope;
    LimitHandlerScope *m_limitScope = nullptr; // while the line-limit handler runs
    std::string m_readBuf;
    bool m_silent = false;
    bool m_readPaused = false;
};
