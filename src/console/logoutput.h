#pragma once

#include <string>

// Copies log entries to a descriptor (standard output for --stdout) as the
// log shows them: one line per part of an entry, UTF-8, nothing added. Each
// entry goes out in one write before Write() returns, so a reader sees it at
// once. A descriptor that fails (a reader that has gone) is reported once on
// standard error and not written again; the window's log goes on.
class TLogOutput
{
public:
    explicit TLogOutput(int fd) : m_fd(fd) {}

    void Write(const std::string &entry);
    bool Failed() const { return m_failed; }

private:
    int m_fd;
    bool m_failed = false;
};
