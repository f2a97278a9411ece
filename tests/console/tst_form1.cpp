/*
 * Checks a server demo's window from outside: its controls and settings as built, focus and
 * enabled state, the error box, the trimming of the message log, and its colours. Qt Test gives
 * each test, and each data row, a new form and destroys it afterwards, so what one test does to
 * the window cannot reach the next. The application's palette outlives a form, so a scope object
 * puts that back. Some tests work on the hidden form; the others show it first through showForm()
 * or setLook(), which also fills the log. The pixel tests then take an image with shot() and
 * compare it or measure its text against its background.
 */
#include "testmain.h"

#include "console/form1.h"
#include "platform/net/wsocketserver.h"
#include "platform/toolkit/graphics.h"
#include "platform/widgets/button.h"
#include "platform/widgets/comled.h"
#include "platform/widgets/container.h"
#include "platform/widgets/memo.h"

#include <QAbstractButton>
#include <QCursor>
#include <QLabel>
#include <QMessageBox>
#include <QScrollBar>
#include <QTimer>

#include <charconv>

// The window as the resource builds it, its looks, and the message log.
class TestForm1 : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init() before and cleanup() after each test function, and once per row where
    // there is a _data function, so a row never sees the log or look left by the row before.
    void init();
    void cleanup();

    // Qt Test pairs a slot with the one of the same name ending in _data: that one fills the
    // table, and the test then runs once per row.
    void resource_data();
    void resource();
    void windowSettings();
    void centredOnTheDesktop();
    void tabOrder();
    void idleLookAtStart();
    void trafficPanelPassesEnabledOn();
    void looks();
    void secondShowDoesNothing();

    void errorBoxText_data();
    void errorBoxText();
    void errorBoxShownFromLoop();

    void displayTrim_data();
    void displayTrim();
    void displayTrimsWrappedEntryRowByRow();
    void displayShowsEndAndDropsSelection();

    void samePixelsInAnyPalette_data();
    void samePixelsInAnyPalette();
    void textContrast_data();
    void textContrast();

private:
    // Entries, a long one among them, and the look named: "idle at start",
    // "connected" (with a line typed) or "idle after a session".
    void setLook(const QString &look);
    // Shows the form and waits until it is exposed and active. Like setLook(), it stays out of the
    // slots section, since Qt Test would otherwise run it as a test.
    void showForm();
    // Null outside the span from init() to cleanup().
    std::unique_ptr<TForm1> form;
};

namespace {

// Relative luminance and contrast ratio as WCAG 2 defines them.
double luminance(QColor c)
{
    // Turns an 8-bit sRGB channel into linear light from 0 to 1. Low values follow the straight
    // part of the curve: 10 gives 0.0392, which is divided by 12.92, while 11 gives 0.0431 and
    // takes the power branch.
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

// The order of the colours does not matter, as the lighter one is put on top. Black and white give
// 1.05 / 0.05 = 21, the most possible; two equal colours give 1.
double contrast(QColor a, QColor b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colour that covers most of an image is its background; the pixel
// that stands out from it most is the text's own colour.
std::pair<QColor, QColor> inkAndBackground(const QImage &image)
{
    // Setting the alpha byte of each key makes pixels that differ only in alpha count as one
    // colour.
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y) | 0xFF000000];
    QRgb background = 0;
    // Starts below any real count, so the first colour looked at is taken.
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most)
            most = it.value(), background = it.key();
    // Ink starts as the background itself, at a ratio of 1. An image of one colour therefore
    // returns the same colour twice and fails a contrast check, as it should when the text is not
    // drawn.
    QColor ink = QColor::fromRgb(background);
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (contrast(QColor::fromRgb(it.key()), QColor::fromRgb(background)) > contrast(ink, QColor::fromRgb(background)))
            ink = QColor::fromRgb(it.key());
    return {ink, QColor::fromRgb(background)};
}

QPalette darkPalette()
{
    QPalette p;
    const QColor window(53, 53, 53), base(42, 42, 42), text(255, 255, 255);
    // The groups are set one by one because disabled text gets a grey of its own while the
    // surfaces stay the same in all three.
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(g, QPalette::Window, window);
        p.setColor(g, QPalette::Base, base);
        p.setColor(g, QPalette::AlternateBase, window);
        p.setColor(g, QPalette::Button, window);
        for (QPalette::ColorRole r : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::BrightText})
            p.setColor(g, r, g == QPalette::Disabled ? QColor(127, 127, 127) : text);
        p.setColor(g, QPalette::Light, QColor(90, 90, 90));
        p.setColor(g, QPalette::Midlight, QColor(75, 75, 75));
        p.setColor(g, QPalette::Mid, QColor(45, 45, 45));
        p.setColor(g, QPalette::Dark, QColor(35, 35, 35));
        p.setColor(g, QPalette::Shadow, QColor(20, 20, 20));
        p.setColor(g, QPalette::Highlight, QColor(42, 130, 218));
        p.setColor(g, QPalette::HighlightedText, Qt::black);
    }
    return p;
}

