#include "console/scriptlink.h"

#include "console/form1.h"
#include "console/lineinput.h"
#include "console/logoutput.h"
#include "platform/net/wsocketclient.h"
#include "platform/net/wsocketserver.h"
#include "platform/toolkit/application.h"

#include <string>

namespace {

// Runs the window's own handler, then ours, also when the window's raises:
// the client exists either way and must be held or released all the same.
template <class Then>
void chained(const TWSocketClientConnectEvent &handler, TObject *sender, TWSocketClient *client, std::uint16_t error,
             Then then)
{
    try {
        if (handler)
            handler(sender, client, error);
    } catch (...) {
        then();
        throw;
    }
    then();
}

} // namespace

TScriptLink::TScriptLink(TForm1 &form, TLogOutput *output, TLineInput *input, QObject *parent)
    : QObject(parent), m_form(form), m_output(output), m_input(input)
{
    TWSocketServer *server = m_form.WSocketServer1;
    m_formConnect = server->OnClientConnect;
    m_formDisconnect = server->OnClientDisconnect;
    server->OnClientConnect = [this](TObject *s, TWSocketClient *c, std::uint16_t e) {
        chained(m_formConnect, s, c, e, [this, c] { clientConnected(c); });
    };
    server->OnClientDisconnect = [this](TObject *s, TWSocketClient *c, std::uint16_t e) {
        chained(m_formDisconnect, s, c, e, [this, c] { clientDisconnected(c); });
    };
    if (m_output) {
        m_output->OnBacklogChanged = [this](bool) { holdServedClient(); };
        m_output->OnDrained = [this] { finishWhenWritten(); };
    }
    if (m_input)
        m_input->OnLine = [this](std::string_view line) { return sendLine(line); };
}

TScriptLink::~TScriptLink()
{
    if (TWSocketServer *server = m_form.WSocketServer1) {
        server->OnClientConnect = m_formConnect;
        server->OnClientDisconnect = m_formDisconnect;
    }
    if (m_output) {
        m_output->OnBacklogChanged = nullptr;
        m_output->OnDrained = nullptr;
    }
    if (m_input)
        m_input->OnLine = nullptr;
}

TWSocketClient *TScriptLink::served() const
{
    // The client at the head of the list is the one served; the others are
    // being turned away.
    const TWSocketServer *server = m_form.WSocketServer1;
    if (!server || server->ClientCount() <= 0)
        return nullptr;
    TWSocketClient *client = server->Client(0);
    return client && client->State() == wsConnected ? client : nullptr;
}

void TScriptLink::clientConnected(TWSocketClient *client)
{
    if (client != served())
        return; // busy
    if (!m_firstSeen) {
        m_firstSeen = true;
        m_first = client;
    }
    holdServedClient();
    if (m_input)
        m_input->SetEnabled(true);
}

void TScriptLink::clientDisconnected(TWSocketClient *client)
{
    const TWSocketServer *server = m_form.WSocketServer1;
    if (m_input && server && server->ClientCount() > 0 && server->Client(0) == client)
        m_input->SetEnabled(false);
    if (client == m_first) {
        m_first = nullptr;
        m_firstGone = true;
        finishWhenWritten();
    }
}

void TScriptLink::holdServedClient()
{
    if (TWSocketClient *client = served())
        client->SetReadPaused(m_output && m_output->Backlogged());
}

bool TScriptLink::sendLine(std::string_view line)
{
    TWSocketClient *client = served();
    if (!client)
        return false;
    try {
        client->SendStr(std::string(line) + "\r\n");
    } catch (const std::exception &e) {
        // Refused by the system: the line stays in the connection's queue,
        // and the error is shown as a refused Send is.
        TApplication::HandleException(e);
        return true;
    }
    // A connection found gone has closed itself: the line waits for the next.
    return client->State() == wsConnected;
}

void TScriptLink::finishWhenWritten()
{
    if (!OnFinished || !m_firstGone || m_finished)
        return;
    if (m_output && !m_output->Drained())
        return; // OnDrained brings us back
    m_finished = true;
    QMetaObject::invokeMethod(this, [this] { OnFinished(); }, Qt::QueuedConnection);
}
