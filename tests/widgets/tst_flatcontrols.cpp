// The flat controls: the panel's enable propagation and input gating, the
// button's keyboard and mouse handling and looks, the LED, and what each
// tells a screen reader.

#include "testmain.h"

#include "platform/widgets/button.h"
#include "platform/widgets/comled.h"
#include "platform/widgets/container.h"
#include "platform/base/exception.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCursor>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <memory>

namespace {

// Red sits in the lowest byte and blue in the highest of the three: 108 * 65536 + 198 * 256 + 210
// = 7128786.
constexpr TColor kPanelColor = 7128786; // 210, 198, 108

// Compares red, green and blue one by one, so with the default of 8 a channel of 210 matches 202
// to 218. Alpha is left out; a test that cares about opacity must check it itself.
bool near(QColor a, QColor b, int tol = 8)
{
    return qAbs(a.red() - b.red()) <= tol && qAbs(a.green() - b.green()) <= tol
           && qAbs(a.blue() - b.blue()) <= tol;
}

QString describe(QColor c)
{
    return QStringLiteral("(%1,%2,%3,a%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

// Renders the widget with its children into an image, without needing it to be uncovered on
// screen. The fixed format lets two shots be compared with ==, and resetting the ratio to 1
// changes no pixels, just how they are counted. Areas a non-opaque widget leaves unpainted come
// out transparent, so tests of what shows through must grab the parent instead.
QImage shot(QWidget *w)
{
    QImage img = w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    img.setDevicePixelRatio(1);
    return img;
}

// One step of a key or mouse script, and what must hold after it.
struct Step
{
    // The Out and In kinds choose a point beside the button or its centre. TestFlatControls::run()
    // turns each kind into an event.
    enum Kind { KeyPress, KeyRelease, MousePress, MouseMoveOut, MouseMoveIn, MouseRelease,
                MouseReleaseOut };
    Kind kind;
    int key = 0;
    Qt::KeyboardModifiers mods = Qt::NoModifier;
    bool autoRepeat = false;
    int clicks = 0;       // clicks so far
    bool pressed = false; // the pressed look
};

// Mind the order: autoRepeat comes before mods here, but after it in Step, so the initialiser
// swaps them. A modifier therefore needs the repeat flag spelled out first, as in the Shift+Space
// row.
Step key(Step::Kind k, int key, int clicks, bool pressed, bool autoRepeat = false,
         Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    return Step{k, key, mods, autoRepeat, clicks, pressed};
}

// Fills the key, modifier and repeat fields with neutral values, which run() does not read for
// mouse kinds.
Step mouse(Step::Kind k, int clicks, bool pressed)
{
    return Step{k, 0, Qt::NoModifier, false, clicks, pressed};
}

} // namespace

// Lets these lists travel through QVariant, which the data columns and QFETCH need. It must stand
// before the first use in addColumn and QFETCH.
Q_DECLARE_METATYPE(QList<Step>)
Q_DECLARE_METATYPE(QList<bool>)

class TestFlatControls : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds these slots by name: initTestCase() runs once, while init() and cleanup()
    // surround each test and each data row. Tests therefore never inherit clicks, focus or enabled
    // flags from one another.
    void initTestCase();
    void init();
    void cleanup();

    void panelEnabledMode_data();
    void panelEnabledMode();
    void disabledPanelGatesInput();
    void panelIsNoTabStopButTakesFocus();

    void buttonInput_data();
    void buttonInput();
    void disabledButtonTakesNothing();
    void clickHandlerMayChangeTheButton();
    void clickExceptionGoesToErrorBox();
    void ampersandIsLiteral();

    void panelLook_data();
    void panelLook();
    void buttonLooks();
    void ledPictures();
    void ledRepaintsAtOnce();

    void accessibility();

private:
    // A window with a traffic-like panel (button + LED on it) and two buttons
    // beside it, so the focus has somewhere else to be.
    std::unique_ptr<QWidget> host;
    // Plain pointers into the tree that host owns. They are valid from init() to cleanup(), and a
    // test that deletes one of the widgets must set its pointer again before using it.
    TdxContainer *panel = nullptr;
    TdxButton *inner = nullptr;
    TdxButton *outer = nullptr;
    TdxButton *outer2 = nullptr;
    TComLed *led = nullptr;
    // Counts OnClick calls on the three buttons since init(), unless a test resets it or installs
    // its own handler.
    int clicks = 0;
    QObject *lastSender = nullptr;

    void showHost();
    void run(TdxButton *b, const Step &s);
};

// The chosen point lies outside the host, which init() places at 20, 20 with a size of 320 by 200.
// A pointer resting on a button could switch on its hover shades and upset the picture
// comparisons.
void TestFlatControls::initTestCase()
{
    // Keep the real pointer (xcb) away from the test windows.
    QCursor::setPos(1200, 1000);
}

// Builds the whole window anew but leaves it hidden, so a test can still add or replace widgets
// before it calls showHost().
void TestFlatControls::init()
{
    host = std::make_unique<QWidget>();
    host->setGeometry(20, 20, 320, 200);
    host->setAutoFillBackground(true);
    QPalette hp = host->palette();
    // 4227200 is 64 * 65536 + 128 * 256 + 128, so red 128, green 128, blue 64. It differs from the
    // panel and button colours, which lets buttonLooks() recognise the host behind unpainted
    // corners.
    hp.setColor(QPalette::Window, toQColor(4227200));
    host->setPalette(hp);

    panel = new TdxContainer(host.get());
    panel->setGeometry(8, 8, 200, 120);
    panel->setColor(kPanelColor);
    panel->setBoundLines(blLeft | blTop | blRight | blBottom);
    panel->setBoundColor(clBlack);
    // In this mode a change of the panel's enabled state is written into its direct children's own
    // flags. Tests that want a disabled panel with an enabled child must set the child afterwards
    // or create it afterwards.
    panel->setEnabledMode(emAffectChilds);

    inner = new TdxButton(panel);
    inner->setGeometry(10, 10, 81, 17);
    inner->setCaption(QStringLiteral("Send"));
    led = new TComLed(panel);
    // No size is given, because the lamp brings its own; ledPictures() expects 25 by 25. At that
    // size it stays inside the panel and clear of the inner button.
    led->move(100, 40);

    outer = new TdxButton(host.get());
    outer->setGeometry(220, 10, 81, 17);
    outer->setCaption(QStringLiteral("Other"));
    outer2 = new TdxButton(host.get());
    outer2->setGeometry(220, 40, 81, 17);
    outer2->setCaption(QStringLiteral("Third"));

    clicks = 0;
    lastSender = nullptr;
    // The shared handler records the sender as well as the count, so a test can tell which button
    // was clicked.
    for (TdxButton *b : {inner, outer, outer2})
        b->OnClick = [this](QObject *sender) {
            ++clicks;
            lastSender = sender;
        };
}

void TestFlatControls::cleanup()
{
    // Deletes the panel, buttons and LED along with their window. The member pointers dangle from
    // here until the next init().
    host.reset();
}

// Waits for exposure and then for activation, since a widget does not get keyboard focus in a
// window that is not active. Tests call it before they check hasFocus().
void TestFlatControls::showHost()
{
    host->show();
    QVERIFY(QTest::qWaitForWindowExposed(host.get()));
    host->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(host.get()));
}

