#pragma once

#include "platform/net/wsocketclient.h"

#include "service/sessionclock.h"

#include <chrono>
#include <string>

// The console's per-connection object.
class TPellumClient : public TWSocketClient
{
    Q_OBJECT

public:
    using TWSocketClient::TWSocketClient;

    std::string ReceivedLine;
    // When the connect handler ran, on the boot-time clock.
    SessionClock::Clock::time_point ConnectTime{};
};
