#include "console/form1.h"

#include "platform/base/ansi.h"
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
        DisplayMemo->DeleteFirstLines(kTrimBlock);
    // The code page has a byte-wise path of its own, a flood's speed; ASCII
    // reads the same in every encoding, so most entries take it whatever
    // the encoding.
    if (textEncoding() == TTextEncoding::Windows1252 || isAscii(Msg))
        DisplayMemo->AppendAnsiLine(Msg);
    else
        DisplayMemo->Append(ansiToQString(Msg) + QStringLiteral("\r\n"));
    DisplayMemo->ClearSelection();
    DisplayMemo->ScrollToEnd();
    // Screen readers speak new text of the log only where the focus is.
    if (TAnnouncer *announcer = DisplayMemo->Listened() ? TAnnouncer::of(this) : nullptr)
        announcer->Line(QString::fromUtf8(terminalParts(Msg).join(' ')));
    if (OnDisplay)
        OnDisplay(Msg);
}
