#pragma once

#include "platform/net/netevents.h"

#include <QObject>
#include <functional>
#include <string_view>

class TForm1;
class TLineInput;
class TLogOutput;
class TWSocketClient;

// What a script asks of the window's client service, beside the window's
// own handlers: while standard output is behind, the served client is not
// read, so TCP slows it down; lines of standard input go to the served client
// through the same queue as Send; and, when asked, the first client served
// ends the run once its disconnection has been logged and written out.
// Clients turned away as busy count for none of this.
class TScriptLink : public QObject
{
    Q_OBJECT

public:
    // Either of output and input may be null. Must be made before the
    // window starts listening and live as long as the window's listener.
    TScriptLink(TForm1 &form, TLogOutput *output, TLineInput *input, QObject *parent = nullptr);
    // Gives the window its own handlers back.
    ~TScriptLink() override;

    // Set for --once: raised once, from the loop.
    std::function<void()> OnFinished;

private:
    TWSocketClient *served() const;
    void clientConnected(TWSocketClient *client);
    void clientDisconnected(TWSocketClient *client);
    void holdServedClient();
    bool sendLine(std::string_view line);
    void finishWhenWritten();

    TForm1 &m_form;
    TWSocketClientConnectEvent m_formConnect;
    TWSocketClientConnectEvent m_formDisconnect;
    TLogOutput *m_output;
    TLineInput *m_input;
    TWSocketClient *m_first = nullptr; // the first client served, until it has gone
    bool m_firstSeen = false;
    bool m_firstGone = false;
    bool m_finished = false;
};
