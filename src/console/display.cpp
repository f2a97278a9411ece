#include "console/form1.h"

#include "platform/toolkit/ansi.h"
#include "platform/widgets/memo.h"

namespace {

constexpr int kTrimThreshold = 200;
constexpr int kTrimBlock = 50;

} // namespace

void TForm1::Display(const std::string &Msg)
{
    TMemoUpdate hold(DisplayMemo); // redraw resumes however the call ends
    if (DisplayMemo->LineCount() > kTrimThreshold)
        for (int i = 0; i < kTrimBlock; ++i)
            DisplayMemo->DeleteFirstLine();
    DisplayMemo->Append(ansiToQString(Msg) + QStringLiteral("\r\n"));
    DisplayMemo->ClearSelection();
    DisplayMemo->ScrollToEnd();
    if (OnDisplay)
        OnDisplay(Msg);
}
