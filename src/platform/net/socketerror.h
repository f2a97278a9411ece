#pragma once

#include "platform/net/netevents.h"
#include "platform/toolkit/exception.h"

#include <QPointer>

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

// One notification's work: what it throws goes to the component's
// background-exception path, unless the work has destroyed the component.
template <class Component>
void runReportingBgException(Component *component, void (Component::*work)(),
                             void (Component::*report)(const std::exception &))
{
    QPointer<Component> alive(component);
    try {
        (component->*work)();
    } catch (const std::exception &e) {
        if (alive)
            (component->*report)(e);
    }
}

// The local end of a socket as text ("error" when the system cannot say).
std::string localEndText(int fd, bool port);
