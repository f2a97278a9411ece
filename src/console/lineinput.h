#pragma once

#include "console/standardstream.h"

#include <QObject>
#include <functional>
#include <string>
#include <string_view>

class QSocketNotifier;

// Lines from a descriptor (standard input for --stdin), read from the loop
// without ever blocking it, and only while enabled: what is not read waits
// where it is. A line ends at LF; a CR just before the LF is dropped; the
// bytes are otherwise as read. At the end of input an unfinished line is
// dropped and nothing more is read.
class TLineInput : public QObject
{
    Q_OBJECT

public:
    explicit TLineInput(int fd, QObject *parent = nullptr);
    ~TLineInput() override;

    // Each complete line, in order. A handler that cannot take the line
    // returns false: the line and what follows wait, and reading stops until
    // the input is enabled again.
    std::function<bool(std::string_view line)> OnLine;

    void SetEnabled(bool enabled);
    bool Enabled() const { return m_enabled; }
    bool AtEnd() const { return m_atEnd; }

private:
    void onReadable();
    void deliver();
    void stopReading();

    TStandardStream m_stream;
    QSocketNotifier *m_readable = nullptr;
    bool m_enabled = false;
    bool m_atEnd = false;
    bool m_deliveryPosted = false;
    std::string m_pending; // read, not yet taken; lines from m_head on
    std::size_t m_head = 0;
};
