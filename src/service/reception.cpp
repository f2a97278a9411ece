#include "console/form1.h"

#include "service/pellumclient.h"

#include <QScopeGuard>
#include <string_view>

namespace {

constexpr std::size_t kKeptEntry = 64 * 1024;

} // namespace

void TForm1::ClientDataAvailable(TObject *Sender, std::uint16_t)
{
    auto *client = static_cast<TPellumClient *>(Sender);
    client->ReceivedLine = client->ReceiveStr();
    std::string &line = client->ReceivedLine;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    // Built in one piece, in a buffer kept for it: a flood brings hundreds
    // of thousands a second. An entry made while one is still being shown
    // gets one of its own.
    const bool kept = !m_entryInUse;
    std::string own;
    std::string &entry = kept ? m_entry : own;
    const std::string_view prefix = "Received from ";
    const std::string &addr = client->PeerAddr();
    entry.clear();
    entry.reserve(prefix.size() + addr.size() + 3 + line.size() + 1);
    entry.append(prefix).append(addr).append(": '").append(line).append(1, '\'');
    m_entryInUse = true;
    const auto release = qScopeGuard([this, kept] {
        if (!kept)
            return;
        m_entryInUse = false;
        if (m_entry.capacity() > kKeptEntry) // after a long line
            std::string().swap(m_entry);
    });
    Display(entry);
}

void TForm1::ClientLineLimitExceeded(TObject *Sender, int, bool &ClearData)
{
    auto *client = static_cast<TPellumClient *>(Sender);
    Display("Line limit exceeded from " + client->PeerAddr() + ". Closing.");
    ClearData = true;
    client->Close();
}
