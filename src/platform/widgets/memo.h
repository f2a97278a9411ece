#pragma once

#include "platform/toolkit/graphics.h"
#include "platform/widgets/memoaccessible.h"
#include "platform/widgets/memorows.h"
#include "platform/widgets/textmetrics.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QBasicTimer>
#include <QElapsedTimer>
#include <QString>
#include <algorithm>
#include <string_view>

enum TScrollStyle { ssNone, ssVertical };

class TMemoScrollBar;

// Whether assistive technology listens, as QAccessible::isActive() says, kept
// from QAccessible's notices while the watch lives: isActive() asks the
// platform plugin at every call, and a flood's entries ask once each.
class TAccessibilityWatch final : public QAccessible::ActivationObserver
{
public:
    TAccessibilityWatch() : m_active(QAccessible::isActive()) { QAccessible::installActivationObserver(this); }
    ~TAccessibilityWatch() override { QAccessible::removeActivationObserver(this); }
    TAccessibilityWatch(const TAccessibilityWatch &) = delete;
    TAccessibilityWatch &operator=(const TAccessibilityWatch &) = delete;

    void accessibilityActiveChanged(bool active) override { m_active = active; }
    bool Active() const { return m_active; }

private:
    bool m_active;
};

// A multi-line text control whose lines are display rows: an entry wider
// than the text area wraps at word boundaries onto further rows, each a line.
// Text ends every paragraph with CR LF; any other control character is kept
// as its control picture, never acted on, and painted as a mark of its own
// (TByteMarks). The rows live in a TMemoRows; only the rows in view are
// painted, so adding an entry costs the same however much it has seen.
// Repaints come at most once a frame, however fast entries arrive, and a line
// after a quiet spell shows at once.
// Colours are fixed, whatever the desktop's theme. The greyed look follows
// the memo's own Enabled (see ownEnabled()); input follows Qt's effective
// state, so a memo on a disabled panel takes none.
// The rows are laid out when the width, the font or the style changes, and
// at a write that finds the geometry changed while hidden (a hidden widget
// hears of no resize); readers only read.
class TMemo : public QAbstractScrollArea, private TMemoTextAccess
{
    Q_OBJECT

public:
    explicit TMemo(QWidget *parent = nullptr);
    ~TMemo() override;

    void setColor(TColor color);
    TColor Color() const { return m_color; }
    void setReadOnly(bool on) { m_readOnly = on; } // kept for the resource; no effect: the text takes no typing
    bool ReadOnly() const { return m_readOnly; }
    void setWordWrap(bool on);
    bool WordWrap() const { return m_rows.wordWrap(); }
    void setScrollBars(TScrollStyle style);
    TScrollStyle ScrollBars() const { return m_scrollBars; }
    void setCtl3D(bool on); // false: a flat border one pixel wide
    bool Ctl3D() const { return m_ctl3d; }
    // On, the memo shows a caret while it has the focus, and the arrow, Home,
    // End and page keys move it, selecting with Shift, as in an edit control.
    // Off (the default), those keys scroll the view.
    void setHasCaret(bool on);
    bool HasCaret() const { return m_hasCaret; }

    // Redraw is held between the two; only the outermost EndUpdate() asks for
    // one repaint (never a forced one), which comes with the next frame. The
    // scroll bar follows at once or, `afterThisPass`, once this pass of the
    // event loop is over: a writer that adds entry after entry in one pass,
    // as a flood does, pays for the bar once. What the memo itself answers
    // (LineCount(), TopRow(), IsAtEnd()) is up to date either way.
    // Inline: a flood nests an update in each entry's.
    void BeginUpdate()
    {
        if (m_updateDepth++ == 0)
            beginOutermostUpdate();
    }
    void EndUpdate(bool afterThisPass = false)
    {
        if (m_updateDepth > 1)
            --m_updateDepth;
        else
            endOutermostUpdate(afterThisPass);
    }
    // Whether assistive technology is told of the log's changes; inside an
    // update, as it was at its start.
    bool Listened() const { return m_updateDepth > 0 ? m_listenedInUpdate : m_accessibility.Active(); }

    // Lines as display rows.
    int LineCount() const;
    QString Line(int row) const;
    void DeleteFirstLine();
    // The same as `count` DeleteFirstLine() calls in one update, for a trim.
    void DeleteFirstLines(int count);

    // Inserts at the end of the text. Every CR LF ends a paragraph; a final
    // part without CR LF becomes a paragraph too, so "abc" and "abc\r\n" both
    // add the paragraph "abc" and "" adds nothing. Like typing at the end, it
    // cancels the selection and moves the caret and the view to the end.
    // Assistive technology hears of every insertion, and of what DeleteFirstLine()
    // removed, once per outermost EndUpdate().
    void Append(const QString &text);
    // Bytes of the code page (ansi.h) as one entry: the same as
    // Append(ansiToQString(bytes) + "\r\n").
    void AppendAnsiLine(std::string_view bytes);
    void Clear();
    void SetLines(const QStringList &lines); // each line becomes a paragraph
    QString Text() const;                    // paragraphs joined by CR LF, with a final CR LF

    // The width rows are wrapped to, in pixels.
    int TextWidth() const;
    void ScrollToEnd();
    bool IsAtEnd() const;
    int TopRow() const;

    bool HasSelection() const;
    QString SelectedText() const;
    void SelectAll();
    void ClearSelection();
    void CopyToClipboard() const;

    QSize sizeHint() const override;

