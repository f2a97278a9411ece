#pragma once

#include "platform/toolkit/application.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

// A message box that a test did not expect (a taken port, say) must not
// block the run: after a few seconds it is reported and closed.
inline void closeForgottenBoxes(QObject *owner)
{
    auto *timer = new QTimer(owner);
    timer->setInterval(1000);
    QObject::connect(timer, &QTimer::timeout, owner, [] {
        static QMessageBox *seen = nullptr;
        static int ticks = 0;
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        ticks = (box && box == seen) ? ticks + 1 : 0;
        seen = box;
        if (box && ticks >= 5) {
            qWarning("closing a message box nobody read: %s", qPrintable(box->text()));
            box->reject();
        }
    });
    timer->start();
}

// Widget and window tests run inside the program's own application object,
// so its input ordering and error box are what is tested.
#define PELLUM_TEST_MAIN(TestObject)                                   \
    int main(int argc, char *argv[])                                   \
    {                                                                  \
        TApplication app(argc, argv);                                  \
        app.setTitle(QStringLiteral("Pellum"));                        \
        app.setAttribute(Qt::AA_Use96Dpi, true);                       \
        closeForgottenBoxes(&app);                                     \
        TestObject tc;                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                     \
        return QTest::qExec(&tc, argc, argv);                          \
    }
