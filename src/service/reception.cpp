#include "console/form1.h"

#include "service/pellumclient.h"

#include <QScopeGuard>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t kKeptEntry = 64 * 1024;

// Makes `to` the pieces joined, in the room it has: from one line's length
// to the next a resize fills at most the difference, and the pieces of known
// length are copied inline, where clear() and append() would check and call
// piece by piece. Room grown past kKeptEntry by a long line is given back at
// the next one.
template <class... Pieces>
void overwrite(std::string &to, const Pieces &...pieces)
{
    const std::size_t size = (std::string_view(pieces).size() + ...);
    if (to.capacity() > kKeptEntry && size <= kKeptEntry)
        std::string().swap(to);
    to.resize(size);
    char *out = to.data();
    ((std::memcpy(out, std::string_view(pieces).data(), std::string_view(pieces).size()),
      out += std::string_view(pieces).size()),
     ...);
}

} // namespace

void TForm1::ClientDataAvailable(TObject *Sender, std::uint16_t)
{
    auto *client = static_cast<TPellumClient *>(Sender);
    // Taken as a view and copied once, into the field.
    std::string_view received = client->ReceiveView();
    if (received.size() >= 2 && received.substr(received.size() - 2) == "\r\n")
        received.remove_suffix(2); // the usual end, taken in one step
    while (!received.empty() && (received.back() == '\n' || received.back() == '\r'))
        received.remove_suffix(1);
    overwrite(client->ReceivedLine, received);
    // Built in one piece, in a buffer kept for it: a flood brings hundreds
    // of thousands a second. An entry made while one is still being shown
    // gets one of its own.
    const bool kept = !m_entryInUse;
    std::string own;
    std::string &entry = kept ? m_entry : own;
    overwrite(entry, "Received from ", client->PeerAddr(), ": '", received, "'");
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