// Light, but nothing like the default: every role a colour of its own.
QPalette oddLightPalette()
{
    // The two colours given here are those for buttons and for the window, from which QPalette
    // works out the remaining roles. The calls below name no group, so each sets its role for
    // active, inactive and disabled alike.
    QPalette p(QColor(255, 200, 220), QColor(250, 250, 200));
    p.setColor(QPalette::Text, QColor(0, 90, 0));
    p.setColor(QPalette::WindowText, QColor(120, 0, 120));
    p.setColor(QPalette::ButtonText, QColor(0, 0, 200));
    p.setColor(QPalette::Highlight, QColor(255, 140, 0));
    p.setColor(QPalette::HighlightedText, QColor(0, 0, 90));
    return p;
}

// Puts the application's palette back however the test ends.
class PaletteScope
{
public:
    PaletteScope() : m_saved(QApplication::palette()) {}
    ~PaletteScope() { QApplication::setPalette(m_saved); }
    PaletteScope(const PaletteScope &) = delete;
    PaletteScope &operator=(const PaletteScope &) = delete;

private:
    QPalette m_saved;
};

QImage shot(QWidget *w)
{
    // Pending events go first, so that changes of palette, focus or scroll position still in the
    // queue have taken effect before the widget is drawn into the image.
    QCoreApplication::processEvents();
    // One fixed format without alpha lets images be compared with == and read pixel by pixel
    // whatever format the grab came in.
    return w->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

} // namespace

void TestForm1::init()
{
    form = std::make_unique<TForm1>();
    form->ListenPort = "0"; // any free port: these tests never connect
}

void TestForm1::cleanup()
{
    form.reset();
}

void TestForm1::showForm()
{
    // Exposure comes before activation, and both are waited for because the window system grants
    // them asynchronously. QApplication::focusWidget() reports a widget only while the application
    // has the keyboard focus, so the focus checks depend on the second wait.
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
}

// One row per control. The geometry is relative to the parent named in the row, and the enabled
// value is the control's own, not what it comes to on a disabled panel.
void TestForm1::resource_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("color"); // -1: not checked

    QTest::newRow("dxContainer2") << "dxContainer2" << "Form1" << QRect(392, 8, 137, 329) << true << 7128786;
    QTest::newRow("ComLed1") << "ComLed1" << "dxContainer2" << QRect(8, 40, 25, 25) << true << -1;
    QTest::newRow("Label1") << "Label1" << "dxContainer2" << QRect(8, 8, 30, 24) << true << -1;
    QTest::newRow("Label2") << "Label2" << "dxContainer2" << QRect(37, 42, 81, 20) << true << -1;
    QTest::newRow("dxButton1") << "dxButton1" << "dxContainer2" << QRect(16, 72, 105, 17) << false << -1;
    QTest::newRow("Memo1") << "Memo1" << "dxContainer2" << QRect(8, 96, 121, 201) << true << 7128786;
    QTest::newRow("dx3") << "dx3" << "Form1" << QRect(8, 8, 377, 329) << false << 7128786;
    QTest::newRow("DisplayMemo") << "DisplayMemo" << "dx3" << QRect(8, 8, 361, 289) << false << 7128786;
    QTest::newRow("Edit1") << "Edit1" << "dx3" << QRect(8, 304, 249, 19) << false << -1;
    // The one control on dx3 that is enabled in its own right while its panel is disabled;
    // idleLookAtStart() shows what follows from that.
    QTest::newRow("dxButton2") << "dxButton2" << "dx3" << QRect(288, 304, 81, 17) << true << -1;
}

