// How long a line waits to reach the screen: from Display() to the end of the
// event that painted the log and flushed the window to the display server.
// Three timings of the lines:
//   after a paint   each line comes just after the paint of the line before
//                   (the next pass of the loop), then the log rests 50 ms;
//   random          lines 0 to 40 ms apart, at random;
//   flood           Display() in a tight loop, the loop turning every 100
//                   entries, for two seconds: paints per second.
// Latency figures are the median, the 99th percentile and the largest.
//
//   latency_bench [rounds]     (default 400; run it under X, e.g. Xvfb)

#include "console/form1.h"
#include "platform/toolkit/application.h"
#include "platform/widgets/container.h"
#include "platform/widgets/memo.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// Tells, after the outermost event in which the log's viewport painted, that
// the paint is on its way to the screen: the window's backing store is
// flushed before that event's handling returns.
class TimedApplication : public TApplication
{
public:
    using TApplication::TApplication;

    QWidget *viewport = nullptr;
    std::function<void()> onShown;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (receiver == viewport && event->type() == QEvent::Paint)
            m_painted = true;
        ++m_depth;
        const bool result = TApplication::notify(receiver, event);
        if (--m_depth == 0 && m_painted) {
            m_painted = false;
            if (onShown)
                onShown();
        }
        return result;
    }

private:
    int m_depth = 0;
    bool m_painted = false;
};

struct Figures
{
    double median = 0, p99 = 0, max = 0;
};

Figures figures(std::vector<double> ms)
{
    Figures f;
    if (ms.empty())
        return f;
    std::sort(ms.begin(), ms.end());
    f.median = ms[ms.size() / 2];
    f.p99 = ms[std::min(ms.size() - 1, std::size_t(double(ms.size()) * 0.99))];
    f.max = ms.back();
    return f;
}

void print(const char *name, const std::vector<double> &ms)
{
    const Figures f = figures(ms);
    std::printf("%-16s lines %5zu   median %6.2f ms   p99 %6.2f ms   max %6.2f ms\n", name, ms.size(), f.median,
                f.p99, f.max);
}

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
    TimedApplication app(argc, argv);
    app.setTitle(QStringLiteral("Pellum"));
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;

    TForm1 form;
    if (!showForm(form))
        return 1;
    app.viewport = form.DisplayMemo->viewport();
    QElapsedTimer clock;
    clock.start();
    int serial = 0;
    auto entry = [&] { return "Received from 127.0.0.1: 'line " + std::to_string(++serial) + "'"; };

    // Lines shown and not yet on the screen, by the time Display() was called.
    std::vector<qint64> waiting;
    std::vector<double> *record = nullptr;
    app.onShown = [&] {
        const qint64 now = clock.nsecsElapsed();
        if (record)
            for (qint64 t : waiting)
                record->push_back(double(now - t) / 1e6);
        waiting.clear();
    };
    auto display = [&] {
        waiting.push_back(clock.nsecsElapsed());
        form.Display(entry());
    };
    for (int i = 0; i < 300; ++i) // warm: the log full and trimming
        form.Display(entry());
    QTest::qWait(100);

    // Waits in the loop itself (QTest::qWait sleeps between its turns).
    auto wait = [](int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    };
    auto waitShown = [&] {
        QEventLoop loop;
        QTimer guard;
        guard.setInterval(1);
        QObject::connect(&guard, &QTimer::timeout, &loop, [&] {
            if (waiting.empty())
                loop.quit();
        });
        guard.start();
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
    };

    // Just after a paint: one line to paint, then, in the next pass of the
    // loop after it is shown, the one that is timed.
    std::vector<double> afterPaint;
    for (int i = 0; i < rounds; ++i) {
        record = nullptr;
        QEventLoop loop;
        const std::function<void()> shown = app.onShown;
        app.onShown = [&] {
            shown();
            app.onShown = shown;
            QTimer::singleShot(0, &loop, [&] {
                record = &afterPaint;
                display();
                loop.quit();
            });
        };
        display();
        loop.exec();
        waitShown();
        wait(50);
    }
    print("after a paint", afterPaint);

    std::vector<double> random;
    record = &random;
    for (int i = 0; i < rounds * 2; ++i) {
        display();
        wait(int(QRandomGenerator::global()->bounded(41)));
    }
    waitShown();
    print("random", random);

    // A flood: how often the log paints.
    record = nullptr;
    int paints = 0;
    app.onShown = [&] { ++paints; };
    QElapsedTimer flood;
    flood.start();
    for (int i = 0; flood.elapsed() < 2000; ++i) {
        form.Display(entry());
        if (i % 100 == 0)
            QCoreApplication::processEvents();
    }
    const double seconds = double(flood.nsecsElapsed()) / 1e9;
    std::printf("flood            %d paints in %.2f s: %.1f paints/s\n", paints, seconds, paints / seconds);
    return 0;
}
