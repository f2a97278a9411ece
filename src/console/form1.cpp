/*
 * Builds the console's window and switches its controls between an idle and a connected look. The
 * constructor creates the controls, binds the events to the form's methods and then sets the
 * starting look, which needs the controls to exist. The first showing centres the window, and
 * FormShow posts WM_STARTSERVER, which comes back through Dispatch and leads to WMStartServer. The
 * small factories at the top give panels, labels, buttons and memos their shared colours and font.
 */
#include "console/form1.h"

#include "platform/net/wsocketserver.h"
#include "platform/toolkit/application.h"
#include "platform/toolkit/graphics.h"
#include "platform/widgets/button.h"
#include "platform/widgets/comled.h"
#include "platform/widgets/container.h"
#include "platform/widgets/memo.h"

#include <QIcon>
#include <limits>

namespace {

// The low byte is red, then green, then blue: 0x408080 is red 128, green 128, blue 64.
constexpr TColor kWindowColor = 4227200; // 0x00408080
// By the same order, red 210, green 198, blue 108.
constexpr TColor kPanelColor = 7128786;  // 0x006CC6D2
// The labels' olive, darkened to read on the panel colour: 4.8:1 where
// clOlive gives 2.4:1.
constexpr TColor kLabelColor = 0x00005050; // 80, 80, 0
// Where this family is not installed another font stands in for it, so text widths are not fixed;
// makeLabel allows for that.
const QString kFontFamily = QStringLiteral("MS Sans Serif");

// Sets both roles, since Qt paints plain widgets with Window and text-entry ones with Base. It
// does not turn on background filling; the caller does that.
void setBackground(QWidget *w, TColor color)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, toQColor(color));
    pal.setColor(QPalette::Base, toQColor(color));
    w->setPalette(pal);
}

// The parent owns the panel, so callers keep plain pointers and never delete it. The mode decides
// whether the panel's enabled state is passed on to the controls inside it.
TdxContainer *makePanel(QWidget *parent, const char *name, const QRect &geometry, TdxEnabledMode mode)
{
    auto *panel = new TdxContainer(parent);
    panel->setObjectName(QLatin1String(name));
    panel->setGeometry(geometry);
    panel->setColor(kPanelColor);
    panel->setBoundLines(blLeft | blTop | blRight | blBottom);
    panel->setBoundColor(clBlack);
    panel->setEnabledMode(mode);
    return panel;
}

TLabel *makeLabel(QWidget *parent, const char *name, const QRect &geometry, const QString &text, int pixelHeight,
                  bool underline)
{
    auto *label = new TLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    // QLabel otherwise guesses the format and could take a text that looks like markup for rich
    // text.
    label->setTextFormat(Qt::PlainText);
    label->setFont(makeFont(kFontFamily, pixelHeight, underline));
    QPalette pal = label->palette();
    // Set in all three groups, so the text keeps its colour when the window is inactive or the
    // label disabled.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        pal.setColor(group, QPalette::WindowText, toQColor(kLabelColor));
    pal.setColor(QPalette::Window, toQColor(kPanelColor));
    label->setPalette(pal);
    label->setAutoFillBackground(true);
    label->setGeometry(geometry);
    // Sizes itself to its text: grows only when the font found is wider.
    const QSize hint = label->sizeHint();
    // Takes the larger of each dimension: a hint of 90 by 18 for a label of 81 by 20 gives 90 by
    // 20. The label's position stays, so it grows to the right and downwards.
    if (hint.width() > geometry.width() || hint.height() > geometry.height())
        label->resize(hint.expandedTo(geometry.size()));
    return label;
}

TdxButton *makeButton(QWidget *parent, const char *name, const QRect &geometry, const QString &caption)
{
    auto *button = new TdxButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setGeometry(geometry);
    button->setCaption(caption);
    // The focus rectangle is switched off below, which leaves the colours to mark the focus; both
    // ends are equal, so there is no blend.
    button->Colors.FocusedFrom = clOlive;
    button->Colors.FocusedTo = clOlive;
    button->ShowAccelChar = false;
    button->ShowFocusRect = false;
    button->setAccessibleName(caption);
    return button;
}

TMemo *makeMemo(QWidget *parent, const char *name, const QRect &geometry, TScrollStyle bars)
{
    auto *memo = new TMemo(parent);
    memo->setObjectName(QLatin1String(name));
    memo->setGeometry(geometry);
    memo->setColor(kPanelColor);
    memo->setReadOnly(true);
    memo->setCtl3D(false);
    memo->setScrollBars(bars);
    // Long lines wrap at the memo's width, so neither memo needs a horizontal scroll bar.
    memo->setWordWrap(true);
    return memo;
}