void TestForm1::resource()
{
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(bool, enabled);
    QFETCH(int, color);

    // The search goes through all descendants, so controls nested in a panel are found from the
    // form; the parent is then checked by itself.
    auto *w = form->findChild<QWidget *>(name);
    QVERIFY2(w, qPrintable(name));
    QCOMPARE(w->parentWidget()->objectName(), parent);
    QCOMPARE(w->pos(), geometry.topLeft());
    if (qobject_cast<QLabel *>(w))
        QVERIFY(w->width() >= geometry.width() && w->height() >= geometry.height()); // sizes to its text
    else
        QCOMPARE(w->size(), geometry.size());
    // QWidget::isEnabled() is also false under a disabled parent and would hide the difference
    // between dxButton2, whose own value is true, and Edit1, whose own value is false.
    QCOMPARE(ownEnabled(w), enabled);
    if (color >= 0) {
        if (auto *panel = qobject_cast<TdxContainer *>(w))
            QCOMPARE(panel->Color(), TColor(color));
        else if (auto *memo = qobject_cast<TMemo *>(w))
            QCOMPARE(memo->Color(), TColor(color));
    }
}

// Looks at the form before it is shown, so the socket is still closed and its port is the 5001 it
// was built with, although init() has already set ListenPort to "0".
void TestForm1::windowSettings()
{
    QCOMPARE(form->windowTitle(), QStringLiteral("TCP Server demo for Varnoc Net Library"));
    QCOMPARE(form->size(), QSize(536, 348));
    // Equal limits are what keep the user from resizing the window.
    QCOMPARE(form->minimumSize(), form->maximumSize());
    QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    QCOMPARE(form->palette().color(QPalette::Window), toQColor(4227200));
    QCOMPARE(form->font().pixelSize(), 11);
    QVERIFY(form->KeyPreview);
    QCOMPARE(form->windowIcon().availableSizes().value(0), QSize(32, 32));

    QCOMPARE(form->Label1->text(), QStringLiteral("Info"));
    QVERIFY(form->Label1->font().underline());
    QCOMPARE(form->Label1->font().pixelSize(), 19);
    QCOMPARE(form->Label2->text(), QStringLiteral("Connection"));
    QCOMPARE(form->Label2->font().pixelSize(), 16);
    QCOMPARE(form->Label2->palette().color(QPalette::WindowText), QColor(80, 80, 0)); // olive, darkened to read
    QCOMPARE(form->dxButton1->Caption(), QStringLiteral("Disconnect"));
    QCOMPARE(form->dxButton2->Caption(), QStringLiteral("Send"));
    QCOMPARE(form->dxContainer2->EnabledMode(), emNormal);
    QCOMPARE(form->dx3->EnabledMode(), emAffectChilds);
    QCOMPARE(form->dx3->BoundColor(), clBlack);
    QCOMPARE(form->dx3->BoundLines(), TdxBoundLines(blLeft | blTop | blRight | blBottom));
    QCOMPARE(form->ComLed1->State(), lsOff);
    QCOMPARE(form->ComLed1->Kind, lkGreenLight);
    QCOMPARE(form->DisplayMemo->ScrollBars(), ssVertical);
    QCOMPARE(form->Memo1->ScrollBars(), ssNone);
    QVERIFY(form->DisplayMemo->ReadOnly() && form->Memo1->ReadOnly());
    QVERIFY(!form->DisplayMemo->Ctl3D());
    QVERIFY(form->Edit1->maxLength() > 100 * 1000 * 1000);
    QCOMPARE(form->WSocketServer1->objectName(), QStringLiteral("WSocketServer1"));
    QCOMPARE(form->WSocketServer1->Port(), std::string("5001"));
    QCOMPARE(form->WSocketServer1->Banner, std::string("Welcome to Pellum"));
    QCOMPARE(form->WSocketServer1->MaxClients, 1);
    QCOMPARE(form->WSocketServer1->State(), wsClosed);

    const QStringList about = form->Memo1->Text().split(QStringLiteral("\r\n"));
    QCOMPARE(about.size(), 14); // 13 lines, each ending in CR LF
    QCOMPARE(about[0], QStringLiteral("TCP server demo"));
    QCOMPARE(about[1], QStringLiteral("for Varnoc network "));
    QCOMPARE(about[2], QStringLiteral("native library."));
    QVERIFY(about[3].isEmpty() && about[7].isEmpty());
    QCOMPARE(about[8], QStringLiteral("Made with"));
    QVERIFY(about[9].endsWith(QLatin1Char(' ')));
}