// ---- panel ----------------------------------------------------------------

void TestFlatControls::panelEnabledMode_data()
{
    // The two lists of a row must have the same length, as entry i describes the same child before
    // and after. Even entries become labels and odd ones buttons.
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("panelBefore");
    QTest::addColumn<QList<bool>>("childrenBefore");
    QTest::addColumn<bool>("panelAfter");
    QTest::addColumn<QList<bool>>("childrenAfter");

    // As at start: the panel is created disabled, its log and editor too,
    // its button enabled.
    QTest::newRow("affect: enable sets every child")
        << int(emAffectChilds) << false << QList<bool>{false, false, true} << true
        << QList<bool>{true, true, true};
    QTest::newRow("affect: disable clears every child")
        << int(emAffectChilds) << true << QList<bool>{true, true, true} << false
        << QList<bool>{false, false, false};
    // The first child is off while the panel is on. If setting the same value again were passed on
    // to the children, that child would turn true.
    QTest::newRow("affect: same value touches nothing")
        << int(emAffectChilds) << true << QList<bool>{false, true, true} << true
        << QList<bool>{false, true, true};
    QTest::newRow("normal: enable keeps own flags")
        << int(emNormal) << false << QList<bool>{false, true, false} << true
        << QList<bool>{false, true, false};
    // The own flags survive although the panel goes off; the test separately checks that
    // isEnabled() is then false for the three children.
    QTest::newRow("normal: disable keeps own flags")
        << int(emNormal) << true << QList<bool>{false, true, true} << false
        << QList<bool>{false, true, true};
}