// Thirteen rows, the empty strings being blank ones. Memo1 is 201 pixels high and has no scroll
// bar, which leaves about 15 pixels a row; a longer text may run out of sight.
const QStringList kAboutText = {
    QStringLiteral("TCP server demo"),
    QStringLiteral("for Varnoc network "),
    QStringLiteral("native library."),
    QString(),
    QStringLiteral("Console written by"),
    QStringLiteral("the Pellum developers"),
    QStringLiteral("www.pellum.example"),
    QString(),
    QStringLiteral("Made with"),
    QStringLiteral("Qt 6 Widgets "),
    QStringLiteral("and POSIX sockets"),
    QStringLiteral("Qt by The Qt Company"),
    QStringLiteral("www.qt.io"),
};

} // namespace

TForm1::TForm1(QWidget *parent) : TForm(parent)
{
    // The control pointers have no initial values in the class, so nothing may use them before
    // this call.
    createResource();
    // A client's end must be handled before the operator's next key or click.
    TApplication::deliverBeforeInput(TWSocketServer::clientClosedEventType());
    SetIdleLookAtStart();
}

TForm1::~TForm1()
{
    // The listener goes first, while the log it might touch still exists;
    // it closes its clients without raising their events.
    delete WSocketServer1;
    // Deleting a child also takes it off the form's list of children, so Qt does not delete it
    // again later.
    WSocketServer1 = nullptr;
}

// The order matters: a panel comes before the controls placed on it, and every control before the
// tab order and the event bindings that use it. Positions on a panel are relative to that panel.
void TForm1::createResource()
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("TCP Server demo for Varnoc Net Library"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // The panels are laid out by hand for this size: 8 + 377 ends the left one at 385, the right
    // one starts at 392 and ends at 529, leaving 7 pixels at the edge.
    setFixedSize(536, 348);
    // Every colour fixed: nothing is left for the desktop's palette to decide.
    setPalette(fixedPalette());
    setBackground(this, kWindowColor);
    setAutoFillBackground(true);
    setFont(makeFont(kFontFamily, 11));
    setWindowIcon(QIcon(QStringLiteral(":/pellum/pellum.png")));
    KeyPreview = true;

    // In emNormal mode, unlike dx3 below, so the looks switch dxButton1 on and off by itself.
    dxContainer2 = makePanel(this, "dxContainer2", QRect(392, 8, 137, 329), emNormal);
    dxContainer2->setAccessibleName(QStringLiteral("Info panel"));

    ComLed1 = new TComLed(dxContainer2);
    ComLed1->setObjectName(QStringLiteral("ComLed1"));
    ComLed1->setGeometry(8, 40, 25, 25);
    ComLed1->Kind = lkGreenLight;
    ComLed1->LedSignal = lsConn;
    ComLed1->setAccessibleName(QStringLiteral("Connection"));

    Label1 = makeLabel(dxContainer2, "Label1", QRect(8, 8, 30, 24), QStringLiteral("Info"), 19, true);
    Label2 = makeLabel(dxContainer2, "Label2", QRect(37, 42, 81, 20), QStringLiteral("Connection"), 16, false);

    dxButton1 = makeButton(dxContainer2, "dxButton1", QRect(16, 72, 105, 17), QStringLiteral("Disconnect"));
    dxButton1->setEnabled(false);

    Memo1 = makeMemo(dxContainer2, "Memo1", QRect(8, 96, 121, 201), ssNone);
    Memo1->SetLines(kAboutText);
    Memo1->setAccessibleName(QStringLiteral("About"));

    dx3 = makePanel(this, "dx3", QRect(8, 8, 377, 329), emAffectChilds);
    dx3->setAccessibleName(QStringLiteral("Traffic panel"));
    // Disabled before its controls exist: each keeps the Enabled it is created with.
    dx3->setEnabled(false);

    DisplayMemo = makeMemo(dx3, "DisplayMemo", QRect(8, 8, 361, 289), ssVertical);
    DisplayMemo->setAccessibleName(QStringLiteral("Message log"));
    DisplayMemo->setHasCaret(true);
    DisplayMemo->setEnabled(false);

    Edit1 = new TEdit(dx3);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setGeometry(8, 304, 249, 19);
    // QLineEdit stops at 32767 characters unless told otherwise.
    Edit1->setMaxLength(std::numeric_limits<int>::max());
    Edit1->setAccessibleName(QStringLiteral("Line to send"));
    {
        // Flat one-pixel border on the panel colour, and fixed text colours: a
        // widget with a style sheet takes the rest from the desktop's palette.
        Edit1->setStyleSheet(QStringLiteral("QLineEdit { background-color: %1; border: 1px solid %2; padding: 0 1px;"
                                            " color: %2; selection-color: %3; selection-background-color: %4; }"
                                            "QLineEdit:disabled { color: %5; }")
                                 .arg(toQColor(kPanelColor).name(), toQColor(clWindowText).name(),
                                      toQColor(clHighlightText).name(), toQColor(clHighlight).name(),
                                      toQColor(clGrayText).name()));
    }
    Edit1->setEnabled(false);

    dxButton2 = makeButton(dx3, "dxButton2", QRect(288, 304, 81, 17), QStringLiteral("Send"));

    // The port set here is only the starting value; the listening end comes from ListenPort and
    // ListenAddr.
    WSocketServer1 = new TWSocketServer(this);
    WSocketServer1->setObjectName(QStringLiteral("WSocketServer1"));
    WSocketServer1->setPort("5001");
    WSocketServer1->setProto("tcp");
    WSocketServer1->Banner = "Welcome to Pellum";
    WSocketServer1->BannerToBusy = "Sorry, too many clients";
    // One client at a time, which the looks rely on: there is one LED and one Disconnect button,
    // and no way to choose among clients.
    WSocketServer1->MaxClients = 1;

    // Tab order: the info panel's controls, then the traffic panel's.
    QWidget::setTabOrder(dxButton1, Memo1);
    // Each call puts its second widget right after its first, so the pairs must follow one another
    // as a chain.
    QWidget::setTabOrder(Memo1, DisplayMemo);
    QWidget::setTabOrder(DisplayMemo, Edit1);
    QWidget::setTabOrder(Edit1, dxButton2);

    // Events bound in the resource.
    OnShow = [this](TObject *s) { FormShow(s); };
    // The key is passed on by reference, so a change made by FormKeyUp reaches the caller.
    OnKeyUp = [this](TObject *s, std::uint16_t &key, TShiftState shift) { FormKeyUp(s, key, shift); };
    dxButton1->OnClick = [this](TObject *s) { dxButton1Click(s); };
    dxButton2->OnClick = [this](TObject *s) { dxButton2Click(s); };
    WSocketServer1->OnClientConnect = [this](TObject *s, TWSocketClient *c, std::uint16_t e) {
        WSocketServer1ClientConnect(s, c, e);
    };
    WSocketServer1->OnClientDisconnect = [this](TObject *s, TWSocketClient *c, std::uint16_t e) {
        WSocketServer1ClientDisconnect(s, c, e);
    };
    // canClose is a reference too: the handler's answer goes back to the server through it.
    WSocketServer1->OnBgException = [this](TObject *s, const Exception &e, bool &canClose) {
        WSocketServer1BgException(s, e, canClose);
    };

    setActiveControl(dxContainer2);
}