void TestForm1::centredOnTheDesktop()
{
    showForm();
    // The available area leaves out panels and task bars where the platform reports them, so the
    // centre meant here is not always that of the whole screen.
    const QRect desk = form->screen()->availableGeometry();
    // Where the window was put, for its own size: the frame is the window
    // manager's, known only once it has framed the window.
    const QRect window(form->pos(), form->size());
    // The room left over goes half to each side: a pixel apart at most.
    const int left = window.left() - desk.left(), right = desk.right() - window.right();
    // QRect::bottom() is the last row inside, so the gaps compare directly. On a desk of rows 0 to
    // 1079, a window 348 high placed at 366 ends at row 713 and leaves 366 rows on both sides. An
    // odd remainder cannot be halved, hence the tolerance of one pixel.
    const int top = window.top() - desk.top(), bottom = desk.bottom() - window.bottom();
    QVERIFY2(qAbs(left - right) <= 1, qPrintable(QStringLiteral("left %1, right %2").arg(left).arg(right)));
    QVERIFY2(qAbs(top - bottom) <= 1, qPrintable(QStringLiteral("top %1, bottom %2").arg(top).arg(bottom)));
}

void TestForm1::tabOrder()
{
    form->dx3->setEnabled(true);
    form->dxButton1->setEnabled(true);
    const QList<QWidget *> expected = {form->dxButton1, form->Memo1, form->DisplayMemo, form->Edit1, form->dxButton2};
    QList<QWidget *> chain;
    QWidget *w = form->dxButton1;
    // The focus chain is a ring that also holds widgets Tab does not stop at, so the walk collects
    // only those with the Tab policy and ends on returning to its start. The limit of 20 keeps a
    // longer chain from growing without end and lets the comparison fail instead.
    do {
        if (w->focusPolicy() & Qt::TabFocus)
            chain << w;
        w = w->nextInFocusChain();
    } while (w != form->dxButton1 && chain.size() < 20);
    QCOMPARE(chain, expected);
    // The panels are no Tab stops, yet dxContainer2 can still be given the focus by code, as the
    // idle look does.
    QVERIFY(!(form->dxContainer2->focusPolicy() & Qt::TabFocus));
    QVERIFY(!(form->dx3->focusPolicy() & Qt::TabFocus));
}

void TestForm1::idleLookAtStart()
{
    int clicks = 0;
    form->dxButton2->OnClick = [&](QObject *) { ++clicks; };
    showForm();
    // Focus is polled for rather than read once, since it may settle only after further events.
    QTRY_COMPARE(QApplication::focusWidget(), form->dxContainer2);
    QVERIFY(!form->dx3->isEnabled());
    QVERIFY(!ownEnabled(form->DisplayMemo) && !ownEnabled(form->Edit1) && !ownEnabled(form->dxButton1));
    // Enabled and drawn so, yet out of reach on its disabled panel.
    QVERIFY(ownEnabled(form->dxButton2));
    QVERIFY(!form->dxButton2->isEnabled());
    QTest::mouseClick(form->dxButton2, Qt::LeftButton);
    // Six presses are more than the five Tab stops in tabOrder(), so the focus has had the chance
    // to go all the way round. The form takes the key when no widget has the focus.
    for (int i = 0; i < 6; ++i)
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : form.get(), Qt::Key_Tab);
    QVERIFY(!form->dxButton2->hasFocus());
    QCOMPARE(clicks, 0);
}

void TestForm1::trafficPanelPassesEnabledOn()
{
    // With emAffectChilds the panel writes its value into the controls on it, which is why their
    // own values are checked both ways and not just the state inherited from the parent.
    form->dx3->setEnabled(true);
    for (QWidget *w : {static_cast<QWidget *>(form->DisplayMemo), static_cast<QWidget *>(form->Edit1),
                       static_cast<QWidget *>(form->dxButton2)})
        QVERIFY2(ownEnabled(w) && w->isEnabled(), qPrintable(w->objectName()));
    QVERIFY(!ownEnabled(form->dxButton1)); // on the other panel
    form->dx3->setEnabled(false);
    for (QWidget *w : {static_cast<QWidget *>(form->DisplayMemo), static_cast<QWidget *>(form->Edit1),
                       static_cast<QWidget *>(form->dxButton2)})
        QVERIFY2(!ownEnabled(w), qPrintable(w->objectName()));
    form->dxButton1->setEnabled(true);
    form->dxContainer2->setEnabled(false); // emNormal keeps its controls' own values
    QVERIFY(ownEnabled(form->dxButton1));
    QVERIFY(ownEnabled(form->Memo1));
}

