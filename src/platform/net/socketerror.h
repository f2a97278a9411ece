#pragma once

#include "platform/net/netevents.h"
#include "platform/toolkit/exception.h"

#include <exception>
#include <string>

// Socket errors are numbered as Windows Sockets numbers them, whatever the
// system underneath says.
int winsockErrorFromErrno(int err);
std::string winsockErrorDesc(int code);

// "Error <code> in function <operation>" CR LF <description>
std::string socketErrorMessage(int code, const std::string &operation);

class ESocketException : public Exception
{
public:
    using Exception::Exception;
    std::string ClassName() const override { return "ESocketException"; }
};

[[noreturn]] void raiseSocketError(int code, const std::string &operation);
// Raises the error that errno holds right now.
[[noreturn]] void raiseLastSocketError(const std::string &operation);

// Calls a background-exception handler with any std::exception (one that is
// not an Exception is passed under its own class name). Whatever the handler
// throws is dropped: there is nobody left to report it to.
void invokeBgException(const TBgExceptionEvent &handler, TObject *sender, const std::exception &e,
                       bool &CanClose);

// The local end of a socket as text ("error" when the system cannot say).
std::string localEndText(int fd, bool port);
