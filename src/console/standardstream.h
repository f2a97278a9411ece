#pragma once

// A standard descriptor used without blocking, and without changing the
// descriptor the shell or the other end shares with us: a pipe or a terminal
// gets a non-blocking descriptor of our own (opened again through
// /proc/self/fd), or, where that cannot be had, the shared one's flag, set
// back when this goes; a socket is used as it is, with MSG_DONTWAIT on each
// call; a file never makes a call wait and is used as it is.
class TStandardStream
{
public:
    enum TDirection { Reading, Writing };

    TStandardStream(int fd, TDirection direction);
    ~TStandardStream();
    TStandardStream(const TStandardStream &) = delete;
    TStandardStream &operator=(const TStandardStream &) = delete;

    // The descriptor to use: our own where we could open one.
    int Fd() const { return m_fd; }
    // Calls on it take MSG_DONTWAIT.
    bool IsSocket() const { return m_isSocket; }
    bool IsPipe() const { return m_isPipe; }

private:
    int m_fd;
    bool m_ownFd = false;    // m_fd is ours to close
    bool m_isSocket = false;
    bool m_isPipe = false;
    int m_restoreFlags = -1; // the shared descriptor's flags, when we had to change them
};
