/*
 * Picks once, from what kind of descriptor it is given, how later calls avoid blocking, and on
 * destruction undoes only what that choice changed.
 */
#include "console/standardstream.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

TStandardStream::TStandardStream(int fd, TDirection direction) : m_fd(fd)
{
    struct stat st{};
    const bool known = ::fstat(fd, &st) == 0;
    if (known && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        return;
    if (known && S_ISSOCK(st.st_mode)) {
        m_isSocket = true;
        return;
    }
    m_isPipe = known && S_ISFIFO(st.st_mode);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int mode = direction == Reading ? O_RDONLY : O_WRONLY;
    // Opening the link makes a new open file description, so O_NONBLOCK here does not reach others
    // sharing fd.
    const int own = ::open(self.c_str(), mode | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) {
        m_fd = own;
        m_ownFd = true;
        return;
    }
    // No /proc, or the other end has gone already: the shared descriptor then.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0)
        m_restoreFlags = flags;
}

TStandardStream::~TStandardStream()
{
    if (m_ownFd)
        ::close(m_fd);
    // Flags are saved only where no own descriptor was opened, so m_fd is still the shared one.
    if (m_restoreFlags >= 0)
        ::fcntl(m_fd, F_SETFL, m_restoreFlags);
}
