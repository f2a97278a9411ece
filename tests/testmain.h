#pragma once

#include "platform/toolkit/application.h"

#include <QCoreApplication>
#include <QTest>

// Widget and window tests run inside the program's own application object,
// so its input ordering and error box are what is tested.
#define PELLUM_TEST_MAIN(TestObject)                                   \
    int main(int argc, char *argv[])                                   \
    {                                                                  \
        TApplication app(argc, argv);                                  \
        app.setTitle(QStringLiteral("Pellum"));                        \
        app.setAttribute(Qt::AA_Use96Dpi, true);                       \
        TestObject tc;                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                     \
        return QTest::qExec(&tc, argc, argv);                          \
    }