// Switches the looks by calling them directly, without a client. Connected comes first, so that
// the idle look has something to undo.
void TestForm1::looks()
{
    showForm();
    form->SetConnectedLook();
    QCOMPARE(form->ComLed1->State(), lsOn);
    QVERIFY(form->dx3->isEnabled() && form->Edit1->isEnabled() && form->DisplayMemo->isEnabled());
    QVERIFY(form->dxButton1->isEnabled() && form->dxButton2->isEnabled());
    QTRY_COMPARE(QApplication::focusWidget(), form->Edit1);

    form->SetIdleLook();
    QCOMPARE(form->ComLed1->State(), lsOff);
    QVERIFY(!form->dx3->isEnabled());
    QVERIFY(!ownEnabled(form->dxButton2)); // after a session it is disabled too
    QVERIFY(!form->dxButton1->isEnabled());
    QTRY_COMPARE(QApplication::focusWidget(), form->dxContainer2);
    QVERIFY(form->Memo1->isEnabled() && form->Label2->isEnabled());
}

void TestForm1::secondShowDoesNothing()
{
    showForm();
    // The start message arrives from the loop and logs the two start lines.
    QTRY_COMPARE(form->WSocketServer1->State(), wsListening);
    QCOMPARE(form->DisplayMemo->LineCount(), 2);
    // Serves as the third line: a start repeated by the second show would add lines after it, and
    // a cleared log would lose it.
    form->Display("operator's marker");
    form->hide();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // Gives a start message posted by the second show time to arrive; without the wait the count
    // could be checked too early and pass wrongly.
    QTest::qWait(50);
    QCOMPARE(form->DisplayMemo->LineCount(), 3);
    QCOMPARE(form->DisplayMemo->Line(2), QStringLiteral("operator's marker"));
}

// The rows pin down one rule: a full stop is added when the last byte sorts after '.', and an
// empty message stays empty.
void TestForm1::errorBoxText_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << QByteArray("Address already in use") << "Address already in use.";
    QTest::newRow("full stop") << QByteArray("Done.") << "Done.";
    QTest::newRow("exclamation") << QByteArray("Stop!") << "Stop!";
    QTest::newRow("parenthesis") << QByteArray("(code 5)") << "(code 5)";
    // '-' is 45, '.' is 46 and '/' is 47, so this row and the next stand directly on either side
    // of the limit.
    QTest::newRow("hyphen sorts before") << QByteArray("a-") << "a-";
    QTest::newRow("slash sorts after") << QByteArray("a/") << "a/.";
    QTest::newRow("digit") << QByteArray("Error 10048") << "Error 10048.";
    // The byte E9 has to count as 233 to sort after the full stop; read as a signed char it would
    // be negative and get none. It is shown as é, two bytes in UTF-8.
    QTest::newRow("high byte") << QByteArray("caf\xe9") << QString::fromUtf8("caf\xc3\xa9.");
    QTest::newRow("empty") << QByteArray("") << "";
    QTest::newRow("markup stays text") << QByteArray("<b>x</b>") << "<b>x</b>.";
}

void TestForm1::errorBoxText()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, shown);
    QCOMPARE(TApplication::errorBoxText(message.toStdString()), shown);
}

void TestForm1::errorBoxShownFromLoop()
{
    showForm();
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::AutoText;
    int buttons = 0;
    bool closed = false;
    QTimer poll;
    poll.setInterval(20);
    // A modal box runs an event loop of its own, and the test does not get control back until it
    // closes. The timer fires inside that loop, so it can copy the box's properties and then
    // accept it. Before the box is up the cast gives null and the tick does nothing.
    connect(&poll, &QTimer::timeout, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            text = box->text();
            title = box->windowTitle();
            icon = box->icon();
            format = box->textFormat();
            buttons = int(box->buttons().size());
            box->accept();
            closed = true;
        }
    });
    poll.start();
    form->dxButton2->OnClick = [&](QObject *) {
        throw Exception("Error 10055 in function TryToSend failed\r\n<i>No buffer</i>");
    };
    // The button is on dx3, which starts disabled, so the panel is enabled before the click.
    form->dx3->setEnabled(true);
    form->dxButton2->Click();
    QVERIFY(!closed); // the box waits for the loop, not inside the handler
    QTRY_VERIFY_WITH_TIMEOUT(closed, 5000);
    QCOMPARE(title, QStringLiteral("Pellum"));
    // The line break and tags come through unchanged, and the closing '>' sorts after '.', so a
    // full stop is added.
    QCOMPARE(text, QStringLiteral("Error 10055 in function TryToSend failed\r\n<i>No buffer</i>."));
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(buttons, 1);
}

