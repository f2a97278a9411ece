/*
 * Maps errno values to Windows Sockets codes, throws them as exceptions with a readable message,
 * hands exceptions to a background handler and writes socket ends as text. One constant table,
 * built from the header's list, serves both lookups: errno to code by a scan, code to description
 * by a binary search. Raising the last error uses the first lookup, then builds its message with
 * the second and throws. That path reads errno, so it must run before another call can change it.
 */
#include "platform/net/socketerror.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

struct ErrorRow
{
    int code;
    const char *text;
    // The errno values that map to the code; unused places are 0, which is
    // no errno.
    int errnos[2];
};

// A row listed without an errno expands to empty braces, so both its places become 0.
constexpr ErrorRow kErrors[] = {
#define PELLUM_SOCKET_ERROR_ROW(name, code, text, ...) {code, text, {__VA_ARGS__}},
    PELLUM_SOCKET_ERRORS(PELLUM_SOCKET_ERROR_ROW)
#undef PELLUM_SOCKET_ERROR_ROW
};

// winsockErrorDesc searches by halves and could miss a row that is out of order; this stops the
// build instead.
static_assert(std::is_sorted(std::begin(kErrors), std::end(kErrors),
                             [](const ErrorRow &a, const ErrorRow &b) { return a.code < b.code; }));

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
    // Answered before the scan, because 0 also fills the unused places.
    if (err == 0)
        return WSA_NO_ERROR;
    for (const ErrorRow &row : kErrors) {
        if (std::find(std::begin(row.errnos), std::end(row.errnos), err) != std::end(row.errnos))
            return row.code;
    }
    return err;
}

std::string winsockErrorDesc(int code)
{
    // Finds the first row whose code is not below the one asked for, which may be a different
    // code: 10011 lands on 10013, hence the equality test.
    auto it = std::lower_bound(std::begin(kErrors), std::end(kErrors), code,
                               [](const ErrorRow &e, int c) { return e.code < c; });
    if (it != std::end(kErrors) && it->code == code)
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

TRaised raiseBgException(const TBgExceptionEvent &handler, TObject *sender, const std::exception &e, bool &CanClose)
{
    if (auto *ours = dynamic_cast<const Exception *>(&e))
        return raiseEvent(sender, TFaultPolicy::Drop, handler, sender, *ours, CanClose);
    // Lives only until the raise returns, so a handler must not keep the reference.
    const EForeign wrapped(e);
    return raiseEvent(sender, TFaultPolicy::Drop, handler, sender, wrapped, CanClose);
}

// On false, addr and port keep what they held: each is written only after the conversion succeeds.
bool endText(const sockaddr_storage &end, socklen_t length, std::string &addr, std::string &port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (end.ss_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        std::memcpy(&in, &end, sizeof in);
        if (!inet_ntop(AF_INET, &in.sin_addr, text, sizeof text))
            return false;
        addr = text;
        port = std::to_string(ntohs(in.sin_port));
        return true;
    }
    if (end.ss_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &end, sizeof in6);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            // A mapped address is ten zero bytes, two of 0xff, then the four IPv4 bytes, which
            // start at offset 12.
            if (!inet_ntop(AF_INET, in6.sin6_addr.s6_addr + 12, text, sizeof text))
                return false;
            addr = text;
        } else {
            if (!inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text))
                return false;
            addr = text;
            // Link-local ends carry the interface they belong to.
            if (in6.sin6_scope_id != 0) {
                char name[IF_NAMESIZE] = {};
                addr += '%';
                // Without a name for the interface its number is used, so scope 2 ends in %2.
                addr += if_indextoname(in6.sin6_scope_id, name) ? std::string(name) : std::to_string(in6.sin6_scope_id);
            }
        }
        port = std::to_string(ntohs(in6.sin6_port));
        return true;
    }
    return false;
}

std::string localEndText(int fd, bool port)
{
    sockaddr_storage end{};
    socklen_t length = sizeof end;
    std::string addrText;
    std::string portText;
    // The order matters: endText may read the end only once getsockname has filled it.
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&end), &length) < 0
        || !endText(end, length, addrText, portText))
        return "error";
    return port ? portText : addrText;
}
