#include "console/form1.h"

#include "platform/net/wsocketserver.h"
#include "platform/toolkit/exception.h"
#include "service/pellumclient.h"

void TForm1::WMStartServer(TMessage &)
{
    WSocketServer1->Banner.clear();
    WSocketServer1->setProto("tcp");
    WSocketServer1->setPort("5001");
    WSocketServer1->setAddr("0.0.0.0");
    WSocketServer1->setClientClass<TPellumClient>();
    // A failure leaves here for the error box: nothing is logged.
    WSocketServer1->Listen();
    Display("Start listening on port 5001.");
    Display("Waiting for clients...");
}

void TForm1::WSocketServer1BgException(TObject *, const Exception &E, bool &CanClose)
{
    Display("Server exception occured: " + E.ClassName() + ": " + E.Message());
    CanClose = false; // keep listening
}