// The short rows give exact counts: an entry that finds more than 200 rows in the log first
// removes the oldest 50. Entry 202 finds 201, so 201 - 50 + 1 = 152 remain.
void TestForm1::displayTrim_data()
{
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("length"); // of each entry; 0: "entry <n>", one row
    QTest::addColumn<int>("lines");  // after the last entry; -1: checked against the bound only
    QTest::newRow("first entry") << 1 << 0 << 1;
    QTest::newRow("200") << 200 << 0 << 200;
    QTest::newRow("201") << 201 << 0 << 201;
    QTest::newRow("202 trims 50") << 202 << 0 << 152;
    QTest::newRow("climbs back to 201") << 251 << 0 << 201;
    QTest::newRow("trims again") << 252 << 0 << 152;
    // From the 202nd entry on, the count runs from 152 to 201 and starts over every 50 entries.
    // 5000 - 202 = 4798, which leaves 48 after division by 50, and 152 + 48 = 200.
    QTest::newRow("many") << 5000 << 0 << 200;
    // Entries of many rows each: the log never holds more than 200 rows
    // before the newest entry.
    QTest::newRow("entries of 5,000 bytes") << 400 << 5000 << -1;
    QTest::newRow("entries of 60,000 bytes") << 300 << 60000 << -1;
}

void TestForm1::displayTrim()
{
    QFETCH(int, entries);
    QFETCH(int, length);
    QFETCH(int, lines);
    TMemo *log = form->DisplayMemo;
    // "entry <n>", then " w<offset>" words to the length, the last cut.
    const auto entry = [length](int i) {
        std::string text = "entry " + std::to_string(i);
        if (length <= 0)
            return text;
        // The last word may run past the length before it is cut, so there is room for it.
        text.reserve(std::size_t(length) + 16);
        char digits[24];
        // Each word names the offset it starts at, so the words of an entry differ and a lost or
        // repeated row shows up. From "entry 7", 7 bytes long, come " w7", then " w10" at 10 and "
        // w14" at 14.
        while (text.size() < std::size_t(length)) {
            // to_chars writes no terminating zero, so the digits are appended by length. 24
            // characters hold any 64-bit size, which has at most 20 digits.
            const char *const end = std::to_chars(digits, digits + sizeof digits, text.size()).ptr;
            text += " w";
            text.append(digits, std::size_t(end - digits));
        }
        text.resize(std::size_t(length));
        return text;
    };
    int mostBeforeNewest = 0;
    for (int i = 0; i < entries; ++i) {
        const std::string text = entry(i);
        form->Display(text);
        // The newest entry's rows, from the end: what is left above them is
        // what the trim kept.
        QStringList newest;
        qsizetype newestSize = 0;
        // Walks up from the last row until the rows add up to the entry's length, putting each in
        // front of those found before. The second condition ends the walk at the top of the log if
        // the entry is not whole, and the comparison below then fails.
        while (newestSize < qsizetype(text.size()) && newest.size() < log->LineCount()) {
            newest.prepend(log->Line(log->LineCount() - 1 - int(newest.size())));
            newestSize += newest.front().size();
        }
        QVERIFY2(newest.join(QString()) == QString::fromStdString(text), "the newest entry is whole");
        // The highest value over the whole run counts, because the bound has to hold after every
        // entry and not just after the last.
        mostBeforeNewest = std::max(mostBeforeNewest, log->LineCount() - int(newest.size()));
    }
    if (length > 0)
        qInfo("%d entries of %d bytes: %d rows and %lld characters kept; at most %d rows before the newest entry",
              entries, length, log->LineCount(), qlonglong(log->Text().size()), mostBeforeNewest);
    QVERIFY2(mostBeforeNewest <= 200, qPrintable(QString::number(mostBeforeNewest)));
    if (length > 0)
        return;
    QCOMPARE(log->LineCount(), lines);
    QCOMPARE(log->Line(lines - 1), QStringLiteral("entry %1").arg(entries - 1));
    // The oldest entries are the ones that go: with 202 entries and 152 rows left, the first row
    // is "entry 50".
    QCOMPARE(log->Line(0), QStringLiteral("entry %1").arg(entries - lines));
}