void TestFlatControls::panelEnabledMode()
{
    QFETCH(int, mode);
    QFETCH(bool, panelBefore);
    QFETCH(QList<bool>, childrenBefore);
    QFETCH(bool, panelAfter);
    QFETCH(QList<bool>, childrenAfter);

    TdxContainer p(host.get());
    p.setEnabledMode(TdxEnabledMode(mode));
    // With no children yet there is nothing to propagate to, so the starting flags come from
    // childrenBefore alone. Moved below the loop, this call could overwrite them in emAffectChilds
    // mode.
    p.setEnabled(panelBefore); // before the children exist, as the resource does
    QList<QWidget *> kids;
    for (bool on : childrenBefore) {
        // Three flags give label, button, label, so the propagation is checked on a stock Qt
        // widget as well as on the program's own button.
        QWidget *w = kids.size() % 2 ? static_cast<QWidget *>(new TdxButton(&p))
                                     : new QLabel(QStringLiteral("x"), &p);
        w->setEnabled(on);
        kids << w;
    }
    // A control on a control of the panel is not the panel's to change.
    auto *grandChild = new TdxButton(kids.first());
    // Starts off so that a propagation that reached too deep would show. In the first row its
    // parent is switched on, yet this flag must stay false.
    grandChild->setEnabled(false);

    p.setEnabled(panelAfter);

    // ownEnabled() is compared with the widget's own flag, isEnabled() with the result including
    // its parents. In the row "normal: disable keeps own flags" the second child has an own flag
    // of true but isEnabled() is false.
    QCOMPARE(ownEnabled(&p), panelAfter);
    for (int i = 0; i < kids.size(); ++i) {
        QCOMPARE(ownEnabled(kids[i]), childrenAfter[i]);
        QCOMPARE(kids[i]->isEnabled(), panelAfter && childrenAfter[i]);
    }
    QVERIFY(!ownEnabled(grandChild));
}

void TestFlatControls::disabledPanelGatesInput()
{
    // Created disabled, then its button placed on it with its own Enabled
    // True: the idle look at start.
    delete inner;
    // The old button had to go first: disabling the panel would have cleared its own flag. One
    // created after this call keeps its own flag true and is blocked by its parent alone.
    panel->setEnabled(false);
    inner = new TdxButton(panel);
    inner->setGeometry(10, 10, 81, 17);
    inner->setCaption(QStringLiteral("Send"));
    // The replacement has no handler from init(), so it borrows the counting one. Without it the
    // check for zero clicks would prove nothing.
    inner->OnClick = outer->OnClick;
    showHost();
    outer->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(outer->hasFocus(), 2000);

    QVERIFY(ownEnabled(inner));
    QVERIFY(!inner->isEnabled());
    QCOMPARE(inner->cursor().shape(), Qt::ArrowCursor);

    // Drawn enabled: the same picture as the same button on an enabled panel.
    TdxContainer twin(host.get());
    // Placed below the panel, which ends at y = 128, and given the same fill and the same button
    // position, so that any difference in the pictures comes from the enabled state.
    twin.setGeometry(0, 150, 100, 40);
    twin.setColor(kPanelColor);
    // Declared after twin and so destroyed before it. In the other order the parent would try to
    // delete a child that lives on the stack.
    TdxButton twinButton(&twin);
    twinButton.setGeometry(10, 10, 81, 17);
    twinButton.setCaption(inner->Caption());
    // The host is already visible, and Qt does not show children added to a visible parent until
    // asked.
    twin.show();
    QCOMPARE(shot(inner), shot(&twinButton));

    // No click by mouse or keyboard, no focus by code, mouse or Tab.
    QTest::mouseClick(inner, Qt::LeftButton, {}, inner->rect().center());
    QTest::keyClick(inner, Qt::Key_Return);
    QTest::keyClick(inner, Qt::Key_Space);
    inner->setFocus();
    QVERIFY(!inner->hasFocus());
    // Three other buttons can take the focus: outer, outer2 and the twin's. Four Tabs go once
    // round them and one further, so a stop on inner would be met.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(!inner->hasFocus());
    }
    QCOMPARE(clicks, 0);
    QVERIFY(!inner->isPressedLook());

    // The gate was the panel: enabled, the same button works.
    panel->setEnabled(true);
    QVERIFY(inner->isEnabled());
    QCOMPARE(inner->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(inner, Qt::LeftButton, {}, inner->rect().center());
    QCOMPARE(clicks, 1);
    // Confirms that the click came from the rebuilt button, since its handler is a copy of the one
    // on outer.
    QCOMPARE(lastSender, inner);
    QVERIFY(inner->hasFocus());
}

void TestFlatControls::panelIsNoTabStopButTakesFocus()
{
    showHost();
    outer->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(outer->hasFocus(), 2000);
    // With three buttons in the window, four Tabs make a full round and would meet the panel if it
    // were a tab stop.
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(QApplication::focusWidget() != panel);
    }
    // Focus set by code is allowed even though Tab passes the panel by; the two rules are
    // independent.
    panel->setFocus();
    QVERIFY(panel->hasFocus());
}

// ---- button input ---------------------------------------------------------

