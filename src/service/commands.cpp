#include "console/form1.h"

#include "platform/net/wsocketserver.h"
#include "platform/base/ansi.h"
#include "platform/widgets/button.h"
#include "platform/widgets/container.h"
#include "service/pellumclient.h"

void TForm1::dxButton1Click(TObject *)
{
    if (WSocketServer1->ClientCount() <= 0)
        return;
    WSocketServer1->Client(0)->Abort();
}

void TForm1::dxButton2Click(TObject *)
{
    if (WSocketServer1->ClientCount() <= 0)
        return;
    const QString text = Edit1->text();
    if (text.isEmpty())
        return;
    TWSocketClient *client = WSocketServer1->Client(0);
    client->SendStr(qStringToAnsi(text) + "\r\n");
    // A connection found reset or gone has closed itself: the line did not
    // go out, so it stays in the editor for the operator.
    if (client->State() != wsConnected)
        return;
    // Setting the text drops the editor's undo history, where clear() would
    // keep every line sent, and with it the memory of each.
    Edit1->setText(QString());
    Edit1->setFocus(Qt::OtherFocusReason);
}

void TForm1::FormKeyUp(TObject *, std::uint16_t &Key, TShiftState)
{
    if (Key != 13)
        return;
    if (!dx3->isEnabled())
        return;
    if (dxButton2->OnClick)
        dxButton2->OnClick(dxButton2);
}
