#include "platform/widgets/memo.h"

#include "platform/widgets/accessiblefactory.h"
#include "platform/widgets/memoaccessible.h"

#include <QAccessible>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTimerEvent>
#include <QtMath>
#include <algorithm>

namespace {

// Paints are paid from a budget that each frame of a 60 Hz display adds to
// and that holds at most two frames: a line after a quiet spell is painted
// at once, even just after another line's paint, and entries arriving faster
// are painted together, once a frame.
constexpr qint64 kFrameNs = 16'666'667;
constexpr qint64 kBudgetNs = 2 * kFrameNs;

// Posted to the memo itself: the scroll bar follows what this pass added.
const QEvent::Type kCatchUpEvent = QEvent::Type(QEvent::registerEventType());

} // namespace

// The memo's vertical bar. The memo sets it with every entry, and a flood
// brings hundreds of thousands a second: what the memo sets is noted at once
// and painted with the memo's next frame. What the operator does with the
// bar paints as usual.
class TMemoScrollBar : public QScrollBar
{
public:
    using QScrollBar::QScrollBar;

    void setQuietly(int maximum, int pageStep, int value)
    {
        // Our own changes are no news to us, and the scroll area would queue a
        // relayout for every range change.
        const QSignalBlocker quiet(this);
        m_quiet = true;
        setRange(0, maximum);
        setPageStep(pageStep);
        setSingleStep(1);
        setValue(value);
        m_quiet = false;
    }
    void paintOwed()
    {
        if (!m_owed)
            return;
        m_owed = false;
        QScrollBar::sliderChange(SliderValueChange);
    }

protected:
    void sliderChange(SliderChange change) override
    {
        if (m_quiet)
            m_owed = true;
        else
            QScrollBar::sliderChange(change);
    }

private:
    bool m_quiet = false;
    bool m_owed = false;
};

TMemo::TMemo(QWidget *parent)
    : QAbstractScrollArea(parent), m_metrics(font()), m_bar(new TMemoScrollBar(Qt::Vertical, this)),
      m_viewport(viewport())
{
    installAccessibleFactory<accessibleFactory<TMemo, TMemoAccessible>>();
    m_rows.setMeasure([this](QStringView unit) { return m_metrics.measure(unit); }, availableWidth());

    setVerticalScrollBar(m_bar);
    setFocusPolicy(Qt::StrongFocus);
    m_viewport->setAutoFillBackground(false);
    m_viewport->setAttribute(Qt::WA_OpaquePaintEvent);
    m_viewport->setCursor(Qt::IBeamCursor);
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setScrollBars(ssNone);
    // Text and scroll bars look the same whatever the desktop's theme.
    setPalette(fixedPalette());
    verticalScrollBar()->setStyle(fixedStyle());
    horizontalScrollBar()->setStyle(fixedStyle());
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        m_scrollPending = false;
        m_topRow = value;
        m_viewport->update();
    });
}

TMemo::~TMemo() = default;

void TMemo::setColor(TColor color)
{
    if (m_color == color)
        return;
    m_color = color;
    m_viewport->update();
}

void TMemo::setWordWrap(bool on)
{
    if (m_rows.wordWrap() == on)
        return;
    const bool atEnd = IsAtEnd();
    m_rows.setWordWrap(on);
    m_scrollPending = m_scrollPending || atEnd;
    changed();
}

