/*
 * Gathers bytes from a descriptor in one buffer and offers each whole line to OnLine. The notifier
 * calls onReadable, which appends the result of one read and calls deliver; enabling the input
 * also posts a deliver for lines left from before. A refused line switches the input off and stays
 * at m_head until the input is enabled again.
 */
#include "console/lineinput.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One read a pass of the loop, so that a fast writer cannot hold the window.
constexpr std::size_t kReadSize = 64 << 10;

} // namespace

TLineInput::TLineInput(int fd, QObject *parent) : QObject(parent), m_stream(fd, TStandardStream::Reading)
{
    m_readable = new QSocketNotifier(m_stream.Fd(), QSocketNotifier::Read, this);
    // Qt creates a notifier enabled; reading must wait for SetEnabled.
    m_readable->setEnabled(false);
    connect(m_readable, &QSocketNotifier::activated, this, &TLineInput::onReadable);
}

TLineInput::~TLineInput()
{
    delete m_readable; // before the descriptor closes
    m_readable = nullptr;
}

void TLineInput::SetEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    m_readable->setEnabled(enabled && !m_atEnd);
    // Lines read before and not taken go first, from the loop.
    if (enabled && m_pending.find('\n', m_head) != std::string::npos && !m_deliveryPosted) {
        // At most one delivery is posted at a time. If the input is disabled before it runs,
        // deliver finds that and takes nothing.
        m_deliveryPosted = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_deliveryPosted = false;
                deliver();
            },
            Qt::QueuedConnection);
    }
}

void TLineInput::onReadable()
{
    if (!m_enabled || m_atEnd)
        return;
    const std::size_t had = m_pending.size();
    m_pending.resize(had + kReadSize);
    ssize_t n;
    do {
        n = m_stream.IsSocket() ? ::recv(m_stream.Fd(), m_pending.data() + had, kReadSize, MSG_DONTWAIT)
                       : ::read(m_stream.Fd(), m_pending.data() + had, kReadSize);
    } while (n < 0 && errno == EINTR);
    // Cuts off the unused room: with 10 bytes held and 5 read, 15 remain; after an error, the 10.
    m_pending.resize(had + std::size_t(n > 0 ? n : 0));
    if (n == 0) {
        stopReading();
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        std::fprintf(stderr, "pellum: cannot read standard input (%s); nothing more is sent from it\n",
                     std::strerror(errno));
        stopReading();
    }
    deliver();
}

void TLineInput::stopReading()
{
    m_atEnd = true;
    m_readable->setEnabled(false);
    // Only whole lines are ever sent.
    const std::size_t last = m_pending.rfind('\n');
    // With m_head at 0, "a\nbc" is cut to its first two bytes. If no LF lies at or after m_head,
    // everything from m_head on goes.
    m_pending.resize(last == std::string::npos || last < m_head ? m_head : last + 1);
}

void TLineInput::deliver()
{
    while (m_enabled) {
        const std::size_t end = m_pending.find('\n', m_head);
        if (end == std::string::npos)
            break;
        std::string_view line(m_pending.data() + m_head, end - m_head);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // The view points into m_pending, so a handler must copy what it keeps. m_head moves only
        // after a line is accepted.
        if (!OnLine || !OnLine(line)) {
            SetEnabled(false);
            break;
        }
        m_head = end + 1;
    }
    // What was taken leaves the buffer once it is the larger part.
    if (m_head > 0 && m_head >= m_pending.size() / 2) {
        // Erasing moves the remaining bytes to the front; waiting until half is taken avoids doing
        // so for every line.
        m_pending.erase(0, m_head);
        m_head = 0;
    }
}
