#include "console/form1.h"

#include "platform/base/visibletext.h"
#include "platform/widgets/announcer.h"
#include "platform/widgets/memo.h"

namespace {

constexpr int kTrimThreshold = 200;
constexpr int kTrimBlock = 50;

} // namespace

void TForm1::Display(const std::string &Msg)
{
    // Redraw resumes however the call ends; the scroll bar follows once per
    // pass of the loop, however many entries the pass brings.
    TMemoUpdate hold(DisplayMemo, TMemoUpdate::BarAfterThisPass);
    // Repeated, so that entries of many wrapped rows cannot grow the log
    // without bound; with one-row entries it runs once, every 50th entry.
    while (DisplayMemo->LineCount() > kTrimThreshold)
        for (int i = 0; i < kTrimBlock; ++i)
            DisplayMemo->DeleteFirstLine();
    DisplayMemo->AppendAnsiLine(Msg);
    DisplayMemo->ClearSelection();
    DisplayMemo->ScrollToEnd();
    // Screen readers speak new text of the log only where the focus is.
    if (TAnnouncer *announcer = TAnnouncer::of(this))
        announcer->Line(QString::fromUtf8(terminalParts(Msg).join(' ')));
    if (OnDisplay)
        OnDisplay(Msg);
}
