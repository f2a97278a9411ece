#include "platform/toolkit/application.h"

#include "platform/toolkit/ansi.h"
#include "platform/toolkit/form.h"

#include <QFont>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMetaObject>

namespace {

std::vector<int> &inputBarrierTypes()
{
    static std::vector<int> types;
    return types;
}

bool isInputEvent(QEvent::Type t)
{
    switch (t) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
        return true;
    default:
        return false;
    }
}

} // namespace

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    // The window's font family is not on Linux desktops: take the face
    // closest to its metrics before any sans-serif at all.
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"), QStringLiteral("DejaVu Sans")});
}

TApplication::~TApplication() = default;

TApplication *TApplication::instance()
{
    return qobject_cast<TApplication *>(QCoreApplication::instance());
}

void TApplication::setTitle(const QString &title)
{
    m_title = title;
    // Not the display name: Qt would append that to every window caption.
    setApplicationName(title);
    setDesktopFileName(title.toLower());
}

void TApplication::Run()
{
    exec();
}

void TApplication::HandleException(const std::exception &e)
{
    TApplication *app = instance();
    if (!app)
        return;
    app->m_pendingErrors.push_back(exceptionMessage(e));
    // From the loop, once the handler that raised has returned.
    QMetaObject::invokeMethod(app, &TApplication::showPending, Qt::QueuedConnection);
}

void TApplication::showPending()
{
    if (m_showing)
        return; // the box already up shows the rest when it closes
    m_showing = true;
    while (!m_pendingErrors.empty()) {
        const std::string message = m_pendingErrors.front();
        m_pendingErrors.erase(m_pendingErrors.begin());
        ShowException(message);
    }
    m_showing = false;
}

QString TApplication::errorBoxText(const std::string &message)
{
    QString text = ansiToQString(message);
    if (!message.empty() && static_cast<unsigned char>(message.back()) > '.')
        text += QLatin1Char('.');
    return text;
}

void TApplication::ShowException(const std::string &message)
{
    QMessageBox box(QMessageBox::Critical, m_title, errorBoxText(message), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.setObjectName(QStringLiteral("errorBox"));
    box.exec();
}

void TApplication::deliverBeforeInput(int eventType)
{
    auto &types = inputBarrierTypes();
    if (std::find(types.begin(), types.end(), eventType) == types.end())
        types.push_back(eventType);
}

bool TApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        if (isInputEvent(event->type())) {
            for (int type : inputBarrierTypes())
                QCoreApplication::sendPostedEvents(nullptr, type);
        }
        if (event->type() == QEvent::KeyRelease && receiver->isWidgetType()) {
            auto *key = static_cast<QKeyEvent *>(event);
            if (!key->isAutoRepeat())
                if (auto *form = qobject_cast<TForm *>(static_cast<QWidget *>(receiver)->window()))
                    form->previewKeyUp(key);
        }
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        // Last resort: nothing may unwind through Qt's own frames.
        HandleException(e);
    }
    return false;
}
