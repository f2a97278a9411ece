/*
 * Times connections and logs their coming, going and failing. The connect handler stamps the
 * client with SessionClock::now(), and the disconnect handler subtracts that stamp from a second
 * reading, so both must come from the same source. The handlers installed at connect pass the
 * client's later events on to the form.
 */
#include "console/form1.h"

#include "platform/net/wsocketserver.h"
#include "platform/base/exception.h"
#include "service/pellumclient.h"

#include <cstdio>
#include <ctime>

namespace SessionClock {

namespace {
std::function<Clock::time_point()> &source()
{
    // Built on first use, so it exists even for a caller running during static initialization.
    static std::function<Clock::time_point()> s;
    return s;
}
} // namespace

BootClock::time_point BootClock::now() noexcept
{
    timespec t{};
    ::clock_gettime(CLOCK_BOOTTIME, &t);
    return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

Clock::time_point now()
{
    return source() ? source()() : Clock::now();
}

void setSource(std::function<Clock::time_point()> s)
{
    source() = std::move(s);
}

std::string formatDuration(Clock::duration d)
{
    using namespace std::chrono;
    // Rounding comes before the truncation below: 1999.6 ms becomes 2000 and shows 00:00:02, while
    // 1999.4 ms shows 00:00:01.
    long long ms = round<milliseconds>(d).count();
    if (ms < 0)
        ms = -ms;
    const long long totalSeconds = ms / 1000; // seconds are truncated
    char text[32];
    // The width of two is a minimum: 90061 seconds give 25:01:01.
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", totalSeconds / 3600, totalSeconds / 60 % 60,
                  totalSeconds % 60);
    return text;
}

} // namespace SessionClock

void TForm1::WSocketServer1ClientConnect(TObject *, TWSocketClient *Client, std::uint16_t)
{
    // The cast is unchecked: it holds because WMStartServer() sets TPellumClient as the server's
    // client class before listening.
    auto *client = static_cast<TPellumClient *>(Client);
    Display("Client connected. Remote: " + client->PeerAddr() + "/" + client->PeerPort() + " Local: "
            + client->GetXAddr() + "/" + client->GetXPort());
    client->LineMode = true;
    client->LineEdit = true;
    client->LineLimit = ClientLineLimit;
    client->OnDataAvailable = [this](TObject *s, std::uint16_t e) { ClientDataAvailable(s, e); };
    client->OnLineLimitExceeded = [this](TObject *s, int n, bool &clear) { ClientLineLimitExceeded(s, n, clear); };
    client->OnBgException = [this](TObject *s, const Exception &e, bool &canClose) { ClientBgException(s, e, canClose); };
    client->ConnectTime = SessionClock::now();
    SetConnectedLook();
}

void TForm1::WSocketServer1ClientDisconnect(TObject *, TWSocketClient *Client, std::uint16_t)
{
    auto *client = static_cast<TPellumClient *>(Client);
    Display("Client disconnecting: " + client->PeerAddr() + "   " + "Duration: "
            + SessionClock::formatDuration(SessionClock::now() - client->ConnectTime));
    // The closing client is still counted: 1 means it was the last.
    if (WSocketServer1->ClientCount() == 1)
        SetIdleLook();
}

void TForm1::ClientBgException(TObject *, const Exception &E, bool &CanClose)
{
    Display("Client exception occured: " + E.ClassName() + ": " + E.Message());
    CanClose = true;
}
