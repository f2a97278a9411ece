#include "platform/net/socketerror.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

struct ErrorText
{
    int code;
    const char *text;
};

// Sorted by code; looked up by binary search.
constexpr ErrorText kErrorTexts[] = {
    {0, "No Error"},
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported"},
    {10048, "Address already in use"},
    {10049, "Address not available"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Connection aborted"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Cannot send after socket shutdown"},
    {10059, "Too many references"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disk quota exceeded"},
    {10070, "Stale file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network subsystem is unavailable"},
    {10092, "Socket library version not supported"},
    {10093, "Socket library not initialised"},
    {11001, "Host not found"},
    {11002, "Host not found, try again"},
    {11003, "Non-recoverable name server error"},
    {11004, "No address for this name"},
};

static_assert(std::is_sorted(std::begin(kErrorTexts), std::end(kErrorTexts),
                             [](const ErrorText &a, const ErrorText &b) { return a.code < b.code; }));

// Passes an exception that is not one of ours to a handler that wants one.
class EForeign : public Exception
{
public:
    explicit EForeign(const std::exception &e)
        : Exception(exceptionMessage(e)), m_className(exceptionClassName(e))
    {
    }
    std::string ClassName() const override { return m_className; }

private:
    std::string m_className;
};

} // namespace

int winsockErrorFromErrno(int err)
{
    // The Windows Sockets numbers are 10000 plus the BSD errno, which differs
    // from Linux for most of them: every name is mapped on its own.
    switch (err) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    case ENFILE: return 10024;
    case EWOULDBLOCK: return 10035;
#if EAGAIN != EWOULDBLOCK
    case EAGAIN: return 10035;
#endif
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP: return 10045;
#endif
    case EPFNOSUPPORT: return 10046;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ENETRESET: return 10052;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case EPIPE: return 10054; // writing to a connection the peer has dropped
    case ENOBUFS: return 10055;
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ESHUTDOWN: return 10058;
    case ETOOMANYREFS: return 10059;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case ELOOP: return 10062;
    case ENAMETOOLONG: return 10063;
    case EHOSTDOWN: return 10064;
    case EHOSTUNREACH: return 10065;
    case ENOTEMPTY: return 10066;
    case EUSERS: return 10068;
    case EDQUOT: return 10069;
    case ESTALE: return 10070;
    case EREMOTE: return 10071;
    default: return err;
    }
}

std::string winsockErrorDesc(int code)
{
    auto it = std::lower_bound(std::begin(kErrorTexts), std::end(kErrorTexts), code,
                               [](const ErrorText &e, int c) { return e.code < c; });
    if (it != std::end(kErrorTexts) && it->code == code)
        return it->text;
    return "Not a WinSock error";
}

std::string socketErrorMessage(int code, const std::string &operation)
{
    return "Error " + std::to_string(code) + " in function " + operation + "\r\n" + winsockErrorDesc(code);
}

void raiseSocketError(int code, const std::string &operation)
{
    throw ESocketException(socketErrorMessage(code, operation));
}

void raiseLastSocketError(const std::string &operation)
{
    raiseSocketError(winsockErrorFromErrno(errno), operation);
}

void invokeBgException(const TBgExceptionEvent &handler, TObject *sender, const std::exception &e,
                       bool &CanClose)
{
    if (!handler)
        return;
    try {
        if (auto *ours = dynamic_cast<const Exception *>(&e)) {
            handler(sender, *ours, CanClose);
        } else {
            const EForeign wrapped(e);
            handler(sender, wrapped, CanClose);
        }
    } catch (...) {
    }
}

std::string localEndText(int fd, bool port)
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) < 0 || sa.sin_family != AF_INET)
        return "error";
    if (port)
        return std::to_string(ntohs(sa.sin_port));
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text))
        return "error";
    return text;
}