void TestFlatControls::run(TdxButton *b, const Step &s)
{
    // For a button 81 wide, in is at x = 40 and out at x = 151, both in the button's own
    // coordinates. Out is thus well past its right edge, at the same height.
    const QPoint in = b->rect().center();
    const QPoint out = in + QPoint(b->width() + 30, 0); // still inside the window
    switch (s.kind) {
    case Step::KeyPress:
    case Step::KeyRelease: {
        const QEvent::Type t = s.kind == Step::KeyPress ? QEvent::KeyPress : QEvent::KeyRelease;
        const QString text = s.key == Qt::Key_Space ? QStringLiteral(" ") : QString();
        // Built by hand because the QTest key functions offer no auto-repeat flag. The event goes
        // straight to the button whether or not it has the focus, and it has been handled when
        // sendEvent() returns, so the caller can check the state at once.
        QKeyEvent e(t, s.key, s.mods, text, s.autoRepeat);
        QApplication::sendEvent(b, &e);
        break;
    }
    case Step::MousePress:
        QTest::mousePress(b, Qt::LeftButton, {}, in);
        break;
    case Step::MouseMoveOut:
        QTest::mouseMove(b, out);
        break;
    case Step::MouseMoveIn:
        QTest::mouseMove(b, in);
        break;
    case Step::MouseRelease:
        QTest::mouseRelease(b, Qt::LeftButton, {}, in);
        break;
    case Step::MouseReleaseOut:
        QTest::mouseRelease(b, Qt::LeftButton, {}, out);
        break;
    }
}

void TestFlatControls::buttonInput_data()
{
    // False puts the focus on outer2 first, so that a mouse press has to move it. The click count
    // and pressed look in each step are those expected after that step, not before it.
    QTest::addColumn<bool>("startFocused");
    QTest::addColumn<QList<Step>>("steps");

    using S = Step;
    QTest::newRow("Return clicks on the press")
        << true
        << QList<Step>{key(S::KeyPress, Qt::Key_Return, 1, false),
                       key(S::KeyRelease, Qt::Key_Return, 1, false)};
    QTest::newRow("keypad Enter clicks on the press")
        << true
        << QList<Step>{key(S::KeyPress, Qt::Key_Enter, 1, false),
                       key(S::KeyRelease, Qt::Key_Enter, 1, false)};
    // The count climbs 1, 2, 3 with the presses, the last two flagged as repeats, and the release
    // adds nothing.
    QTest::newRow("Return held: each repeated press clicks")
        << true
        << QList<Step>{key(S::KeyPress, Qt::Key_Return, 1, false),
                       key(S::KeyPress, Qt::Key_Return, 2, false, true),
                       key(S::KeyPress, Qt::Key_Return, 3, false, true),
                       key(S::KeyRelease, Qt::Key_Return, 3, false)};
    QTest::newRow("Space shows pressed, release clicks")
        << true
        << QList<Step>{key(S::KeyPress, Qt::Key_Space, 0, true),
                       key(S::KeyRelease, Qt::Key_Space, 1, false)};
    // The repeat is a release and press pair flagged as auto-repeat. Neither may click or drop the
    // pressed look; the final unflagged release makes the one click.
    QTest::newRow("Space held: repeats click nothing")
        << true
        << QList<Step>{key(S::KeyPress, Qt::Key_Space, 0, true),
                       key(S::KeyRelease, Qt::Key_Space, 0, true, true),
                       key(S::KeyPress, Qt::Key_Space, 0, true, true),
                       key(S::KeyRelease, Qt::Key_Space, 1, false)};
    // Pressing A leaves the button held, and releasing A completes the click. The later release of
    // Space must find nothing held, so the count stays at 1 and does not become 2.
    QTest::newRow("Space down: another key's release clicks")
        << true
        << QList<Step>{key(S::KeyPress, Qt::Key_Space, 0, true),
                       key(S::KeyPress, Qt::Key_A, 0, true),
                       key(S::KeyRelease, Qt::Key_A, 1, false),
                       key(S::KeyRelease, Qt::Key_Space, 1, false)};
    QTest::newRow("Shift+Space does nothing")
        << true
        << QList<Step>{key(S::KeyPress, Qt::Key_Space, 0, false, false, Qt::ShiftModifier),
                       key(S::KeyRelease, Qt::Key_Space, 0, false, false, Qt::ShiftModifier)};
    QTest::newRow("Escape does nothing")
        << true
        << QList<Step>{key(S::KeyPress, Qt::Key_Escape, 0, false),
                       key(S::KeyRelease, Qt::Key_Escape, 0, false)};
    QTest::newRow("mouse press focuses, release clicks")
        << false
        << QList<Step>{mouse(S::MousePress, 0, true), mouse(S::MouseRelease, 1, false)};
    QTest::newRow("mouse released outside clicks nothing")
        << false
        << QList<Step>{mouse(S::MousePress, 0, true), mouse(S::MouseMoveOut, 0, false),
                       mouse(S::MouseReleaseOut, 0, false)};
    // Leaving the button drops the pressed look but does not end the press: coming back restores
    // the look, and the release at the centre still clicks.
    QTest::newRow("mouse dragged out and back in clicks")
        << false
        << QList<Step>{mouse(S::MousePress, 0, true), mouse(S::MouseMoveOut, 0, false),
                       mouse(S::MouseMoveIn, 0, true), mouse(S::MouseRelease, 1, false)};
}

