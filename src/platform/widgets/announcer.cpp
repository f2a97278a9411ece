/*
 * Collects lines and states and speaks them as the accessible name of a widget without size.
 * Line() and Status() only store their text and call pending(), which queues announceNow() unless
 * one is queued or the interval runs. announceNow() takes the store through compose(), shows the
 * widget and starts the interval, whose end calls it again. When nothing has come by then the
 * timer stays stopped, and the next text is queued afresh.
 */
#include "platform/widgets/announcer.h"

#include "platform/widgets/accessiblefactory.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QMetaObject>
#include <QTimerEvent>

namespace {

class TAnnouncerAccessible : public QAccessibleWidget
{
public:
    explicit TAnnouncerAccessible(QWidget *w) : QAccessibleWidget(w, QAccessible::Notification) {}

    QString text(QAccessible::Text t) const override
    {
        // The cast holds because the factory makes this interface only for a TAnnouncer.
        if (t == QAccessible::Name)
            return static_cast<TAnnouncer *>(widget())->Text();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.focusable = false;
        s.readOnly = true;
        return s;
    }
};

// Two parts as one sentence after the other.
QString joined(const QString &first, const QString &second)
{
    if (first.isEmpty())
        return second;
    if (second.isEmpty())
        return first;
    // back() needs a non-empty string, which the returns above ensure. "Saved" and "Connection:
    // on" become "Saved. Connection: on"; after "Saved!" only a space is added.
    const QChar last = first.back();
    const bool ended = last == u'.' || last == u'!' || last == u'?';
    return first + (ended ? QStringLiteral(" ") : QStringLiteral(". ")) + second;
}

} // namespace

TAnnouncer::TAnnouncer(QWidget *window) : QWidget(window)
{
    installAccessibleFactory<accessibleFactory<TAnnouncer, TAnnouncerAccessible>>();

    setObjectName(QStringLiteral("announcer"));
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(0, 0, 0, 0);
    // Hidden until it has something to say, also when its window is shown later.
    hide();
}

TAnnouncer *TAnnouncer::of(QWidget *w)
{
    if (!w || !QAccessible::isActive())
        return nullptr;
    QWidget *window = w->window();
    // Direct children only, so the announcer of a dialog owned by this window is not taken for its
    // own.
    if (auto *announcer = window->findChild<TAnnouncer *>(QString(), Qt::FindDirectChildrenOnly))
        return announcer;
    return new TAnnouncer(window);
}

QSize TAnnouncer::sizeHint() const
{
    return QSize(0, 0);
}

void TAnnouncer::Line(const QString &text)
{
    m_line = text;
    ++m_lines;
    pending();
}

void TAnnouncer::Status(const QString &text)
{
    // The first state since the last announcement fixes the order; a later one replaces the text
    // but keeps its place.
    if (m_status.isEmpty())
        m_statusFirst = m_lines == 0;
    m_status = text;
    pending();
}

void TAnnouncer::pending()
{
    // While the interval runs, its end says what has come by then.
    if (m_queued || m_interval.isActive())
        return;
    m_queued = true;
    // With this as context, Qt drops the call if the widget is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_queued = false;
            announceNow();
        },
        Qt::QueuedConnection);
}

QString TAnnouncer::compose()
{
    QString line = m_line;
    if (m_lines > 1) {
        // With m_lines at 38 this adds ", and 37 more lines". Only the suffix is formatted, so a
        // "%1" in the line itself survives.
        const qint64 more = m_lines - 1;
        line += QStringLiteral(", and %1 more %2").arg(more).arg(more == 1 ? QStringLiteral("line") : QStringLiteral("lines"));
    }
    const QString said = m_statusFirst ? joined(m_status, line) : joined(line, m_status);
    m_line.clear();
    m_lines = 0;
    m_status.clear();
    m_statusFirst = false;
    return said;
}

void TAnnouncer::announceNow()
{
    const QString said = compose();
    if (said.isEmpty())
        return;
    // Set before show(), since the name may be read as soon as the widget appears.
    m_text = said;
    // A notification is spoken as it appears: it appears anew each time.
    if (isVisible())
        hide();
    show();
    m_interval.start(kIntervalMs, this);
}

void TAnnouncer::timerEvent(QTimerEvent *e)
{
    if (e->timerId() != m_interval.timerId()) {
        QWidget::timerEvent(e);
        return;
    }
    // A QBasicTimer repeats until stopped; announceNow() restarts it only when something was said.
    m_interval.stop();
    announceNow();
}
