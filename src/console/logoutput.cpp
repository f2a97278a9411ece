#include "console/logoutput.h"

#include "platform/base/visibletext.h"

#include <QByteArray>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

void TLogOutput::Write(const std::string &entry)
{
    if (m_failed)
        return;
    QByteArray lines;
    for (const QByteArray &part : terminalParts(entry))
        lines += part + '\n';

    const char *p = lines.constData();
    qsizetype left = lines.size();
    while (left > 0) {
        const ssize_t n = ::write(m_fd, p, std::size_t(left));
        if (n >= 0) {
            p += n;
            left -= n;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Someone made the descriptor non-blocking: wait as a blocking write would.
            pollfd w{m_fd, POLLOUT, 0};
            ::poll(&w, 1, -1);
            continue;
        }
        m_failed = true;
        std::fprintf(stderr, "pellum: cannot write the log to standard output (%s); it goes on in the window only\n",
                     std::strerror(errno));
        return;
    }
}
