#pragma once

#include "console/commandline.h"
#include "platform/net/netevents.h"
#include "platform/toolkit/form.h"

#include <QLabel>
#include <QLineEdit>
#include <cstdint>
#include <functional>
#include <string>

class Exception;
class TComLed;
class TdxButton;
class TdxContainer;
class TMemo;
class TWSocketClient;
class TWSocketServer;

using TLabel = QLabel;
using TEdit = QLineEdit;

constexpr unsigned WM_STARTSERVER = WM_USER + 1;

// The console's one window. Its controls are built from the resource in
// form1.cpp; the client-service handlers are defined in service/.
class TForm1 : public TForm
{
    Q_OBJECT

public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    TdxContainer *dxContainer2;
    TdxContainer *dx3;
    TComLed *ComLed1;
    TLabel *Label1;
    TLabel *Label2;
    TdxButton *dxButton1;
    TMemo *DisplayMemo;
    TEdit *Edit1;
    TdxButton *dxButton2;
    TWSocketServer *WSocketServer1;
    TMemo *Memo1;

    // The message log's only writer.
    void Display(const std::string &Msg);
    // Given every entry once the log holds it, when set (--stdout).
    std::function<void(const std::string &)> OnDisplay;

    // Where WMStartServer listens (--port, --address).
    std::string ListenPort = "5001";
    std::string ListenAddr = "0.0.0.0";
    // The line limit each client gets (--line-limit); negative: none.
    int ClientLineLimit = 80;
    // Takes the listening end and the line limit from the command line; when
    // a port or address was given, the caption ends in " - address/port", so
    // that consoles side by side can be told apart.
    void UseStartOptions(const TStartOptions &options);

    // The looks; each sets the LED, the traffic panel, Disconnect and the focus, in that order.
    void SetIdleLookAtStart();
    void SetConnectedLook();
    void SetIdleLook();

    // Console
    void FormShow(TObject *Sender);

    // Client service
    void WMStartServer(TMessage &Message);
    void WSocketServer1BgException(TObject *Sender, const Exception &E, bool &CanClose);
    void WSocketServer1ClientConnect(TObject *Sender, TWSocketClient *Client, std::uint16_t Error);
    void WSocketServer1ClientDisconnect(TObject *Sender, TWSocketClient *Client, std::uint16_t Error);
    void ClientBgException(TObject *Sender, const Exception &E, bool &CanClose);
    void ClientDataAvailable(TObject *Sender, std::uint16_t Error);
    void ClientLineLimitExceeded(TObject *Sender, int RcvdLength, bool &ClearData);
    void dxButton1Click(TObject *Sender);
    void dxButton2Click(TObject *Sender);
    void FormKeyUp(TObject *Sender, std::uint16_t &Key, TShiftState Shift);

protected:
    void Dispatch(TMessage &Message) override;
    void showEvent(QShowEvent *e) override;

private:
    void createResource();

    bool m_positioned = false;
    bool Initialized = false;
    // Each received line's entry is built here, so that a flood allocates
    // none; a line that arrives while one is still being shown gets its own.
    std::string m_entry;
    bool m_entryInUse = false;
};