    // What the memo's accessible interface reaches it through.
    TMemoTextAccess &textAccess() { return *this; }

protected:
    void paintEvent(QPaintEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void changeEvent(QEvent *e) override;
    void focusInEvent(QFocusEvent *e) override;
    void focusOutEvent(QFocusEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *e) override;
    void contextMenuEvent(QContextMenuEvent *e) override;
    bool viewportEvent(QEvent *e) override;

private:
    // Room between the border and the text, as a native edit control leaves it.
    static constexpr int kMarginLeft = 2;
    static constexpr int kMarginRight = 2;
    static constexpr int kMarginTop = 1;

    bool event(QEvent *e) override;
    void timerEvent(QTimerEvent *e) override;
    void customEvent(QEvent *e) override;

    // TMemoTextAccess
    QString fullText() const override { return Text(); }
    int characterCount() const override;
    std::pair<int, int> selectionOffsets() const override;
    int caretOffset() const override;
    std::pair<int, int> paragraphOffsets(int offset) const override;
    QRect characterRect(int offset) const override;
    int offsetAt(const QPoint &globalPos) const override;
    void selectOffsets(int anchor, int caret) override;
    void scrollToOffset(int offset) override;

    // Places the viewport: `always`, or only when the geometry changed while
    // hidden.
    void placeViewport(bool always);
    // Places the viewport and wraps the rows for its width. Inline: every
    // entry asks, and mostly the size is the one laid out for and the rows
    // are wrapped to the viewport's width already.
    void layOut(bool placeAlways = false)
    {
        if (placeAlways || size() != m_laidOutSize || m_rows.wrapWidth() != availableWidth())
            layOutNow(placeAlways);
    }
    void layOutNow(bool placeAlways);
    // Wraps every row again for the viewport's width, with the font measured
    // afresh (`remeasure`) or as measured; the view keeps its place.
    void rewrapAll(bool remeasure);
    // What the viewport leaves for text now.
    int availableWidth() const { return std::max(1, m_viewport->width() - kMarginLeft - kMarginRight); }
    void updateScrollBar();
    int visibleRows() const;
    int maxTopRow() const;
    void changed(); // scroll bar and repaint now, or at the outermost EndUpdate()
    template <typename Add>
    void appendWith(Add add);
    void catchUp(); // the bar follows the rows now; the view at the next frame
    // A repaint with the next frame: now, if the budget holds a frame.
    void requestFrame();
    qint64 frameBudget() const; // in nanoseconds, at most two frames
    void showFrame();
    void scrollTo(int row);
    // `atRowEnd`: a caret at the start of a wrapped row shows at the end of
    // the row before (after End, say).
    void setSelection(TMemoPosition anchor, TMemoPosition caret, bool atRowEnd = false);
    // setSelection() at the end of the text, as every entry sets it.
    void caretToEnd();
    // What follows a change of the selection: `moved`, the model's answer.
    void selectionSet(bool moved, TMemoPosition oldCaret, bool hadSelection, bool sideChanged);
    bool caretKey(QKeyEvent *e); // false: not a key that moves the caret
    void ensureCaretVisible();
    void tellRemoved(); // what DeleteFirstLine() took, to assistive technology
    void beginOutermostUpdate();
    void endOutermostUpdate(bool afterThisPass);
    TMemoPosition positionAt(const QPoint &viewportPos) const;
    // Where a position is drawn, in viewport coordinates: the row's top left
    // plus the position's x.
    QPointF pointOf(const TMemoPosition &pos, bool atRowEnd = false) const;

    TAccessibilityWatch m_accessibility;
    TTextMetrics m_metrics;
    TMemoRows m_rows; // the one table of widths, measured through m_metrics
    QSize m_laidOutSize;

    int m_updateDepth = 0;
    bool m_listenedInUpdate = false; // assistive technology, at the outermost BeginUpdate()
    bool m_dirty = false; // scroll bar and repaint owed to the outermost EndUpdate()
    bool m_scrollPending = false;
    int m_topRow = 0;
    bool m_selecting = false;
    bool m_caretAtRowEnd = false;
    qreal m_goalX = -1; // the x that Up and Down keep; -1: the caret's own
    QString m_removed;  // taken from the start; readers not told yet
    TMemoScrollBar *m_bar;
    QWidget *m_viewport; // the scroll area's, which is never replaced
    bool m_catchUpPosted = false; // the bar follows once this pass is over
    bool m_framePending = false;  // asked for, not painted yet
    QBasicTimer m_frameTimer;
    qint64 m_budgetNs = 0;      // as of the last paint
    QElapsedTimer m_budgetClock;

    TColor m_color = 0x00FFFFFF;
    bool m_readOnly = false;
    TScrollStyle m_scrollBars = ssNone;
    bool m_ctl3d = true;
    bool m_hasCaret = false;
};

// Holds the memo's redraw for a scope, however the scope is left.
class TMemoUpdate
{
public:
    enum ScrollBar { BarAtOnce, BarAfterThisPass }; // see TMemo::EndUpdate()

    explicit TMemoUpdate(TMemo *memo, ScrollBar bar = BarAtOnce) : m_memo(memo), m_bar(bar) { m_memo->BeginUpdate(); }
    ~TMemoUpdate() { m_memo->EndUpdate(m_bar == BarAfterThisPass); }
    TMemoUpdate(const TMemoUpdate &) = delete;
    TMemoUpdate &operator=(const TMemoUpdate &) = delete;

private:
    TMemo *m_memo;
    ScrollBar m_bar;
};
