#pragma once

#include "peer.h"
#include "testmain.h"

#include "console/form1.h"
#include "platform/net/wsocketserver.h"
#include "platform/widgets/memo.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <string>
#include <sys/resource.h>

// The log's entries (not its display rows: a long entry wraps).
inline QStringList logLines(TForm1 &form)
{
    QStringList lines = form.DisplayMemo->Text().split(QStringLiteral("\r\n"));
    lines.removeLast(); // every entry ends in CR LF
    return lines;
}

// The port the window's listener holds; 0 when it holds none.
inline unsigned listenPort(const TForm1 &form)
{
    const std::string port = form.WSocketServer1->GetXPort();
    return port.find_first_not_of("0123456789") == std::string::npos && !port.empty() ? unsigned(std::stoul(port)) : 0;
}

// The window, shown and listening. On port "0" the system picks a free port
// (listenPort() tells which), so that tests of the whole window can run at
// once, beside a console on the real port.
inline std::unique_ptr<TForm1> startConsole(const std::string &port = "0")
{
    auto form = std::make_unique<TForm1>();
    form->ListenPort = port;
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get()))
        return nullptr;
    form->activateWindow();
    (void)QTest::qWaitForWindowActive(form.get()); // not every platform activates
    QDeadlineTimer deadline(5000);
    while (form->WSocketServer1->State() != wsListening && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return form;
}

// Puts an event handler back however the test ends: a test's wrappers
// hold references to its locals.
template <class Handler>
class RestoreOnExit
{
public:
    explicit RestoreOnExit(Handler &slot) : m_slot(slot), m_saved(slot) {}
    ~RestoreOnExit() { m_slot = m_saved; }
    RestoreOnExit(const RestoreOnExit &) = delete;
    RestoreOnExit &operator=(const RestoreOnExit &) = delete;

private:
    Handler &m_slot;
    Handler m_saved;
};

// Sets the soft descriptor limit for a test and puts it back however the
// test ends.
class DescriptorLimit
{
public:
    DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &m_saved); }
    ~DescriptorLimit() { restore(); }
    DescriptorLimit(const DescriptorLimit &) = delete;
    DescriptorLimit &operator=(const DescriptorLimit &) = delete;
    // At most the hard limit; false when the system refused.
    bool setTo(rlim_t soft)
    {
        rlimit changed = m_saved;
        changed.rlim_cur = std::min(soft, m_saved.rlim_max);
        m_changed = ::setrlimit(RLIMIT_NOFILE, &changed) == 0;
        return m_changed;
    }
    rlim_t soft() const
    {
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        return now.rlim_cur;
    }
    void restore()
    {
        if (m_changed)
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
        m_changed = false;
    }

private:
    rlimit m_saved{};
    bool m_changed = false;
};

// Reads and closes the next modal message box (bounded), never leaving it to block.
class ModalBoxCatcher : public QObject
{
public:
    ModalBoxCatcher()
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                text = box->text();
                title = box->windowTitle();
                icon = box->icon();
                box->accept();
                ++count;
            }
        });
        m_timer.start();
    }
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int count = 0;

private:
    QTimer m_timer;
};

// Texts of many megabytes go into the line editor unshown while this is
// alive. The editor lays out the text it shows at every change: for such a
// text that is seconds of shaping (minutes under the sanitizers) in the
// test's own set-up, which nothing the window sends or keeps depends on.
// The editor still holds the text, and Send takes it as it takes any other.
class UnshownEditorText
{
public:
    explicit UnshownEditorText(QLineEdit *editor) : m_editor(editor) { m_editor->setEchoMode(QLineEdit::NoEcho); }
    ~UnshownEditorText()
    {
        if (m_editor)
            m_editor->setEchoMode(QLineEdit::Normal);
    }
    UnshownEditorText(const UnshownEditorText &) = delete;
    UnshownEditorText &operator=(const UnshownEditorText &) = delete;

private:
    QPointer<QLineEdit> m_editor;
};
