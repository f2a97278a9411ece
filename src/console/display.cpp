#include "console/form1.h"

#include "platform/toolkit/ansi.h"
#include "platform/widgets/memo.h"

namespace {

// Redraw resumes however the call ends.
class UpdateHold
{
public:
    explicit UpdateHold(TMemo *memo) : m_memo(memo) { m_memo->BeginUpdate(); }
    ~UpdateHold() { m_memo->EndUpdate(); }
    UpdateHold(const UpdateHold &) = delete;
    UpdateHold &operator=(const UpdateHold &) = delete;

private:
    TMemo *m_memo;
};

constexpr int kTrimThreshold = 200;
constexpr int kTrimBlock = 50;

} // namespace

void TForm1::Display(const std::string &Msg)
{
    UpdateHold hold(DisplayMemo);
    if (DisplayMemo->LineCount() > kTrimThreshold)
        for (int i = 0; i < kTrimBlock; ++i)
            DisplayMemo->DeleteFirstLine();
    DisplayMemo->Append(ansiToQString(Msg) + QStringLiteral("\r\n"));
    DisplayMemo->ClearSelection();
    DisplayMemo->ScrollToEnd();
}
