#pragma once

#include <QObject>
#include <cstdint>
#include <functional>

class Exception;
class TWSocketClient;

using TObject = QObject;

enum TSocketState { wsInvalidState, wsOpened, wsBound, wsConnecting, wsConnected, wsAccepting, wsListening, wsClosed };

// Event types of the component pack: an object's handler bound at run time.
using TNotifyEvent = std::function<void(TObject *Sender)>;
using TDataAvailable = std::function<void(TObject *Sender, std::uint16_t Error)>;
using TLineLimitExceeded = std::function<void(TObject *Sender, int RcvdLength, bool &ClearData)>;
using TBgExceptionEvent = std::function<void(TObject *Sender, const Exception &E, bool &CanClose)>;
using TWSocketClientConnectEvent = std::function<void(TObject *Sender, TWSocketClient *Client, std::uint16_t Error)>;