void TMemo::setScrollBars(TScrollStyle style)
{
    m_scrollBars = style;
    // A native memo with a vertical bar shows it even when everything fits.
    setVerticalScrollBarPolicy(style == ssVertical ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layOut(true);
    changed();
}

void TMemo::setCtl3D(bool on)
{
    m_ctl3d = on;
    if (on) {
        setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    } else {
        setFrameStyle(QFrame::Box | QFrame::Plain);
        setLineWidth(1);
    }
    layOut(true);
    changed();
}

void TMemo::setHasCaret(bool on)
{
    if (m_hasCaret == on)
        return;
    m_hasCaret = on;
    m_viewport->update();
}

// Inside an update no event is handled: neither the geometry nor who
// listens can change, so each is looked at once, not at every entry.
void TMemo::beginOutermostUpdate()
{
    m_listenedInUpdate = m_accessibility.Active();
}


void TMemo::endOutermostUpdate(bool afterThisPass)
{
    if (m_updateDepth == 0)
        return;
    m_updateDepth = 0;
    tellRemoved();
    if (!m_dirty)
        return;
    m_dirty = false;
    if (afterThisPass) {
        if (!m_catchUpPosted) {
            m_catchUpPosted = true;
            QCoreApplication::postEvent(this, new QEvent(kCatchUpEvent));
        }
        return;
    }
    catchUp();
}

void TMemo::customEvent(QEvent *e)
{
    if (e->type() != kCatchUpEvent) {
        QAbstractScrollArea::customEvent(e);
        return;
    }
    m_catchUpPosted = false;
    catchUp();
}

void TMemo::changed()
{
    if (m_updateDepth > 0) {
        m_dirty = true;
        return;
    }
    m_dirty = false;
    catchUp();
}

void TMemo::catchUp()
{
    updateScrollBar();
    requestFrame();
}

void TMemo::requestFrame()
{
    if (m_framePending) {
        // Asked of the window and not painted yet: a bar set since (the
        // catch-up after a pass, say) goes into the same paint.
        if (!m_frameTimer.isActive())
            m_bar->paintOwed();
        return;
    }
    // Unseen, nothing is painted now, and showing paints it all anyway.
    if (!m_viewport->isVisible()) {
        showFrame();
        return;
    }
    m_framePending = true;
    const qint64 wait = kFrameNs - frameBudget();
    if (wait <= 0)
        showFrame();
    else // rounded up: never before the budget allows
        m_frameTimer.start(int((wait + 999'999) / 1'000'000), Qt::PreciseTimer, this);
}

qint64 TMemo::frameBudget() const
{
    if (!m_budgetClock.isValid())
        return kBudgetNs;
    return std::min(kBudgetNs, m_budgetNs + m_budgetClock.nsecsElapsed());
}

void TMemo::showFrame()
{
    m_bar->paintOwed();
    m_viewport->update();
}

void TMemo::timerEvent(QTimerEvent *e)
{
    if (e->timerId() != m_frameTimer.timerId()) {
        QAbstractScrollArea::timerEvent(e);
        return;
    }
    m_frameTimer.stop();
    // Between passes of the loop, with nothing else to wait for: painted
    // (and flushed) now rather than after another turn of the loop.
    m_bar->paintOwed();
    m_viewport->repaint();
}

int TMemo::LineCount() const
{
    return m_rows.rowCount();
}

QString TMemo::Line(int row) const
{
    return m_rows.row(row);
}

void TMemo::DeleteFirstLine()
{
    layOut();
    if (m_rows.isEmpty())
        return;
    // A trim deletes many rows in one update: readers hear of them at once.
    m_rows.deleteFirstRow(Listened() ? &m_removed : nullptr);
    if (m_updateDepth == 0)
        tellRemoved();
    if (m_topRow > 0)
        --m_topRow;
    changed();
}

void TMemo::DeleteFirstLines(int count)
{
    if (count <= 0)
        return;
    TMemoUpdate scope(this);
    layOut();
    // Nothing in between can change the geometry or who listens.
    QString *removed = Listened() ? &m_removed : nullptr;
    const int deleted = m_rows.deleteFirstRows(count, removed);
    if (deleted == 0)
        return;
    if (m_topRow > 0)
        m_topRow = std::max(0, m_topRow - deleted);
    changed();
}

void TMemo::tellRemoved()
{
    if (m_removed.isEmpty())
        return;
    QAccessibleTextRemoveEvent event(this, 0, m_removed);
    m_removed.clear();
    QAccessible::updateAccessibility(&event);
}

void TMemo::Append(const QString &text)
{
    appendWith([&](QString *added) { m_rows.append(text, added); });
}

void TMemo::AppendAnsiLine(std::string_view bytes)
{
    appendWith([&](QString *added) { m_rows.appendAnsiLine(bytes, added); });
}

template <typename Add>
void TMemo::appendWith(Add add)
{
    TMemoUpdate scope(this);
    layOut();
    const bool tell = Listened();
    tellRemoved(); // what went from the start is older news than what comes
    const qsizetype at = m_rows.characterCount();
    QString added;
    add(tell ? &added : nullptr);
    if (!added.isEmpty()) {
        QAccessibleTextInsertEvent event(this, int(at), added);
        QAccessible::updateAccessibility(&event);
    }
    if (tell) {
        caretToEnd();
    } else {
        // No reader to tell of the caret: a flood's entry only moves it,
        // and asks for the frame that shows it.
        m_caretAtRowEnd = false;
        m_rows.collapseToEnd();
        requestFrame();
    }
    m_scrollPending = true;
    changed();
}

void TMemo::Clear()
{
    tellRemoved();
    if (m_accessibility.Active() && !m_rows.isEmpty()) {
        QAccessibleTextRemoveEvent event(this, 0, m_rows.text());
        m_rows.clear();
        QAccessible::updateAccessibility(&event);
    }
    m_rows.clear();
    m_topRow = 0;
    m_scrollPending = false;
    m_selecting = false;
    changed();
}

void TMemo::SetLines(const QStringList &lines)
{
    TMemoUpdate scope(this);
    Clear();
    layOut();
    // A line holding CR LF is several paragraphs, as in Append.
    for (const QString &line : lines)
        m_rows.append(line + QStringLiteral("\r\n"));
    m_topRow = 0;
    m_scrollPending = false;
    changed();
}

QString TMemo::Text() const
{
    return m_rows.text();
}

int TMemo::TextWidth() const
{
    return int(m_rows.wrapWidth());
}

void TMemo::ScrollToEnd()
{
    m_scrollPending = true;
    changed();
}

bool TMemo::IsAtEnd() const
{
    return m_scrollPending || m_topRow >= maxTopRow();
}

int TMemo::TopRow() const
{
    return m_scrollPending ? maxTopRow() : std::clamp(m_topRow, 0, maxTopRow());
}

void TMemo::scrollTo(int row)
{
    m_scrollPending = false;
    m_topRow = std::clamp(row, 0, maxTopRow());
    changed();
}

int TMemo::maxTopRow() const
{
    return std::max(0, m_rows.rowCount() - visibleRows());
}

int TMemo::visibleRows() const
{
    return std::max(1, (m_viewport->height() - kMarginTop) / m_metrics.rowHeight());
}

void TMemo::updateScrollBar()
{
    const int maxTop = maxTopRow();
    if (m_scrollPending) {
        m_topRow = maxTop;
        m_scrollPending = false;
    }
    m_topRow = std::clamp(m_topRow, 0, maxTop);
    m_bar->setQuietly(maxTop, visibleRows(), m_topRow);
}

void TMemo::placeViewport(bool always)
{
    // A hidden widget gets its resize event only when it is shown; until then
    // place the viewport for the geometry it already has, so that rows are
    // counted for the right width before the first showing.
    if (always || (size() != m_laidOutSize && testAttribute(Qt::WA_PendingResizeEvent))) {
        m_laidOutSize = size();
        setViewportMargins(viewportMargins());
    }
}

void TMemo::layOutNow(bool placeAlways)
{
    placeViewport(placeAlways);
    if (m_rows.wrapWidth() != availableWidth())
        rewrapAll(false);
}

void TMemo::rewrapAll(bool remeasure)
{
    // The view keeps showing the end, or the paragraph at its top.
    const bool atEnd = m_scrollPending || m_topRow >= maxTopRow();
    long long topParagraph = -1;
    if (!atEnd && m_topRow < m_rows.rowCount())
        topParagraph = m_rows.rowAt(m_topRow).paragraph;
    if (remeasure)
        m_rows.setMeasure([this](QStringView unit) { return m_metrics.measure(unit); }, availableWidth());
    else
        m_rows.setWrapWidth(availableWidth());
    if (atEnd)
        m_scrollPending = true;
    else if (topParagraph >= 0)
        m_topRow = m_rows.firstRowOf(topParagraph);
    changed();
}

TMemoPosition TMemo::positionAt(const QPoint &viewportPos) const
{
    const int y = viewportPos.y() - kMarginTop;
    const int row = TopRow() + (y < 0 ? -1 : y / m_metrics.rowHeight());
    return m_rows.positionAt(row, viewportPos.x() - kMarginLeft);
}

QPointF TMemo::pointOf(const TMemoPosition &pos, bool atRowEnd) const
{
    const int row = m_rows.rowOf(pos, atRowEnd);
    return QPointF(kMarginLeft + m_rows.xOf(pos, atRowEnd), kMarginTop + (row - TopRow()) * m_metrics.rowHeight());
}

void TMemo::setSelection(TMemoPosition anchor, TMemoPosition caret, bool atRowEnd)
{
    const TMemoPosition oldCaret = m_rows.caret();
    const bool hadSelection = m_rows.hasSelection();
    const bool sideChanged = m_caretAtRowEnd != atRowEnd;
    m_caretAtRowEnd = atRowEnd;
    selectionSet(m_rows.setSelection(anchor, caret), oldCaret, hadSelection, sideChanged);
}

void TMemo::caretToEnd()
{
    const TMemoPosition oldCaret = m_rows.caret();
    const bool hadSelection = m_rows.hasSelection();
    const bool sideChanged = m_caretAtRowEnd;
    m_caretAtRowEnd = false;
    selectionSet(m_rows.collapseToEnd(), oldCaret, hadSelection, sideChanged);
}

void TMemo::selectionSet(bool moved, TMemoPosition oldCaret, bool hadSelection, bool sideChanged)
{
    if (!moved) {
        if (sideChanged)
            requestFrame();
        return;
    }
    // Every entry moves the caret: it shows with the next frame.
    requestFrame();
    if (!Listened())
        return;
    if (m_rows.caret() != oldCaret && m_rows.caret().isValid()) {
        QAccessibleTextCursorEvent event(this, int(m_rows.offsetOf(m_rows.caret())));
        QAccessible::updateAccessibility(&event);
    }
    if (hadSelection || m_rows.hasSelection()) {
        const auto [from, to] = m_rows.selection();
        QAccessibleTextSelectionEvent event(this, int(m_rows.offsetOf(from)), int(m_rows.offsetOf(to)));
        event.setCursorPosition(int(m_rows.offsetOf(m_rows.caret())));
        QAccessible::updateAccessibility(&event);
    }
}

int TMemo::characterCount() const
{
    return int(m_rows.characterCount());
}

std::pair<int, int> TMemo::selectionOffsets() const
{
    if (!m_rows.hasSelection())
        return {0, 0};
    const auto [from, to] = m_rows.selection();
    return {int(m_rows.offsetOf(from)), int(m_rows.offsetOf(to))};
}

int TMemo::caretOffset() const
{
    return m_rows.caret().isValid() ? int(m_rows.offsetOf(m_rows.caret())) : 0;
}

std::pair<int, int> TMemo::paragraphOffsets(int offset) const
{
    if (offset < 0 || offset >= m_rows.characterCount())
        return {-1, -1};
    const TMemoPosition pos = m_rows.positionOf(offset);
    const int start = int(m_rows.offsetOf({pos.paragraph, 0}));
    return {start, start + int(m_rows.paragraphText(pos.paragraph).size()) + 2};
}

QRect TMemo::characterRect(int offset) const
{
    const TMemoPosition pos = m_rows.positionOf(offset);
    if (!pos.isValid())
        return QRect();
    const QPointF at = pointOf(pos);
    const qreal w = std::max<qreal>(1, m_rows.spanWidth(pos.paragraph, pos.offset, m_rows.nextPosition(pos).offset));
    const QPoint topLeft = m_viewport->mapToGlobal(QPoint(qFloor(at.x()), qFloor(at.y())));
    return QRect(topLeft, QSize(qCeil(w), m_metrics.rowHeight()));
}

int TMemo::offsetAt(const QPoint &globalPos) const
{
    const TMemoPosition pos = positionAt(m_viewport->mapFromGlobal(globalPos));
    return pos.isValid() ? int(m_rows.offsetOf(pos)) : -1;
}

void TMemo::selectOffsets(int anchor, int caret)
{
    // Input follows Qt's effective state: a disabled memo is not selected.
    if (!isEnabled())
        return;
    setSelection(m_rows.positionOf(anchor), m_rows.positionOf(caret));
}

void TMemo::scrollToOffset(int offset)
{
    if (!isEnabled())
        return;
    const TMemoPosition pos = m_rows.positionOf(offset);
    if (pos.isValid())
        scrollTo(m_rows.rowOf(pos));
}

bool TMemo::HasSelection() const
{
    return m_rows.hasSelection();
}

QString TMemo::SelectedText() const
{
    return m_rows.selectedText();
}

void TMemo::SelectAll()
{
    if (!m_rows.isEmpty())
        setSelection(m_rows.startPosition(), m_rows.endPosition());
}

void TMemo::ClearSelection()
{
    // Nothing selected is nothing to do: positions are kept inside the text,
    // so the caret set again would move nothing. Each entry of a flood asks.
    if (m_rows.anchor() == m_rows.caret())
        return;
    // What is left is the caret, where it was.
    setSelection(m_rows.caret(), m_rows.caret(), m_caretAtRowEnd);
}

void TMemo::CopyToClipboard() const
{
    if (HasSelection())
        QGuiApplication::clipboard()->setText(SelectedText());
}

QSize TMemo::sizeHint() const
{
    const int frame = 2 * frameWidth();
    int w = qCeil(m_metrics.averageCharWidth() * 30) + kMarginLeft + kMarginRight + frame;
    if (m_scrollBars == ssVertical)
        w += verticalScrollBar()->sizeHint().width();
    const int h = 6 * m_metrics.rowHeight() + 2 * kMarginTop + frame;
    return QSize(w, h);
}

void TMemo::paintEvent(QPaintEvent *e)
{
    QPainter painter(viewport());
    painter.fillRect(e->rect(), toQColor(m_color));
    const TTextMetrics &m = m_metrics;

    // The look follows the memo's own Enabled; on a disabled panel it keeps it.
    const QColor textColor = toQColor(ownEnabled(this) ? clWindowText : clGrayText);
    const QColor highlight = toQColor(clHighlight);
    const QColor highlightedText = toQColor(clHighlightText);
    const bool selected = HasSelection();
    const auto [selStart, selEnd] = m_rows.selection();
    const int rh = m.rowHeight();
    const int firstVisible = std::max(0, (e->rect().top() - kMarginTop) / rh);
    const int lastVisible = std::max(0, (e->rect().bottom() - kMarginTop) / rh);
    const int top = m_scrollPending ? maxTopRow() : std::clamp(m_topRow, 0, maxTopRow());
    for (int visible = firstVisible, row = top + firstVisible; visible <= lastVisible && row < m_rows.rowCount();
         ++visible, ++row) {
        const TMemoRows::Row r = m_rows.rowAt(row);
        const int y = kMarginTop + visible * rh;
        const QPointF topLeft(kMarginLeft, y);
        m.draw(painter, topLeft, m_rows, r, textColor);

        if (selected && r.paragraph >= selStart.paragraph && r.paragraph <= selEnd.paragraph) {
            const int a = r.paragraph == selStart.paragraph ? std::max(r.start, selStart.offset) : r.start;
            const int b = r.paragraph == selEnd.paragraph ? std::min(r.end, selEnd.offset) : r.end;
            // A selected paragraph break shows as a space after the row.
            const bool breakSelected = r.last && r.paragraph < selEnd.paragraph;
            if (a < b || (breakSelected && a <= b)) {
                const qreal x1 = kMarginLeft + m_rows.spanWidth(r.paragraph, r.start, a);
                qreal x2 = x1 + m_rows.spanWidth(r.paragraph, a, b);
                if (breakSelected)
                    x2 += m_rows.width(u" ");
                const QRectF band(x1, y, x2 - x1, rh);
                painter.save();
                painter.setClipRect(band);
                painter.fillRect(band, highlight);
                m.draw(painter, topLeft, m_rows, r, highlightedText);
                painter.restore();
            }
        }
    }

    // As in an edit control: where the keys act, while they come here.
    if (m_hasCaret && hasFocus() && ownEnabled(this)) {
        const TMemoPosition caret = m_rows.caret().isValid() ? m_rows.caret() : m_rows.endPosition();
        const QPointF at = caret.isValid() ? pointOf(caret, m_caretAtRowEnd) : QPointF(kMarginLeft, kMarginTop);
        // At the start of a selection it stands on the highlight.
        const bool onHighlight = selected && caret == selStart;
        painter.fillRect(QRectF(qFloor(at.x()), at.y(), 1, rh), toQColor(onHighlight ? clHighlightText : clWindowText));
    }
}

void TMemo::resizeEvent(QResizeEvent *e)
{
    // The viewport has its new size; a view that showed the end keeps showing it.
    if (e->oldSize().isValid()) {
        const int oldVisible = std::max(1, (e->oldSize().height() - kMarginTop) / m_metrics.rowHeight());
        if (m_topRow >= std::max(0, m_rows.rowCount() - oldVisible))
            m_scrollPending = true;
    }
    QAbstractScrollArea::resizeEvent(e);
    m_laidOutSize = size();
    layOut();
    changed();
}

void TMemo::changeEvent(QEvent *e)
{
    switch (e->type()) {
    case QEvent::FontChange:
        m_metrics = TTextMetrics(font());
        placeViewport(false);
        rewrapAll(true);
        break;
    case QEvent::StyleChange:
        layOut(true);
        changed();
        break;
    case QEvent::EnabledChange:
        if (!isEnabled()) {
            m_selecting = false;
            ClearSelection();
        }
        m_viewport->update();
        break;
    default:
        break;
    }
    QAbstractScrollArea::changeEvent(e);
}

void TMemo::focusInEvent(QFocusEvent *e)
{
    m_viewport->update();
    QAbstractScrollArea::focusInEvent(e);
}

void TMemo::focusOutEvent(QFocusEvent *e)
{
    m_viewport->update();
    QAbstractScrollArea::focusOutEvent(e);
}

bool TMemo::caretKey(QKeyEvent *e)
{
    const Qt::KeyboardModifiers mods = e->modifiers() & ~Qt::KeypadModifier;
    if (mods & ~(Qt::ShiftModifier | Qt::ControlModifier))
        return false;
    const bool extend = mods & Qt::ShiftModifier;
    const bool control = mods & Qt::ControlModifier;
    if (m_rows.isEmpty())
        return false;
    const TMemoPosition caret = m_rows.caret().isValid() ? m_rows.caret() : m_rows.endPosition();
    const int row = m_rows.rowOf(caret, m_caretAtRowEnd);
    const int page = visibleRows();
    const auto [selStart, selEnd] = m_rows.selection();
    const bool collapse = !extend && m_rows.hasSelection();

    TMemoPosition to;
    bool atRowEnd = false;
    int rowStep = 0;
    switch (e->key()) {
    case Qt::Key_Left:
        to = collapse ? selStart : m_rows.previousPosition(caret);
        break;
    case Qt::Key_Right:
        to = collapse ? selEnd : m_rows.nextPosition(caret);
        break;
    case Qt::Key_Home:
        to = control ? m_rows.startPosition() : m_rows.rowStart(row);
        break;
    case Qt::Key_End:
        to = control ? m_rows.endPosition() : m_rows.rowEnd(row);
        atRowEnd = !control;
        break;
    case Qt::Key_Up:
        rowStep = -1;
        break;
    case Qt::Key_Down:
        rowStep = 1;
        break;
    case Qt::Key_PageUp:
        rowStep = -page;
        break;
    case Qt::Key_PageDown:
        rowStep = page;
        break;
    default:
        return false;
    }
    if (rowStep != 0) {
        // Up and Down keep the column they started from.
        if (m_goalX < 0)
            m_goalX = m_rows.xOf(caret, m_caretAtRowEnd);
        const int target = std::clamp(row + rowStep, 0, m_rows.rowCount() - 1);
        to = target == row && rowStep < 0 ? m_rows.rowStart(row)
             : target == row             ? m_rows.rowEnd(row)
                                         : m_rows.positionAt(target, m_goalX);
        // The end of a wrapped row is the start of the next: stay on this one.
        atRowEnd = to == m_rows.rowEnd(target) && !m_rows.rowAt(target).last;
        if (std::abs(rowStep) > 1)
            scrollTo(TopRow() + rowStep);
    } else {
        m_goalX = -1;
    }
    setSelection(extend ? (m_rows.anchor().isValid() ? m_rows.anchor() : caret) : to, to, atRowEnd);
    ensureCaretVisible();
    return true;
}

void TMemo::ensureCaretVisible()
{
    const int row = m_rows.rowOf(m_rows.caret(), m_caretAtRowEnd);
    const int top = TopRow();
    if (row < top)
        scrollTo(row);
    else if (row >= top + visibleRows())
        scrollTo(row - visibleRows() + 1);
}

void TMemo::keyPressEvent(QKeyEvent *e)
{
    if (e->matches(QKeySequence::Copy)) {
        CopyToClipboard();
        e->accept();
        return;
    }
    if (e->matches(QKeySequence::SelectAll)) {
        SelectAll();
        e->accept();
        return;
    }
    if (m_hasCaret && caretKey(e)) {
        e->accept();
        return;
    }
    const int page = visibleRows();
    switch (e->key()) {
    case Qt::Key_Up:
        scrollTo(TopRow() - 1);
        break;
    case Qt::Key_Down:
        scrollTo(TopRow() + 1);
        break;
    case Qt::Key_PageUp:
        scrollTo(TopRow() - page);
        break;
    case Qt::Key_PageDown:
        scrollTo(TopRow() + page);
        break;
    case Qt::Key_Home:
        scrollTo(0);
        break;
    case Qt::Key_End:
        ScrollToEnd();
        break;
    default:
        // Not ours: the text cannot be changed, so the key goes on to the window.
        e->ignore();
        return;
    }
    e->accept();
}

void TMemo::mousePressEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton) {
        e->accept();
        return;
    }
    m_goalX = -1;
    const TMemoPosition pos = positionAt(e->position().toPoint());
    if ((e->modifiers() & Qt::ShiftModifier) && m_rows.anchor().isValid())
        setSelection(m_rows.anchor(), pos);
    else
        setSelection(pos, pos);
    m_selecting = true;
    e->accept();
}

void TMemo::mouseMoveEvent(QMouseEvent *e)
{
    if (!m_selecting || !(e->buttons() & Qt::LeftButton))
        return;
    const QPoint p = e->position().toPoint();
    // Dragging past an edge scrolls, one row per move.
    if (p.y() < 0)
        scrollTo(TopRow() - 1);
    else if (p.y() >= m_viewport->height())
        scrollTo(TopRow() + 1);
    setSelection(m_rows.anchor(), positionAt(p));
    e->accept();
}

void TMemo::mouseReleaseEvent(QMouseEvent *e)
{
    if (e->button() == Qt::LeftButton)
        m_selecting = false;
    e->accept();
}

void TMemo::mouseDoubleClickEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton)
        return;
    const auto [from, to] = m_rows.wordAt(positionAt(e->position().toPoint()));
    if (from == to)
        return;
    setSelection(from, to);
    m_selecting = false;
    e->accept();
}

