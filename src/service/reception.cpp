#include "console/form1.h"

#include "service/pellumclient.h"

void TForm1::ClientDataAvailable(TObject *Sender, std::uint16_t)
{
    auto *client = static_cast<TPellumClient *>(Sender);
    client->ReceivedLine = client->ReceiveStr();
    std::string &line = client->ReceivedLine;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    Display("Received from " + client->PeerAddr() + ": '" + line + "'");
}

void TForm1::ClientLineLimitExceeded(TObject *Sender, int, bool &ClearData)
{
    auto *client = static_cast<TPellumClient *>(Sender);
    Display("Line limit exceeded from " + client->PeerAddr() + ". Closing.");
    ClearData = true;
    client->Close();
}