void TestFlatControls::buttonInput()
{
    QFETCH(bool, startFocused);
    QFETCH(QList<Step>, steps);

    showHost();
    TdxButton *b = outer;
    (startFocused ? b : outer2)->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT((startFocused ? b : outer2)->hasFocus(), 2000);

    for (int i = 0; i < steps.size(); ++i) {
        run(b, steps[i]);
        // Names the failing step by its index from 0, since the rows share this one loop.
        const QByteArray at = "after step " + QByteArray::number(i);
        QVERIFY2(clicks == steps[i].clicks, at + ": clicks " + QByteArray::number(clicks));
        QVERIFY2(b->isPressedLook() == steps[i].pressed, at + ": pressed look");
        // Every mouse press, and the keyboard all along, leave the focus on it.
        QVERIFY2(b->hasFocus(), at + ": focus");
    }
    // In rows that expect no click lastSender is still null, so there is nothing to compare.
    if (clicks)
        QCOMPARE(lastSender, b);
}

void TestFlatControls::disabledButtonTakesNothing()
{
    showHost();
    outer2->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(outer2->hasFocus(), 2000);
    // Switches off the button's own flag, where disabledPanelGatesInput() leaves it on and
    // disables the parent.
    outer->setEnabled(false);
    QCOMPARE(outer->cursor().shape(), Qt::ArrowCursor);

    QTest::mouseClick(outer, Qt::LeftButton, {}, outer->rect().center());
    QVERIFY(!outer->hasFocus());
    outer->setFocus();
    QVERIFY(!outer->hasFocus());
    for (int k : {int(Qt::Key_Return), int(Qt::Key_Space)})
        QTest::keyClick(outer, Qt::Key(k));
    QCOMPARE(clicks, 0);
    QVERIFY(!outer->isPressedLook());

    // Click() is the direct call the window makes: it always runs OnClick.
    outer->Click();
    QCOMPARE(clicks, 1);
}

void TestFlatControls::clickHandlerMayChangeTheButton()
{
    showHost();
    // The handler moves the focus away and disables the button it came from.
    outer->OnClick = [this](QObject *) {
        // Unlike the handler from init(), this one does not record the sender, so lastSender can
        // become outer2 only through a click on outer2.
        ++clicks;
        outer2->setFocus();
        outer->setEnabled(false);
    };
    // These are the three moments at which a click arises: the release of Space, the press of
    // Return and the release of the mouse. The Return script ends with the press, because by then
    // the handler has moved the focus away.
    const QList<QList<Step>> scripts{
        {key(Step::KeyPress, Qt::Key_Space, 0, true), key(Step::KeyRelease, Qt::Key_Space, 1, false)},
        {key(Step::KeyPress, Qt::Key_Return, 1, false)},
        {mouse(Step::MousePress, 0, true), mouse(Step::MouseRelease, 1, false)},
    };
    for (const auto &script : scripts) {
        // The handler disabled the button in the previous round, and a disabled button would not
        // accept the focus.
        outer->setEnabled(true);
        outer->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(outer->hasFocus(), 2000);
        clicks = 0;
        for (const Step &s : script)
            run(outer, s);
        QCOMPARE(clicks, 1);
        QVERIFY(!outer->isEnabled());
        QVERIFY(!outer->isPressedLook());
        QVERIFY(outer2->hasFocus());
        // The next key goes to where the handler put the focus.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        // One click from outer's handler and one from Return on outer2 make 2; the count was reset
        // at the start of the round.
        QCOMPARE(clicks, 2);
        QCOMPARE(lastSender, outer2);
    }
}

void TestFlatControls::clickExceptionGoesToErrorBox()
{
    showHost();
    outer->OnClick = [](QObject *) { throw Exception("Send refused"); };
    QString boxText;
    QTimer closer;
    // A modal box runs its own event loop, which could hold up the test at the click. The timer
    // keeps firing inside that loop, reads the text and closes the box. It looks every 20 ms
    // because the moment of opening is not fixed.
    connect(&closer, &QTimer::timeout, this, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            boxText = box->text();
            box->accept();
        }
    });
    closer.start(20);

    QTest::mouseClick(outer, Qt::LeftButton, {}, outer->rect().center());
    // The thrown text has no full stop, the box shows one. The macro keeps processing events while
    // it waits, so a box that opens after the click returns is caught as well.
    QTRY_COMPARE_WITH_TIMEOUT(boxText, QStringLiteral("Send refused."), 5000);
    // The loop went on: the button still works.
    outer->OnClick = [this](QObject *) { ++clicks; };
    QTest::mouseClick(outer, Qt::LeftButton, {}, outer->rect().center());
    // The handler that threw did not count, so the single click is the one made after the box was
    // closed.
    QCOMPARE(clicks, 1);
}

