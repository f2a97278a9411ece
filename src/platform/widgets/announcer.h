#pragma once

#include <QBasicTimer>
#include <QString>
#include <QWidget>

// Tells assistive technology what happens in a window without moving the
// focus. Screen readers speak an object of the notification role when it
// appears, so each announcement shows this widget anew with the text as its
// name; it has no size, so the window does not change a pixel.
//
// It exists only while assistive technology is active (of()). What comes
// within an interval of the last announcement waits for the next, which
// says the latest line and how many more came meanwhile ("and 37 more
// lines"): speech never falls behind a flood. What one pass of the event
// loop brings goes into one announcement, so a handler that writes a line
// and changes a state is heard as one sentence.
class TAnnouncer : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kIntervalMs = 500;

    // The announcer of the window that holds `w`, made on first use;
    // nullptr while no assistive technology is active.
    static TAnnouncer *of(QWidget *w);

    // One more line of a running record, such as a log.
    void Line(const QString &text);
    // A state that replaces what was to be said of it ("Connection: on").
    void Status(const QString &text);

    // What the last announcement said: the accessible name.
    QString Text() const { return m_text; }

    QSize sizeHint() const override;

protected:
    void timerEvent(QTimerEvent *e) override;

private:
    explicit TAnnouncer(QWidget *window);

    void pending();
    void announceNow();
    QString compose();

    QString m_text;
    QString m_line;         // the latest line not announced yet
    qint64 m_lines = 0;     // lines since the last announcement, m_line the last
    QString m_status;       // not announced yet; empty: none
    bool m_statusFirst = false;
    bool m_queued = false;  // an announcement waits for the end of this pass
    QBasicTimer m_interval; // runs while the last announcement holds off the next
};