void TestForm1::displayTrimsWrappedEntryRowByRow()
{
    TMemo *log = form->DisplayMemo;
    // 49 one-row entries, one fewer than a trim removes, put the boundary of the trim inside the
    // wrapped entry that follows.
    for (int i = 0; i < 49; ++i)
        form->Display("short " + std::to_string(i));
    std::string wide;
    for (int i = 0; i < 40; ++i)
        wide += "word" + std::to_string(i) + " ";
    form->Display(wide);
    const int wideRows = log->LineCount() - 49;
    QVERIFY2(wideRows >= 3, "the wide entry must wrap");
    QStringList rows;
    for (int r = 0; r < wideRows; ++r)
        rows << log->Line(49 + r);
    // The entry ends in a space, so both sides are trimmed before they are compared.
    QCOMPARE(rows.join(QString()).trimmed(), QString::fromStdString(wide).trimmed());

    // Fills up to 201 rows, the first count at which the next entry trims.
    while (log->LineCount() < 201)
        form->Display("filler");
    form->Display("newest");
    // 50 rows went: the 49 short entries and the wide entry's first row.
    QCOMPARE(log->LineCount(), 152);
    // Row r of the wide entry stood at 49 + r and moves up by 50, to r - 1. Its row 0 is gone, so
    // the loop starts at 1.
    for (int r = 1; r < wideRows; ++r)
        QCOMPARE(log->Line(r - 1), rows[r]);
    QCOMPARE(log->Line(151), QStringLiteral("newest"));

    // An entry holding CR LF takes a line per part.
    const int before = log->LineCount();
    // The log holds 152 rows here, far from the next trim, so the count rises by exactly the two
    // parts.
    form->Display("Error 10048 in function Bind\r\nAddress already in use");
    QCOMPARE(log->LineCount(), before + 2);
    QCOMPARE(log->Line(before + 1), QStringLiteral("Address already in use"));
}

void TestForm1::displayShowsEndAndDropsSelection()
{
    showForm();
    form->dx3->setEnabled(true);
    // Enough lines to overflow the memo, yet too few to set off a trim, which would move the rows
    // as well.
    for (int i = 0; i < 120; ++i)
        form->Display("line " + std::to_string(i));
    QApplication::processEvents();
    QVERIFY(form->DisplayMemo->IsAtEnd());
    // Leaves the end and selects everything, and the two checks below confirm it, so that the next
    // entry really has a position and a selection to undo.
    form->DisplayMemo->verticalScrollBar()->setValue(0);
    form->DisplayMemo->SelectAll();
    QVERIFY(!form->DisplayMemo->IsAtEnd());
    QVERIFY(form->DisplayMemo->HasSelection());
    form->Display("one more");
    QApplication::processEvents();
    QVERIFY(form->DisplayMemo->IsAtEnd());
    QVERIFY(!form->DisplayMemo->HasSelection());
    // The scroll bar has followed by the end of the pass.
    QScrollBar *bar = form->DisplayMemo->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
    // The bar counts rows, with the page step being the rows in view: 120 rows and a page of 20
    // would give a maximum of 100.
    QCOMPARE(bar->maximum(), form->DisplayMemo->LineCount() - bar->pageStep());
}

void TestForm1::setLook(const QString &look)
{
    QCursor::setPos(0, 0); // no hover look
    QApplication::setCursorFlashTime(0); // the editor's caret stays put
    showForm();
    // The start-up entries arrive from the loop. Waiting for them keeps them from landing between
    // two images that are to be compared.
    QTRY_COMPARE(form->DisplayMemo->LineCount(), 2); // the start-up entries
    for (int i = 0; i < 30; ++i)
        form->Display("Received from 127.0.0.1: 'line " + std::to_string(i) + "'");
    form->Display("Received from 127.0.0.1: 'a line long enough to wrap onto a second row of the log, "
                  "with a \x1b and a \x81 in it'");
    if (look == QLatin1String("idle at start"))
        return;
    form->SetConnectedLook();
    // The editor needs the focus first, so that its caret and focus look are part of the image.
    QTRY_VERIFY(form->Edit1->hasFocus());
    QTest::keyClicks(form->Edit1, QStringLiteral("hello, client"));
    // This look passes through the connected one, so the editor has been typed in and Send is
    // disabled in its own right, unlike at the start.
    if (look == QLatin1String("idle after a session"))
        form->SetIdleLook();
}

void TestForm1::samePixelsInAnyPalette_data()
{
    QTest::addColumn<QString>("look");
    QTest::newRow("idle") << "idle at start";
    QTest::newRow("connected") << "connected";
    QTest::newRow("idle after a session") << "idle after a session";
}