void TestFlatControls::ampersandIsLiteral()
{
    showHost();
    outer->setCaption(QStringLiteral("&Other"));
    outer2->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(outer2->hasFocus(), 2000);
    // With "&Other" taken as a mnemonic, Alt+O would click outer from anywhere in the window. The
    // plain O after it checks that the letter alone does nothing either.
    QTest::keyClick(outer2, Qt::Key_O, Qt::AltModifier);
    QTest::keyClick(outer2, Qt::Key_O);
    QCOMPARE(clicks, 0);
    QVERIFY(outer2->hasFocus());

    // A lone "&" is a glyph of its own, not a mnemonic marker.
    outer->setCaption(QStringLiteral("&"));
    const QImage img = shot(outer);
    int dark = 0;
    // Skips three pixels on each side, which keeps the border out of the count. What remains dark
    // can then only be the caption, and a swallowed "&" would leave next to nothing.
    for (int y = 3; y < img.height() - 3; ++y)
        for (int x = 3; x < img.width() - 3; ++x)
            dark += qGray(img.pixel(x, y)) < 100;
    QVERIFY2(dark > 5, QByteArray::number(dark));
}

// ---- looks ----------------------------------------------------------------

void TestFlatControls::panelLook_data()
{
    QTest::addColumn<unsigned>("lines");
    QTest::newRow("all four") << unsigned(blLeft | blTop | blRight | blBottom);
    QTest::newRow("left and bottom") << unsigned(blLeft | blBottom);
    QTest::newRow("none") << 0u;
}

void TestFlatControls::panelLook()
{
    QFETCH(unsigned, lines);
    // Created before showHost(), so it appears together with its parent.
    TdxContainer p(host.get());
    p.setGeometry(0, 0, 50, 40);
    p.setColor(kPanelColor);
    p.setBoundLines(lines);
    p.setBoundColor(clBlack);
    showHost();

    const QImage img = shot(&p);
    const QColor fill = toQColor(kPanelColor);
    struct Edge
    {
        TdxBoundLine line;
        QPoint at, inside;
    };
    // The panel is 50 by 40, so its last column is 49 and its last row 39. Each entry pairs a
    // point on an edge with its neighbour one pixel further in.
    const Edge edges[] = {{blLeft, {0, 20}, {1, 20}},
                          {blTop, {25, 0}, {25, 1}},
                          {blRight, {49, 20}, {48, 20}},
                          {blBottom, {25, 39}, {25, 38}}};
    for (const Edge &e : edges) {
        // For "left and bottom" the points (0, 20) and (25, 39) must be black, while (25, 0) and
        // (49, 20) keep the fill colour.
        const QColor want = (lines & e.line) ? QColor(Qt::black) : fill;
        QCOMPARE(img.pixelColor(e.at), want);
        QCOMPARE(img.pixelColor(e.inside), fill); // one pixel wide
    }
    QCOMPARE(img.pixelColor(25, 20), fill);

    // No mark for the focus, no change when disabled.
    p.setFocus();
    QVERIFY(p.hasFocus());
    // Comparing whole pictures catches a focus frame or greying anywhere, not just at the sampled
    // points.
    QCOMPARE(shot(&p), img);
    p.setEnabled(false);
    QCOMPARE(shot(&p), img);
}