// The flag makes this happen once, so a window hidden and shown again stays where the operator
// moved it.
void TForm1::showEvent(QShowEvent *e)
{
    if (!m_positioned) {
        m_positioned = true;
        // Centred on the desktop at the first showing.
        centreOnDesktop();
    }
    TForm::showEvent(e);
}

// Only WM_STARTSERVER is acted on; any other message ends here, as the base class is not called.
void TForm1::Dispatch(TMessage &Message)
{
    if (Message.Msg == WM_STARTSERVER)
        WMStartServer(Message);
}

// Runs its work at the first showing only; without the flag, a later showing would clear the log
// and start the server again.
void TForm1::FormShow(TObject *)
{
    if (Initialized)
        return;
    Initialized = true;
    DisplayMemo->Clear();
    // Posted rather than called, so the server starts from the loop after this handler has
    // returned. The log is cleared before that, so entries made while starting are kept.
    PostMessage(WM_STARTSERVER, 0, 0);
}

void TForm1::SetIdleLookAtStart()
{
    // The resource's own state: the Send button keeps Enabled on its disabled panel.
    ComLed1->setState(lsOff);
    dxButton1->setEnabled(false);
    dxContainer2->setFocus(Qt::OtherFocusReason);
}

// dx3 is in emAffectChilds mode, so enabling it also enables the log and the editor, which were
// created disabled.
void TForm1::SetConnectedLook()
{
    ComLed1->setState(lsOn);
    dx3->setEnabled(true);
    dxButton1->setEnabled(true);
    // Last: the editor takes the focus only once its panel has enabled it.
    Edit1->setFocus(Qt::OtherFocusReason);
}

void TForm1::SetIdleLook()
{
    ComLed1->setState(lsOff);
    dx3->setEnabled(false);
    dxButton1->setEnabled(false);
    // Last, because disabling the control that has the focus makes Qt move or drop it.
    dxContainer2->setFocus(Qt::OtherFocusReason);
}
