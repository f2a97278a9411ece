/*
 * Sets up the listening socket, starts it and logs that, and logs exceptions the server raises
 * later.
 */
#include "console/form1.h"

#include "platform/net/wsocketserver.h"
#include "platform/base/exception.h"
#include "service/pellumclient.h"

void TForm1::WMStartServer(TMessage &)
{
    WSocketServer1->Banner.clear();
    WSocketServer1->setProto("tcp");
    WSocketServer1->setPort(ListenPort);
    WSocketServer1->setAddr(ListenAddr);
    // Set before Listen(), since the connection handlers cast each client to this type without a
    // check.
    WSocketServer1->setClientClass<TPellumClient>();
    // A failure leaves here for the error box: nothing is logged.
    WSocketServer1->Listen();
    Display("Start listening on port " + ListenPort + ".");
    Display("Waiting for clients...");
}

void TForm1::WSocketServer1BgException(TObject *, const Exception &E, bool &CanClose)
{
    Display("Server exception occured: " + E.ClassName() + ": " + E.Message());
    CanClose = false; // keep listening
}