void TestFlatControls::buttonLooks()
{
    showHost();
    outer2->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(outer2->hasFocus(), 2000);
    TdxButton *b = outer;
    const int w = b->width(), h = b->height();
    const QColor olive = toQColor(clOlive);
    // The button is 81 by 17, so these are (2, 8) and (4, 8): one inside the two-pixel focus ring,
    // the other just past it. Without a ring the two are nearly the same colour.
    const QPoint ring(2, h / 2), face(4, h / 2);

    const QImage normal = shot(b);
    QVERIFY2(!near(normal.pixelColor(ring), olive, 40), qPrintable(describe(normal.pixelColor(ring))));
    QVERIFY(near(normal.pixelColor(face), normal.pixelColor(ring), 3));
    QVERIFY(near(normal.pixelColor(w / 2, 1), QColor(255, 255, 255), 4));
    QVERIFY(near(normal.pixelColor(w / 2, h - 2), QColor(239, 235, 231), 4));
    QCOMPARE(normal.pixelColor(0, h / 2), QColor(128, 128, 128));
    // Outside the rounded corners: not painted, so the parent shows.
    const QImage onHost = shot(host.get());
    for (const QPoint &p : {QPoint(0, 0), QPoint(1, 0), QPoint(0, 1), QPoint(w - 1, h - 1)})
        QCOMPARE(onHost.pixelColor(b->geometry().topLeft() + p), toQColor(4227200));
    QCOMPARE(onHost.pixelColor(b->geometry().topLeft() + QPoint(1, 1)), QColor(128, 128, 128));

    b->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(b->hasFocus(), 2000);
    const QImage focused = shot(b);
    // The ring covers columns 1 and 2 on the left, row 1 at the top and row 14 near the bottom. It
    // is compared exactly, as it is a flat colour and not a shade.
    for (const QPoint &p : {QPoint(1, h / 2), QPoint(2, h / 2), QPoint(w / 2, 1), QPoint(w / 2, h - 3)})
        QVERIFY2(focused.pixelColor(p) == olive, qPrintable(describe(focused.pixelColor(p))));
    QVERIFY(!near(focused.pixelColor(3, h / 2), olive, 40)); // two pixels wide

    // Mouse over: the hover shades, top to bottom.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), b->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(b, &enter);
    const QImage hot = shot(b);
    // The button still has the focus, and this same pixel was olive a moment ago. The hover shades
    // thus take the place of the focus ring while the pointer is over it.
    QVERIFY2(near(hot.pixelColor(w / 2, 1), QColor(255, 243, 206), 12),
             qPrintable(describe(hot.pixelColor(w / 2, 1))));
    QVERIFY2(near(hot.pixelColor(w / 2, h - 2), QColor(231, 150, 0), 12),
             qPrintable(describe(hot.pixelColor(w / 2, h - 2))));
    QEvent leave(QEvent::Leave);
    // Ends the hover, so that its shades do not mix with the pressed picture that follows.
    QApplication::sendEvent(b, &leave);

    // Held down: the pressed shades over the whole face.
    QTest::mousePress(b, Qt::LeftButton, {}, b->rect().center());
    const QImage pressed = shot(b);
    QVERIFY(near(pressed.pixelColor(w / 2, 1), QColor(214, 207, 198), 6));
    QVERIFY(near(pressed.pixelColor(w / 2, h - 2), QColor(247, 243, 235), 6));
    // The ring is absent while the button is held too, although the focus is still on it.
    QVERIFY(near(pressed.pixelColor(ring), pressed.pixelColor(face), 3));
    QTest::mouseRelease(b, Qt::LeftButton, {}, b->rect().center());

    // Disabled: no ring and the caption in the greyed colour, nothing darker.
    outer2->setFocus();
    b->setEnabled(false);
    const QImage disabled = shot(b);
    QVERIFY(near(disabled.pixelColor(ring), disabled.pixelColor(face), 3));
    const int shadow = qGray(toQColor(clGrayText).rgb());
    int minEnabled = 255, minDisabled = 255;
    // Looks for the darkest pixel inside the frame, which belongs to the caption. Enabled text
    // must go below 80, and disabled text must come within 12 of the grey level of clGrayText.
    for (int y = 3; y < h - 3; ++y)
        for (int x = 3; x < w - 3; ++x) {
            minEnabled = qMin(minEnabled, qGray(normal.pixel(x, y)));
            minDisabled = qMin(minDisabled, qGray(disabled.pixel(x, y)));
        }
    QVERIFY2(minEnabled < 80, QByteArray::number(minEnabled));
    QVERIFY2(qAbs(minDisabled - shadow) <= 12,
             QByteArray::number(minDisabled) + " vs " + QByteArray::number(shadow));
    QVERIFY(disabled != normal);
}

void TestFlatControls::ledPictures()
{
    showHost();
    QCOMPARE(led->size(), QSize(25, 25));
    QCOMPARE(led->State(), lsOff);

    const QImage off = shot(led);
    led->setState(lsOn);
    const QImage on = shot(led);

    const QColor cOff = off.pixelColor(12, 12), cOn = on.pixelColor(12, 12);
    // Requires an opaque lamp that is clearly green in both states, with green leading red and
    // blue by more than 30. Exact shades are left open.
    for (const QColor &c : {cOff, cOn})
        QVERIFY2(c.alpha() == 255 && c.green() > c.red() + 30 && c.green() > c.blue() + 30,
                 qPrintable(describe(c)));
    QVERIFY2(cOn.green() > cOff.green() + 60, qPrintable(describe(cOn) + describe(cOff)));

    // Five pixels in from each edge nothing is drawn, nor in the lamp's own
    // corners: the panel shows through.
    const QImage onPanel = shot(panel);
    const QColor panelColor = toQColor(kPanelColor);
    // Columns and rows 4 and 20 are the first ones outside the lamp, which leaves it 5 to 19, or
    // 15 pixels across. The points (5, 5) and (19, 19) are inside that square but outside the
    // round shape.
    for (const QPoint &p : {QPoint(0, 0), QPoint(4, 12), QPoint(12, 4), QPoint(20, 12),
                            QPoint(12, 20), QPoint(24, 24), QPoint(5, 5), QPoint(19, 19)})
        QVERIFY2(onPanel.pixelColor(led->pos() + p) == panelColor,
                 qPrintable(describe(onPanel.pixelColor(led->pos() + p))));
    QVERIFY(onPanel.pixelColor(led->pos() + QPoint(5, 12)) != panelColor); // the ring's edge
    // The LED was left on above, and its centre is opaque, so the colour is the same on the panel
    // as in the shot of the LED alone.
    QCOMPARE(onPanel.pixelColor(led->pos() + QPoint(12, 12)), cOn);
}

