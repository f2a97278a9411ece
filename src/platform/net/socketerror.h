#pragma once

#include "platform/net/netevents.h"
#include "platform/base/exception.h"

#include <exception>
#include <string>
#include <sys/socket.h>

// Every socket error this system names, in one list: the Windows Sockets
// name and code, the description, and the errno values that map to it.
// Windows Sockets codes are 10000 plus the BSD errno, which differs from the
// Linux one for most of them, so each errno is mapped by its name. Sorted by
// code. The codes without an errno have no counterpart on Linux.
#define PELLUM_SOCKET_ERRORS(X)                                                          \
    X(WSA_NO_ERROR, 0, "No Error")                                                       \
    X(WSAEINTR, 10004, "Interrupted system call", EINTR)                                 \
    X(WSAEBADF, 10009, "Bad file number", EBADF)                                         \
    X(WSAEACCES, 10013, "Permission denied", EACCES, EPERM)                              \
    X(WSAEFAULT, 10014, "Bad address", EFAULT)                                           \
    X(WSAEINVAL, 10022, "Invalid argument", EINVAL)                                      \
    X(WSAEMFILE, 10024, "Too many open files", EMFILE, ENFILE)                           \
    X(WSAEWOULDBLOCK, 10035, "Operation would block", EWOULDBLOCK, EAGAIN)               \
    X(WSAEINPROGRESS, 10036, "Operation now in progress", EINPROGRESS)                   \
    X(WSAEALREADY, 10037, "Operation already in progress", EALREADY)                     \
    X(WSAENOTSOCK, 10038, "Socket operation on non-socket", ENOTSOCK)                    \
    X(WSAEDESTADDRREQ, 10039, "Destination address required", EDESTADDRREQ)              \
    X(WSAEMSGSIZE, 10040, "Message too long", EMSGSIZE)                                  \
    X(WSAEPROTOTYPE, 10041, "Protocol wrong type for socket", EPROTOTYPE)                \
    X(WSAENOPROTOOPT, 10042, "Protocol not available", ENOPROTOOPT)                      \
    X(WSAEPROTONOSUPPORT, 10043, "Protocol not supported", EPROTONOSUPPORT)              \
    X(WSAESOCKTNOSUPPORT, 10044, "Socket type not supported", ESOCKTNOSUPPORT)           \
    X(WSAEOPNOTSUPP, 10045, "Operation not supported on socket", EOPNOTSUPP, ENOTSUP)    \
    X(WSAEPFNOSUPPORT, 10046, "Protocol family not supported", EPFNOSUPPORT)             \
    X(WSAEAFNOSUPPORT, 10047, "Address family not supported", EAFNOSUPPORT)              \
    X(WSAEADDRINUSE, 10048, "Address already in use", EADDRINUSE)                        \
    X(WSAEADDRNOTAVAIL, 10049, "Address not available", EADDRNOTAVAIL)                   \
    X(WSAENETDOWN, 10050, "Network is down", ENETDOWN)                                   \
    X(WSAENETUNREACH, 10051, "Network is unreachable", ENETUNREACH)                      \
    X(WSAENETRESET, 10052, "Network dropped connection on reset", ENETRESET)             \
    X(WSAECONNABORTED, 10053, "Connection aborted", ECONNABORTED)                        \
    /* EPIPE: writing to a connection that the peer has dropped */                       \
    X(WSAECONNRESET, 10054, "Connection reset by peer", ECONNRESET, EPIPE)               \
    X(WSAENOBUFS, 10055, "No buffer space available", ENOBUFS, ENOMEM)                   \
    X(WSAEISCONN, 10056, "Socket is already connected", EISCONN)                         \
    X(WSAENOTCONN, 10057, "Socket is not connected", ENOTCONN)                           \
    X(WSAESHUTDOWN, 10058, "Cannot send after socket shutdown", ESHUTDOWN)               \
    X(WSAETOOMANYREFS, 10059, "Too many references", ETOOMANYREFS)                       \
    X(WSAETIMEDOUT, 10060, "Connection timed out", ETIMEDOUT)                            \
    X(WSAECONNREFUSED, 10061, "Connection refused", ECONNREFUSED)                        \
    X(WSAELOOP, 10062, "Too many levels of symbolic links", ELOOP)                       \
    X(WSAENAMETOOLONG, 10063, "File name too long", ENAMETOOLONG)                        \
    X(WSAEHOSTDOWN, 10064, "Host is down", EHOSTDOWN)                                    \
    X(WSAEHOSTUNREACH, 10065, "No route to host", EHOSTUNREACH)                          \
    X(WSAENOTEMPTY, 10066, "Directory not empty", ENOTEMPTY)                             \
    X(WSAEPROCLIM, 10067, "Too many processes")                                          \
    X(WSAEUSERS, 10068, "Too many users", EUSERS)                                        \
    X(WSAEDQUOT, 10069, "Disk quota exceeded", EDQUOT)                                   \
    X(WSAESTALE, 10070, "Stale file handle", ESTALE)                                     \
    X(WSAEREMOTE, 10071, "Too many levels of remote in path", EREMOTE)                   \
    X(WSASYSNOTREADY, 10091, "Network subsystem is unavailable")                         \
    X(WSAVERNOTSUPPORTED, 10092, "Socket library version not supported")                 \
    X(WSANOTINITIALISED, 10093, "Socket library not initialised")                        \
    X(WSAHOST_NOT_FOUND, 11001, "Host not found")                                        \
    X(WSATRY_AGAIN, 11002, "Host not found, try again")                                  \
    X(WSANO_RECOVERY, 11003, "Non-recoverable name server error")                        \
    X(WSANO_DATA, 11004, "No address for this name")

// The codes by name, for the code that raises or tests them.
enum TWinsockError : int {
#define PELLUM_SOCKET_ERROR_NAME(name, code, ...) name = code,
    PELLUM_SOCKET_ERRORS(PELLUM_SOCKET_ERROR_NAME)
#undef PELLUM_SOCKET_ERROR_NAME
};

// Socket errors are numbered as Windows Sockets numbers them, whatever the
// system underneath says. An errno of no row passes through as it is.
int winsockErrorFromErrno(int err);
// "Not a WinSock error" for a code of no row.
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

// Raises a component's background-exception event with any std::exception
// (one that is not an Exception is passed under its own class name). What
// the handler throws is dropped: there is nobody left to report it to.
TRaised raiseBgException(const TBgExceptionEvent &handler, TObject *sender, const std::exception &e, bool &CanClose);

// An IPv4 or IPv6 end as text: IPv4 dotted; IPv6 as inet_ntop writes it,
// with its scope when it has one; an IPv4 address mapped into IPv6 (a client
// of a listener on "::") as plain IPv4. False for any other family.
bool endText(const sockaddr_storage &end, socklen_t length, std::string &addr, std::string &port);

// The local end of a socket as text ("error" when the system cannot say).
std::string localEndText(int fd, bool port);
