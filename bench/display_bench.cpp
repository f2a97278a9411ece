// Entries per second through the window's message log, on a visible window,
// beside the same count appended to a bare QPlainTextEdit as the floor; then
// the cost per entry from the thousandth entry on and from the millionth on,
// which must be the same: the log does not slow as it ages. Each is the
// median of ten blocks, so that a block a repaint fell in does not decide.
// The entries are one-line "Received from" entries, made before the clock
// starts, so that Display alone is timed; the loop turns every 100 entries,
// as it does between reads of a flood.
//
//   display_bench [entries] [--display-only]
//       (default 200000; run it under X, e.g. Xvfb; --display-only leaves out
//       the floor, for a profile of the log alone)

#include "console/form1.h"
#include "platform/toolkit/application.h"
#include "platform/widgets/container.h"
#include "platform/widgets/memo.h"

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kLoopEvery = 100; // the loop turns (and paints) this often
constexpr int kDistinct = 10000;

std::vector<std::string> makeEntries()
{
    std::vector<std::string> out;
    for (int i = 0; i < kDistinct; ++i)
        out.push_back("Received from 127.0.0.1: 'entry " + std::to_string(i) + "'");
    return out;
}

double runDisplay(TForm1 &form, const std::vector<std::string> &entries, int count)
{
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < count; ++i) {
        form.Display(entries[std::size_t(i % kDistinct)]);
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

// Seconds per entry: the median of `blocks` blocks of `size` entries.
double costPerEntry(TForm1 &form, const std::vector<std::string> &entries, int blocks, int size)
{
    std::vector<double> costs;
    for (int b = 0; b < blocks; ++b)
        costs.push_back(runDisplay(form, entries, size) / size);
    std::sort(costs.begin(), costs.end());
    return (costs[costs.size() / 2] + costs[(costs.size() - 1) / 2]) / 2;
}

// A visible window whose log takes entries; the listener is not started.
bool showForm(TForm1 &form)
{
    form.show();
    QCoreApplication::removePostedEvents(&form, TMessageEvent::EventType);
    if (!QTest::qWaitForWindowExposed(&form))
        return false;
    form.dx3->setEnabled(true);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    TApplication app(argc, argv);
    app.setTitle(QStringLiteral("Pellum"));
    int count = 200000;
    bool floor = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--display-only") == 0)
            floor = false;
        else
            count = std::max(1000, std::atoi(argv[i]));
    }
    const std::vector<std::string> entries = makeEntries();

    TForm1 form;
    if (!showForm(form))
        return 1;
    runDisplay(form, entries, 10000); // warm: the log full, every width measured
    const double displayRate = count / runDisplay(form, entries, count);
    std::printf("entries                    %d\n", count);
    std::printf("Display (window log)       %10.0f entries/s   (target >= 2000000)\n", displayRate);

    // Cost per entry early and late, in a log of its own.
    TForm1 aged;
    if (!showForm(aged))
        return 1;
    const int first = 1000, late = 1000000, blocks = 10, block = 20000;
    runDisplay(aged, entries, first);
    const double early = costPerEntry(aged, entries, blocks, block);
    runDisplay(aged, entries, late - first - blocks * block);
    const double old = costPerEntry(aged, entries, blocks, block);
    std::printf("cost per entry, entries %7d..%7d   %8.3f us\n", first, first + blocks * block, early * 1e6);
    std::printf("cost per entry, entries %7d..%7d   %8.3f us\n", late, late + blocks * block, old * 1e6);
    std::printf("late / early                               %8.2f   (target about 1)\n", old / early);

    // The floor last, so that what it leaves behind weighs on nothing else.
    // It is slow: a tenth of the count shows its rate.
    if (floor) {
        const int plainCount = std::max(1000, count / 10);
        QPlainTextEdit plain;
        plain.setReadOnly(true);
        plain.setUndoRedoEnabled(false);
        plain.setGeometry(form.geometry());
        plain.resize(361, 289); // the log's size
        plain.show();
        if (!QTest::qWaitForWindowExposed(&plain))
            return 1;
        const double plainRate = plainCount / runPlain(plain, plainCount);
        std::printf("bare QPlainTextEdit        %10.0f entries/s   (%d entries)\n", plainRate, plainCount);
        std::printf("ratio Display / floor      %10.2f\n", displayRate / plainRate);
    }
    return 0;
}