void TestFlatControls::ledRepaintsAtOnce()
{
    showHost();
    struct PaintCounter : QObject
    {
        int paints = 0;
        // Counts paint events on their way to the LED; returning false lets them through, so the
        // filter does not alter the painting.
        bool eventFilter(QObject *, QEvent *e) override
        {
            paints += e->type() == QEvent::Paint;
            return false;
        }
    } counter;
    // Flushes paints still pending from showing the window, which would otherwise be counted.
    QApplication::processEvents();
    led->installEventFilter(&counter);

    led->setState(lsOn); // no event processing in between
    // A repaint that was merely scheduled would still leave 0 here, since no event loop has run.
    // The LED must paint inside setState().
    QCOMPARE(counter.paints, 1);
    led->setState(lsOn); // unchanged: nothing to do
    QCOMPARE(counter.paints, 1);
    led->setState(lsOff);
    QCOMPARE(counter.paints, 2);
    led->removeEventFilter(&counter);
}

// ---- accessibility --------------------------------------------------------

void TestFlatControls::accessibility()
{
    panel->setAccessibleName(QStringLiteral("Traffic"));
    showHost();

    QAccessibleInterface *bi = QAccessible::queryAccessibleInterface(outer);
    QVERIFY(bi);
    QCOMPARE(bi->role(), QAccessible::Button);
    QCOMPARE(bi->text(QAccessible::Name), QStringLiteral("Other"));
    outer->setCaption(QStringLiteral("&Disconnect"));
    // The interface obtained earlier must follow the new caption, with the "&" spoken as part of
    // the name and not stripped.
    QCOMPARE(bi->text(QAccessible::Name), QStringLiteral("&Disconnect"));
    QVERIFY(bi->state().focusable);
    QVERIFY(!bi->state().disabled);
    outer->setFocus();
    QTRY_VERIFY_WITH_TIMEOUT(bi->state().focused, 2000);
    QAccessibleActionInterface *act = bi->actionInterface();
    QVERIFY(act);
    QVERIFY(act->actionNames().contains(QAccessibleActionInterface::pressAction()));
    // Pressing through the accessibility interface has to reach the same OnClick handler as a
    // mouse click.
    act->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(clicks, 1);

    // Own Enabled but on a disabled panel: unavailable, and no press.
    panel->setEnabled(false);
    // Must come after disabling the panel, which has just cleared this flag through
    // emAffectChilds.
    inner->setEnabled(true);
    QAccessibleInterface *ii = QAccessible::queryAccessibleInterface(inner);
    QVERIFY(ii->state().disabled);
    QVERIFY(!ii->state().focusable);
    ii->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(clicks, 1);

    QAccessibleInterface *pi = QAccessible::queryAccessibleInterface(panel);
    QCOMPARE(pi->role(), QAccessible::Pane);
    QCOMPARE(pi->text(QAccessible::Name), QStringLiteral("Traffic"));

    // The LED: a status light whose name and value carry its state.
    QAccessibleInterface *li = QAccessible::queryAccessibleInterface(led);
    QCOMPARE(li->role(), QAccessible::StatusBar);
    // Without a name of its own the LED announces itself as "LED"; a name set by the program
    // replaces that word and the state is still added after it.
    QCOMPARE(li->text(QAccessible::Name), QStringLiteral("LED: off"));
    led->setAccessibleName(QStringLiteral("Connection"));
    QCOMPARE(li->text(QAccessible::Name), QStringLiteral("Connection: off"));
    QCOMPARE(li->text(QAccessible::Value), QStringLiteral("off"));
    QVERIFY(!li->state().checked);

    led->setState(lsOn);

    // Read through the interface obtained while the LED was off, so name, value and checked flag
    // must be taken from the current state.
    QCOMPARE(li->text(QAccessible::Name), QStringLiteral("Connection: on"));
    QCOMPARE(li->text(QAccessible::Value), QStringLiteral("on"));
    QVERIFY(li->state().checked);
}

// The test object is built after the application object, which Qt requires to exist before any
// widget. The moc include that follows is needed because the Q_OBJECT class is declared in a
// source file.
PELLUM_TEST_MAIN(TestFlatControls)
#include "tst_flatcontrols.moc"