void TestForm1::samePixelsInAnyPalette()
{
    QFETCH(QString, look);
    // Made before the first check, since a failing QVERIFY returns from the function at once and
    // would skip a call placed at the end.
    const PaletteScope restore;
    setLook(look);
    const QImage standard = shot(form.get());

    // The palette changes while the form is on screen, so what is tested is that a live change
    // leaves every pixel as it was, not only that a newly made form ignores it.
    QApplication::setPalette(darkPalette());
    const QImage dark = shot(form.get());
    QApplication::setPalette(oddLightPalette());
    const QImage light = shot(form.get());

    // Where the first difference is, if there is one.
    auto firstDifference = [&](const QImage &other) {
        // Runs only over the size of the standard image and gives the first difference by rows
        // from the top; the empty string means none was found.
        for (int y = 0; y < standard.height(); ++y)
            for (int x = 0; x < standard.width(); ++x)
                if (standard.pixel(x, y) != other.pixel(x, y))
                    return QString("at %1,%2: %3 instead of %4")
                        .arg(x).arg(y).arg(QColor(other.pixel(x, y)).name(), QColor(standard.pixel(x, y)).name());
        return QString();
    };
    QVERIFY2(dark == standard, qPrintable("dark palette: " + firstDifference(dark)));
    QVERIFY2(light == standard, qPrintable("light palette: " + firstDifference(light)));
}

void TestForm1::textContrast_data()
{
    QTest::addColumn<QString>("look");
    QTest::addColumn<QString>("control");
    QTest::addColumn<bool>("selected"); // the log's text selected, the first row looked at

    QTest::newRow("log") << "connected" << "DisplayMemo" << false;
    QTest::newRow("log, selected") << "connected" << "DisplayMemo" << true;
    QTest::newRow("log, greyed") << "idle at start" << "DisplayMemo" << false;
    QTest::newRow("about text") << "idle at start" << "Memo1" << false;
    QTest::newRow("Info label") << "idle at start" << "Label1" << false;
    QTest::newRow("Connection label") << "idle at start" << "Label2" << false;
    QTest::newRow("line editor") << "connected" << "Edit1" << false;
    // The greyed editor is looked at after a session because only then has text been typed into
    // it.
    QTest::newRow("line editor, greyed") << "idle after a session" << "Edit1" << false;
    QTest::newRow("Send") << "connected" << "dxButton2" << false;
    QTest::newRow("Send, disabled") << "idle after a session" << "dxButton2" << false;
    QTest::newRow("Disconnect") << "connected" << "dxButton1" << false;
    QTest::newRow("Disconnect, disabled") << "idle at start" << "dxButton1" << false;
}

void TestForm1::textContrast()
{
    QFETCH(QString, look);
    QFETCH(QString, control);
    QFETCH(bool, selected);
    setLook(look);
    auto *w = form->findChild<QWidget *>(control);
    QVERIFY(w);
    QImage image;
    if (auto *memo = qobject_cast<TMemo *>(w)) {
        if (selected)
            memo->SelectAll();
        // The viewport leaves out the scroll bar and frame, whose colours could otherwise be taken
        // for text or background.
        image = shot(memo->viewport());
        // A strip 40 by 12 pixels in the first row keeps the selection colour the most frequent
        // one; over the whole viewport the unselected area could outweigh it.
        if (selected) // the first row's start, all of it selected
            image = image.copy(0, 1, 40, 12);
    } else {
        // Inside any border or focus ring, which are no text.
        const int inset = qobject_cast<QLabel *>(w) ? 0 : 3;
        // Buttons and the editor lose 3 pixels on each side, while a label is used whole, since it
        // has been sized to its text.
        image = shot(w).copy(w->rect().adjusted(inset, inset, -inset, -inset));
    }
    const auto [ink, background] = inkAndBackground(image);
    const double ratio = contrast(ink, background);
    qInfo("%s: %s on %s, %.2f:1", QTest::currentDataTag(), qPrintable(ink.name()), qPrintable(background.name()), ratio);
    // 4.5 is the WCAG minimum for text of normal size. Ink is the pixel that stands out most, so
    // the paler edges of smoothed letters do not lower the ratio.
    QVERIFY2(ratio >= 4.5, qPrintable(QString::number(ratio, 'f', 2)));
}

PELLUM_TEST_MAIN(TestForm1)
#include "tst_form1.moc"