void TMemo::contextMenuEvent(QContextMenuEvent *e)
{
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *copy = menu->addAction(tr("&Copy"));
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(HasSelection());
    connect(copy, &QAction::triggered, this, &TMemo::CopyToClipboard);
    menu->addSeparator();
    QAction *all = menu->addAction(tr("Select &All"));
    all->setShortcut(QKeySequence::SelectAll);
    all->setEnabled(!m_rows.isEmpty());
    connect(all, &QAction::triggered, this, &TMemo::SelectAll);
    menu->popup(e->globalPos());
    e->accept();
}

bool TMemo::event(QEvent *e)
{
    const bool result = QAbstractScrollArea::event(e);
    if (e->type() == QEvent::Paint && !m_ctl3d) {
        // A flat border is a window-frame line: the same whether enabled or not.
        QPainter painter(this);
        painter.setPen(toQColor(clWindowText));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
    return result;
}

bool TMemo::viewportEvent(QEvent *e)
{
    if (e->type() == QEvent::Paint) {
        // Every paint is paid for, whoever asked for it (the operator
        // scrolling, an expose); one that finds the budget spent leaves it
        // empty, so that the next entry waits no more than a frame.
        m_framePending = false;
        m_frameTimer.stop();
        m_budgetNs = std::max<qint64>(0, frameBudget() - kFrameNs);
        m_budgetClock.start();
    }
    return QAbstractScrollArea::viewportEvent(e);
}
