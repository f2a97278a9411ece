// Entries per second through the window's message log, on a visible window,
// beside the same count appended to a bare QPlainTextEdit as the floor.
//
//   display_bench [entries]        (default 100000; run it under X, e.g. Xvfb)

#include "console/form1.h"
#include "platform/toolkit/application.h"
#include "platform/widgets/container.h"
#include "platform/widgets/memo.h"

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTest>
#include <cstdio>
#include <string>

namespace {

constexpr int kLoopEvery = 100; // the loop turns (and paints) this often

double runDisplay(TForm1 &form, int count, int first = 0)
{
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < count; ++i) {
        form.Display("Received from 127.0.0.1: 'entry " + std::to_string(first + i) + "'");
        if (i % kLoopEvery == 0)
            QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    return double(t.nsecsElapsed()) / 1e9;
}

double runPlain(QPlainTextEdit &edit, int count)
{
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < count; ++i) {
        edit.appendPlainText(QStringLiteral("Received from 127.0.0.1: 'entry %1'").arg(i));
        if (i % kLoopEvery == 0)
            QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    return double(t.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char *argv[])
{
    TApplication app(argc, argv);
    app.setTitle(QStringLiteral("Pellum"));
    const int count = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 100000;

    TForm1 form;
    form.show();
    // The log alone is measured: the listener is not started.
    QCoreApplication::removePostedEvents(&form, TMessageEvent::EventType);
    if (!QTest::qWaitForWindowExposed(&form))
        return 1;
    form.dx3->setEnabled(true);

    QPlainTextEdit plain;
    plain.setReadOnly(true);
    plain.setUndoRedoEnabled(false);
    plain.setGeometry(form.geometry().translated(0, 0));
    plain.resize(361, 289);
    plain.show();
    if (!QTest::qWaitForWindowExposed(&plain))
        return 1;

    const double plainSecs = runPlain(plain, count);
    plain.hide();
    const double displaySecs = runDisplay(form, count);

    std::printf("entries                    %d\n", count);
    std::printf("Display (window log)       %10.0f entries/s\n", count / displaySecs);
    std::printf("bare QPlainTextEdit        %10.0f entries/s\n", count / plainSecs);
    std::printf("ratio Display / floor      %10.2f   (target >= 0.80)\n", plainSecs / displaySecs);

    // Cost per entry early and late: the log must not slow down as it ages.
    TForm1 aged;
    aged.show();
    QCoreApplication::removePostedEvents(&aged, TMessageEvent::EventType);
    if (!QTest::qWaitForWindowExposed(&aged))
        return 1;
    const int block = 10000;
    const double early = runDisplay(aged, block, 0) / block;
    const int total = 1000000;
    runDisplay(aged, total - 2 * block, block);
    const double late = runDisplay(aged, block, total - block) / block;
    std::printf("cost per entry, entries 1..%d           %8.2f us\n", block, early * 1e6);
    std::printf("cost per entry, entries %d..%d     %8.2f us\n", total - block, total, late * 1e6);
    std::printf("late / early                             %8.2f   (target about 1)\n", late / early);
    return 0;
}
