#include "console/form1.h"

#include "service/pellumclient.h"

#include <string_view>

void TForm1::ClientDataAvailable(TObject *Sender, std::uint16_t)
{
    auto *client = static_cast<TPellumClient *>(Sender);
    client->ReceivedLine = client->ReceiveStr();
    std::string &line = client->ReceivedLine;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    // Built in one piece: a flood brings hundreds of thousands a second.
    const std::string_view prefix = "Received from ";
    const std::string &addr = client->PeerAddr();
    std::string entry;
    entry.reserve(prefix.size() + addr.size() + 3 + line.size() + 1);
    entry.append(prefix).append(addr).append(": '").append(line).append(1, '\'');
    Display(entry);
}

void TForm1::ClientLineLimitExceeded(TObject *Sender, int, bool &ClearData)
{
    auto *client = static_cast<TPellumClient *>(Sender);
    Display("Line limit exceeded from " + client->PeerAddr() + ". Closing.");
    ClearData = true;
    client->Close();
}
