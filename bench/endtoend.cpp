// End to end: a loopback client floods 60-byte lines into the visible
// window's log on port 5001, while another thread keeps posting probe events
// to the window's thread and notes how long each waits to be handled (what a
// key press would wait). Needs an X display (Xvfb will do) and a free port.

#include "console/form1.h"
#include "platform/net/wsocketclient.h"
#include "platform/net/wsocketserver.h"
#include "platform/toolkit/application.h"

#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class ProbeEvent : public QEvent
{
public:
    // Registered once at start-up, so that probes carry an event number of their own and
    // Probe::event can tell them from other events.
    static inline const QEvent::Type Type = QEvent::Type(QEvent::registerEventType());
    explicit ProbeEvent(Clock::time_point t) : QEvent(Type), posted(t) {}
    Clock::time_point posted;
};

class Probe : public QObject
{
public:
    std::vector<double> waitsMs;
    bool event(QEvent *e) override
    {
        if (e->type() != ProbeEvent::Type)
            return QObject::event(e);
        // The cast holds only because the type was checked above. The wait runs from the stamp
        // made in the posting thread to delivery here.
        const auto waited = Clock::now() - static_cast<ProbeEvent *>(e)->posted;
        waitsMs.push_back(std::chrono::duration<double, std::milli>(waited).count());
        return true;
    }
};

void flood(int lines, std::atomic<bool> &done)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5001);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        std::perror("connect");
        done = true;
        return;
    }
    std::string line(58, 'x');
    line += "\r\n";
    std::string chunk;
    for (int i = 0; i < 1000; ++i)
        chunk += line;
    for (int sent = 0; sent < lines; sent += 1000) {
        // The last chunk may be short: 2500 lines go out as 1000, 1000 and 500, the last being 500
        // * 60 = 30000 bytes.
        const std::size_t n = std::size_t(std::min(1000, lines - sent)) * line.size();
        std::size_t off = 0;
        while (off < n) {
            // send may take only part of the chunk, so off moves on by what it took. MSG_NOSIGNAL
            // turns a closed peer into an error return instead of a SIGPIPE.
            const ssize_t w = ::send(fd, chunk.data() + off, n - off, MSG_NOSIGNAL);
            if (w <= 0) {
                ::close(fd);
                done = true;
                return;
            }
            off += std::size_t(w);
        }
    }
    ::shutdown(fd, SHUT_WR);
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
    done = true;
}

} // namespace

int runEndToEndBench(int argc, char *argv[], int lines)
{
    TApplication app(argc, argv);
    app.setTitle(QStringLiteral("Pellum"));

    TForm1 form;
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        return 1;
    QElapsedTimer wait;
    wait.start();
    while (form.WSocketServer1->State() != wsListening && wait.elapsed() < 5000)
        QCoreApplication::processEvents();
    if (form.WSocketServer1->State() != wsListening) {
        std::fprintf(stderr, "the console did not start listening on 5001\n");
        return 1;
    }

    int received = 0;
    auto connect = form.WSocketServer1->OnClientConnect;
    // The old handler is copied out first, or the wrapper would call itself. It runs before
    // OnDataAvailable is read, so that a data handler it installs is the one wrapped.
    form.WSocketServer1->OnClientConnect = [&](TObject *s, TWSocketClient *c, std::uint16_t e) {
        connect(s, c, e);
        auto data = c->OnDataAvailable;
        // data is captured by value because the local ends with the connect handler. A line is
        // counted after its handler returns, and the total rests on one call per line.
        c->OnDataAvailable = [&received, data](TObject *s2, std::uint16_t e2) {
            data(s2, e2);
            ++received;
        };
    };

    Probe probe;
    std::atomic<bool> floodDone{false}, stopProbe{false};
    std::thread prober([&] {
        while (!stopProbe) {
            // Probes go out every 10 ms whether or not earlier ones were handled, so a 50 ms stall
            // shows as waits of about 50, 40, 30, 20 and 10 ms. postEvent takes ownership of the
            // event.
            QCoreApplication::postEvent(&probe, new ProbeEvent(Clock::now()));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    QElapsedTimer t;
    t.start();
    std::thread flooder(flood, lines, std::ref(floodDone));
    // The 50 ms cap brings control back to the count and the 120 s limit even while events keep
    // coming.
    while (received < lines && t.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const double secs = double(t.nsecsElapsed()) / 1e9;
    stopProbe = true;
    prober.join();
    // The prober has been joined, so this pass handles the last probes and no new one can follow.
    QCoreApplication::processEvents();
    flooder.join();

    std::vector<double> w = probe.waitsMs;
    std::sort(w.begin(), w.end());
    // With 1000 waits this is index 990 of the sorted list; with 50 it is 49, the worst one. No
    // waits at all give 0.
    const double p99 = w.empty() ? 0 : w[std::min(w.size() - 1, std::size_t(double(w.size()) * 0.99))];
    const double worst = w.empty() ? 0 : w.back();
    std::printf("\nend to end: loopback client -> visible window (port 5001)\n");
    std::printf("lines sent                      %d\n", lines);
    std::printf("lines logged                    %d\n", received);
    std::printf("lines per second                %.0f   (target >= 20000)\n", received / secs);
    std::printf("input wait, 99th percentile     %.1f ms\n", p99);
    std::printf("input wait, worst               %.1f ms   (target <= 100)\n", worst);
    std::printf("probes                          %zu\n", w.size());
    return received == lines ? 0 : 1;
}
