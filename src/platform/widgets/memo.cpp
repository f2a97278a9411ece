#include "platform/widgets/memo.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QtMath>
#include <algorithm>

namespace {

// Room between the border and the text, as a native edit control leaves it.
constexpr int kMarginLeft = 2;
constexpr int kMarginRight = 2;
constexpr int kMarginTop = 1;

constexpr QStringView kCrLf = u"\r\n";

// Control characters are shown, never acted on: each becomes its picture
// from the Control Pictures block (U+2400 + code, DEL U+2421).
QString shownText(QStringView part)
{
    QString out(part.size(), Qt::Uninitialized);
    QChar *d = out.data();
    for (qsizetype i = 0; i < part.size(); ++i) {
        const char16_t c = part[i].unicode();
        d[i] = c < 0x20 ? QChar(char16_t(0x2400 + c)) : c == 0x7F ? QChar(char16_t(0x2421)) : part[i];
    }
    return out;
}

bool isPair(const QChar *t, int i, int n)
{
    return t[i].isHighSurrogate() && i + 1 < n && t[i + 1].isLowSurrogate();
}

enum class CharClass { Word, Space, Other };

CharClass classOf(QChar c)
{
    if (c.isLetterOrNumber() || c == u'_')
        return CharClass::Word;
    return c.isSpace() ? CharClass::Space : CharClass::Other;
}


} // namespace

// What assistive technology sees: a read-only multi-line text whose content
// is Text(), with its selection.
class TMemoAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit TMemoAccessible(TMemo *memo) : QAccessibleWidget(memo, QAccessible::EditableText) {}

    void *interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.multiLine = true;
        s.selectableText = true;
        return s;
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return memo()->Text();
        return QAccessibleWidget::text(t);
    }

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = 0;
        if (selectionIndex != 0 || !memo()->HasSelection())
            return;
        const auto [s, e] = memo()->orderedSelection();
        *startOffset = memo()->textOffsetOf(s);
        *endOffset = memo()->textOffsetOf(e);
    }
    int selectionCount() const override { return memo()->HasSelection() ? 1 : 0; }
    void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }
    void removeSelection(int) override { memo()->ClearSelection(); }
    void setSelection(int, int startOffset, int endOffset) override
    {
        memo()->setSelection(memo()->positionOfTextOffset(startOffset), memo()->positionOfTextOffset(endOffset));
    }

    int cursorPosition() const override
    {
        return memo()->m_cursor.paragraph < 0 ? 0 : memo()->textOffsetOf(memo()->m_cursor);
    }
    void setCursorPosition(int position) override
    {
        const TMemo::Position pos = memo()->positionOfTextOffset(position);
        memo()->setSelection(pos, pos);
    }

    QString text(int startOffset, int endOffset) const override
    {
        return memo()->Text().mid(startOffset, endOffset - startOffset);
    }
    int characterCount() const override { return int(memo()->Text().size()); }

    QRect characterRect(int offset) const override
    {
        TMemo *m = memo();
        const TMemo::Position pos = m->positionOfTextOffset(offset);
        const TMemo::Paragraph *p = m->paragraphOf(pos.paragraph);
        if (!p)
            return QRect();
        const int row = m->rowOfPosition(pos);
        const int rowInParagraph = row - int(p->firstRow - m->m_paragraphs.front().firstRow);
        const int start = p->rowStarts[std::size_t(rowInParagraph)];
        const qreal x = kMarginLeft + m->spanWidth(p->text, start, pos.offset);
        const qreal w = pos.offset < p->text.size() ? m->spanWidth(p->text, pos.offset, pos.offset + 1) : 1;
        const int y = kMarginTop + (row - m->TopRow()) * m->rowHeight();
        const QPoint topLeft = m->viewport()->mapToGlobal(QPoint(qFloor(x), y));
        return QRect(topLeft, QSize(qMax(1, qCeil(w)), m->rowHeight()));
    }
    int offsetAtPoint(const QPoint &point) const override
    {
        TMemo *m = memo();
        m->ensureLayout();
        const TMemo::Position pos = m->positionAt(m->viewport()->mapFromGlobal(point));
        return pos.paragraph < 0 ? -1 : m->textOffsetOf(pos);
    }
    void scrollToSubstring(int startIndex, int) override
    {
        TMemo *m = memo();
        m->ensureLayout();
        const TMemo::Position pos = m->positionOfTextOffset(startIndex);
        if (pos.paragraph >= 0)
            m->scrollTo(m->rowOfPosition(pos));
    }
    QString attributes(int offset, int *startOffset, int *endOffset) const override
    {
        *startOffset = *endOffset = offset;
        return QString();
    }

private:
    TMemo *memo() const { return static_cast<TMemo *>(widget()); }
};

namespace {

QAccessibleInterface *memoAccessibleFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("TMemo"))
        if (auto *memo = qobject_cast<TMemo *>(object))
            return new TMemoAccessible(memo);
    return nullptr;
}

} // namespace

bool TMemo::Position::operator<(const Position &o) const
{
    return paragraph != o.paragraph ? paragraph < o.paragraph : offset < o.offset;
}

int TMemo::Paragraph::rowEnd(int row) const
{
    return row + 1 < rowCount() ? rowStarts[std::size_t(row) + 1] : int(text.size());
}

TMemo::TMemo(QWidget *parent) : QAbstractScrollArea(parent)
{
    static const bool accessibleInstalled = (QAccessible::installFactory(memoAccessibleFactory), true);
    Q_UNUSED(accessibleInstalled);

    setFocusPolicy(Qt::StrongFocus);
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setCursor(Qt::IBeamCursor);
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setScrollBars(ssNone);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        m_scrollPending = false;
        m_topRow = value;
        viewport()->update();
    });
}

TMemo::~TMemo() = default;

void TMemo::setColor(TColor color)
{
    if (m_color == color)
        return;
    m_color = color;
    viewport()->update();
}

void TMemo::setWordWrap(bool on)
{
    if (m_wordWrap == on)
        return;
    m_wordWrap = on;
    m_wrapWidth = -1;
    ensureLayout();
    changed();
}

void TMemo::setScrollBars(TScrollStyle style)
{
    m_scrollBars = style;
    // A native memo with a vertical bar shows it even when everything fits.
    setVerticalScrollBarPolicy(style == ssVertical ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_layoutDirty = true;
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
    m_layoutDirty = true;
    changed();
}

void TMemo::BeginUpdate()
{
    ++m_updateDepth;
}

void TMemo::EndUpdate()
{
    if (m_updateDepth == 0 || --m_updateDepth > 0 || !m_dirty)
        return;
    m_dirty = false;
    ensureLayout();
    updateScrollBar();
    viewport()->update();
}

void TMemo::changed()
{
    if (m_updateDepth > 0) {
        m_dirty = true;
        return;
    }
    m_dirty = false;
    ensureLayout();
    updateScrollBar();
    viewport()->update();
}

int TMemo::LineCount() const
{
    ensureLayout();
    return m_rowCount;
}

QString TMemo::Line(int row) const
{
    ensureLayout();
    if (row < 0 || row >= m_rowCount)
        return QString();
    std::size_t index = 0;
    int r = 0;
    locateRow(row, index, r);
    const Paragraph &p = m_paragraphs[index];
    const int start = p.rowStarts[std::size_t(r)];
    return p.text.mid(start, p.rowEnd(r) - start);
}

void TMemo::DeleteFirstLine()
{
    ensureLayout();
    if (m_paragraphs.empty())
        return;
    Paragraph &front = m_paragraphs.front();
    if (front.rowCount() == 1) {
        m_paragraphs.pop_front();
        ++m_firstSerial;
    } else {
        // The rest of a wrapped paragraph keeps its rows; only the text of the first goes.
        const int cut = front.rowStarts[1];
        front.text.remove(0, cut);
        front.rowStarts.erase(front.rowStarts.begin());
        for (int &start : front.rowStarts)
            start -= cut;
        ++front.firstRow;
        for (Position *pos : {&m_anchor, &m_cursor})
            if (pos->paragraph == m_firstSerial)
                pos->offset = std::max(0, pos->offset - cut);
    }
    --m_rowCount;
    if (m_topRow > 0)
        --m_topRow;
    clampPosition(m_anchor);
    clampPosition(m_cursor);
    changed();
}

void TMemo::Append(const QString &text)
{
    TMemoUpdate scope(this);
    ensureLayout();
    ClearSelection();
    qsizetype from = 0;
    for (;;) {
        const qsizetype end = text.indexOf(kCrLf, from);
        if (end < 0) {
            if (from < text.size())
                addParagraph(QStringView(text).mid(from));
            break;
        }
        addParagraph(QStringView(text).mid(from, end - from));
        from = end + kCrLf.size();
    }
    m_scrollPending = true;
    changed();
}

void TMemo::addParagraph(QStringView part)
{
    Paragraph p;
    p.text = shownText(part);
    wrap(p);
    p.firstRow = m_paragraphs.empty() ? 0 : m_paragraphs.back().firstRow + m_paragraphs.back().rowCount();
    m_rowCount += p.rowCount();
    m_paragraphs.push_back(std::move(p));
}

void TMemo::Clear()
{
    m_firstSerial += (long long)m_paragraphs.size();
    m_paragraphs.clear();
    m_rowCount = 0;
    m_topRow = 0;
    m_scrollPending = false;
    m_selecting = false;
    ClearSelection();
    changed();
}

void TMemo::SetLines(const QStringList &lines)
{
    TMemoUpdate scope(this);
    Clear();
    ensureLayout();
    for (const QString &line : lines) {
        // A line holding CR LF is several paragraphs, as in Append.
        qsizetype from = 0;
        for (qsizetype end; (end = line.indexOf(kCrLf, from)) >= 0; from = end + kCrLf.size())
            addParagraph(QStringView(line).mid(from, end - from));
        addParagraph(QStringView(line).mid(from));
    }
    m_topRow = 0;
    m_scrollPending = false;
    changed();
}

QString TMemo::Text() const
{
    qsizetype size = 0;
    for (const Paragraph &p : m_paragraphs)
        size += p.text.size() + kCrLf.size();
    QString out;
    out.reserve(size);
    for (const Paragraph &p : m_paragraphs) {
        out += p.text;
        out += kCrLf;
    }
    return out;
}

int TMemo::TextWidth() const
{
    ensureLayout();
    return textWidth();
}

void TMemo::ScrollToEnd()
{
    m_scrollPending = true;
    changed();
}

bool TMemo::IsAtEnd() const
{
    ensureLayout();
    return m_scrollPending || m_topRow >= maxTopRow();
}

int TMemo::TopRow() const
{
    ensureLayout();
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
    return std::max(0, m_rowCount - visibleRows());
}

int TMemo::visibleRows() const
{
    return std::max(1, (viewport()->height() - kMarginTop) / rowHeight());
}

int TMemo::rowHeight() const
{
    ensureMetrics();
    return m_rowHeight;
}

int TMemo::textWidth() const
{
    return std::max(1, viewport()->width() - kMarginLeft - kMarginRight);
}

void TMemo::updateScrollBar()
{
    const int maxTop = maxTopRow();
    if (m_scrollPending) {
        m_topRow = maxTop;
        m_scrollPending = false;
    }
    m_topRow = std::clamp(m_topRow, 0, maxTop);
    QScrollBar *bar = verticalScrollBar();
    // Our own changes are no news to us, and the scroll area would queue a
    // relayout for every range change: a flood at thousands of entries a second.
    const QSignalBlocker quiet(bar);
    bar->setRange(0, maxTop);
    bar->setPageStep(visibleRows());
    bar->setSingleStep(1);
    bar->setValue(m_topRow);
}

void TMemo::ensureMetrics() const
{
    if (m_metrics)
        return;
    // Without kerning a row is exactly as wide as the sum of its characters,
    // so the cached advances measure what is painted.
    m_textFont = font();
    m_textFont.setKerning(false);
    m_metrics.emplace(m_textFont);
    m_advanceCache.assign(256, -1.0f);
    m_otherAdvances.clear();
    m_rowHeight = std::max(1, qCeil(m_metrics->lineSpacing()));
    m_ascent = m_metrics->ascent();
    m_wrapWidth = -1;
}

qreal TMemo::advance(QChar c) const
{
    const char16_t u = c.unicode();
    if (u < m_advanceCache.size()) {
        float &a = m_advanceCache[u];
        if (a < 0)
            a = float(m_metrics->horizontalAdvance(c));
        return a;
    }
    const auto it = m_otherAdvances.constFind(u);
    if (it != m_otherAdvances.constEnd())
        return *it;
    const float a = float(m_metrics->horizontalAdvance(c));
    m_otherAdvances.insert(u, a);
    return a;
}

qreal TMemo::unitAdvance(const QString &text, int i, int &length) const
{
    const QChar *t = text.constData();
    if (isPair(t, i, int(text.size()))) {
        length = 2;
        return m_metrics->horizontalAdvance(text.mid(i, 2));
    }
    length = 1;
    return advance(t[i]);
}

qreal TMemo::spanWidth(const QString &text, int from, int to) const
{
    ensureMetrics();
    qreal x = 0;
    for (int i = from, len = 1; i < to; i += len)
        x += unitAdvance(text, i, len);
    return x;
}

// Greedy, as a native edit control wraps: a row breaks after the last space
// before the first character that does not fit, the spaces hanging on it; a
// word longer than a row breaks at its last character that fits. Each row
// depends only on where it starts, so the rows after a deleted first row are
// the rows that wrapping the rest would give.
void TMemo::wrap(Paragraph &p) const
{
    p.rowStarts.assign(1, 0);
    const int n = int(p.text.size());
    if (!m_wordWrap || n == 0)
        return;
    const qreal width = m_wrapWidth;
    const QChar *t = p.text.constData();
    int pos = 0;
    for (;;) {
        qreal x = 0;
        int i = pos;
        int lastBreak = -1;
        while (i < n) {
            if (t[i] == u' ') {
                x += advance(t[i]);
                lastBreak = ++i;
                continue;
            }
            int len = 1;
            const qreal a = unitAdvance(p.text, i, len);
            if (x + a > width)
                break;
            x += a;
            i += len;
        }
        if (i >= n)
            return;
        int next = lastBreak > pos ? lastBreak : i;
        if (next == pos) // not even one character fits: it takes the row alone
            next = pos + (isPair(t, pos, n) ? 2 : 1);
        if (next >= n)
            return;
        p.rowStarts.push_back(next);
        pos = next;
    }
}

void TMemo::ensureLayout() const
{
    auto *self = const_cast<TMemo *>(this);
    // A hidden widget gets its resize event only when it is shown; until then
    // place the viewport for the geometry it already has, so that rows are
    // counted for the right width before the first showing.
    const bool pending = testAttribute(Qt::WA_PendingResizeEvent);
    if (m_layoutDirty || (pending && size() != m_laidOutSize)) {
        m_layoutDirty = false;
        m_laidOutSize = size();
        self->setViewportMargins(viewportMargins());
    }
    ensureMetrics();
    if (m_wrapWidth != textWidth())
        self->rewrapAll();
}

void TMemo::rewrapAll()
{
    ensureMetrics();
    const bool atEnd = m_scrollPending || m_topRow >= maxTopRow();
    long long topSerial = -1;
    if (!atEnd && m_topRow < m_rowCount) {
        std::size_t index = 0;
        int r = 0;
        locateRow(m_topRow, index, r);
        topSerial = m_firstSerial + (long long)index;
    }
    m_wrapWidth = textWidth();
    long long row = m_paragraphs.empty() ? 0 : m_paragraphs.front().firstRow;
    const long long base = row;
    for (Paragraph &p : m_paragraphs) {
        wrap(p);
        p.firstRow = row;
        row += p.rowCount();
    }
    m_rowCount = int(row - base);
    if (atEnd)
        m_scrollPending = true;
    else if (topSerial >= 0)
        m_topRow = int(m_paragraphs[std::size_t(topSerial - m_firstSerial)].firstRow - base);
    changed();
}

void TMemo::locateRow(int row, std::size_t &paragraph, int &rowInParagraph) const
{
    const long long target = m_paragraphs.front().firstRow + row;
    auto it = std::upper_bound(m_paragraphs.begin(), m_paragraphs.end(), target,
                               [](long long value, const Paragraph &p) { return value < p.firstRow; });
    --it;
    paragraph = std::size_t(it - m_paragraphs.begin());
    rowInParagraph = int(target - it->firstRow);
}

int TMemo::rowOfPosition(const Position &pos) const
{
    const Paragraph *p = paragraphOf(pos.paragraph);
    if (!p)
        return 0;
    const auto it = std::upper_bound(p->rowStarts.begin(), p->rowStarts.end(), pos.offset);
    return int(p->firstRow - m_paragraphs.front().firstRow) + int(it - p->rowStarts.begin()) - 1;
}

const TMemo::Paragraph *TMemo::paragraphOf(long long serial) const
{
    if (m_paragraphs.empty() || serial < m_firstSerial || serial > lastSerial())
        return nullptr;
    return &m_paragraphs[std::size_t(serial - m_firstSerial)];
}

TMemo::Position TMemo::positionAt(const QPoint &viewportPos) const
{
    if (m_paragraphs.empty())
        return Position();
    const int y = viewportPos.y() - kMarginTop;
    const int row = TopRow() + (y < 0 ? -1 : y / rowHeight());
    if (row < 0)
        return {m_firstSerial, 0};
    if (row >= m_rowCount)
        return {lastSerial(), int(m_paragraphs.back().text.size())};
    std::size_t index = 0;
    int r = 0;
    locateRow(row, index, r);
    const Paragraph &p = m_paragraphs[index];
    const int end = p.rowEnd(r);
    qreal x = kMarginLeft;
    int i = p.rowStarts[std::size_t(r)];
    while (i < end) {
        int len = 1;
        const qreal a = unitAdvance(p.text, i, len);
        if (viewportPos.x() < x + a / 2)
            break;
        x += a;
        i += len;
    }
    return {m_firstSerial + (long long)index, i};
}

void TMemo::clampPosition(Position &pos) const
{
    if (pos.paragraph < 0)
        return;
    if (m_paragraphs.empty())
        pos = Position();
    else if (pos.paragraph < m_firstSerial)
        pos = {m_firstSerial, 0};
    else if (pos.paragraph > lastSerial())
        pos = {lastSerial(), int(m_paragraphs.back().text.size())};
    else
        pos.offset = std::clamp(pos.offset, 0, int(paragraphOf(pos.paragraph)->text.size()));
}

std::pair<TMemo::Position, TMemo::Position> TMemo::orderedSelection() const
{
    return m_cursor < m_anchor ? std::pair(m_cursor, m_anchor) : std::pair(m_anchor, m_cursor);
}

void TMemo::setSelection(Position anchor, Position cursor)
{
    clampPosition(anchor);
    clampPosition(cursor);
    if (anchor == m_anchor && cursor == m_cursor)
        return;
    m_anchor = anchor;
    m_cursor = cursor;
    viewport()->update();
}

bool TMemo::HasSelection() const
{
    return m_anchor.paragraph >= 0 && m_cursor.paragraph >= 0 && !(m_anchor == m_cursor);
}

QString TMemo::SelectedText() const
{
    if (!HasSelection())
        return QString();
    const auto [s, e] = orderedSelection();
    QString out;
    for (long long serial = s.paragraph; serial <= e.paragraph; ++serial) {
        const Paragraph *p = paragraphOf(serial);
        if (!p)
            break;
        const int from = serial == s.paragraph ? s.offset : 0;
        const int to = serial == e.paragraph ? e.offset : int(p->text.size());
        if (serial != s.paragraph)
            out += u'\n';
        out += QStringView(p->text).mid(from, to - from);
    }
    return out;
}

void TMemo::SelectAll()
{
    if (m_paragraphs.empty())
        return;
    setSelection({m_firstSerial, 0}, {lastSerial(), int(m_paragraphs.back().text.size())});
}

void TMemo::ClearSelection()
{
    setSelection(Position(), Position());
}

void TMemo::CopyToClipboard() const
{
    if (HasSelection())
        QGuiApplication::clipboard()->setText(SelectedText());
}

int TMemo::textOffsetOf(const Position &pos) const
{
    if (!paragraphOf(pos.paragraph))
        return 0;
    int offset = 0;
    for (long long serial = m_firstSerial; serial < pos.paragraph; ++serial)
        offset += int(paragraphOf(serial)->text.size() + kCrLf.size());
    return offset + pos.offset;
}

TMemo::Position TMemo::positionOfTextOffset(int offset) const
{
    if (m_paragraphs.empty())
        return Position();
    long long serial = m_firstSerial;
    for (const Paragraph &p : m_paragraphs) {
        if (offset <= p.text.size())
            return {serial, std::max(0, offset)};
        offset -= int(p.text.size() + kCrLf.size());
        if (offset < 0) // inside the CR LF
            return {serial, int(p.text.size())};
        ++serial;
    }
    return {lastSerial(), int(m_paragraphs.back().text.size())};
}

QSize TMemo::sizeHint() const
{
    ensureMetrics();
    const int frame = 2 * frameWidth();
    int w = qCeil(m_metrics->averageCharWidth() * 30) + kMarginLeft + kMarginRight + frame;
    if (m_scrollBars == ssVertical)
        w += verticalScrollBar()->sizeHint().width();
    const int h = 6 * m_rowHeight + 2 * kMarginTop + frame;
    return QSize(w, h);
}

void TMemo::paintEvent(QPaintEvent *e)
{
    QPainter painter(viewport());
    painter.fillRect(e->rect(), toQColor(m_color));
    if (m_paragraphs.empty())
        return;
    ensureMetrics();

    // The look follows the memo's own Enabled; on a disabled panel it keeps it.
    const QPalette::ColorGroup group =
        !ownEnabled(this) ? QPalette::Disabled : hasFocus() ? QPalette::Active : QPalette::Inactive;
    const QPalette &pal = palette();
    const QColor textColor = pal.color(group, QPalette::Text);
    const QColor highlight = pal.color(group, QPalette::Highlight);
    const QColor highlightedText = pal.color(group, QPalette::HighlightedText);
    painter.setFont(m_textFont);
    painter.setPen(textColor);

    const bool selected = HasSelection();
    const auto [selStart, selEnd] = orderedSelection();
    const int rh = m_rowHeight;
    const int firstVisible = std::max(0, (e->rect().top() - kMarginTop) / rh);
    const int lastVisible = std::max(0, (e->rect().bottom() - kMarginTop) / rh);
    const int top = m_scrollPending ? maxTopRow() : std::clamp(m_topRow, 0, maxTopRow());
    int row = top + firstVisible;
    if (row >= m_rowCount)
        return;
    std::size_t index = 0;
    int r = 0;
    locateRow(row, index, r);
    for (int visible = firstVisible; visible <= lastVisible && row < m_rowCount; ++visible, ++row) {
        const Paragraph &p = m_paragraphs[index];
        const long long serial = m_firstSerial + (long long)index;
        const int start = p.rowStarts[std::size_t(r)];
        const int end = p.rowEnd(r);
        const int y = kMarginTop + visible * rh;
        const QPointF origin(kMarginLeft, y + qRound(m_ascent));
        const QString rowText = p.text.mid(start, end - start);
        painter.drawText(origin, rowText);

        if (selected && serial >= selStart.paragraph && serial <= selEnd.paragraph) {
            const int a = serial == selStart.paragraph ? std::max(start, selStart.offset) : start;
            const int b = serial == selEnd.paragraph ? std::min(end, selEnd.offset) : end;
            // A selected paragraph break shows as a space after the row.
            const bool breakSelected = r == p.rowCount() - 1 && serial < selEnd.paragraph;
            if (a < b || (breakSelected && a <= b)) {
                const qreal x1 = kMarginLeft + spanWidth(p.text, start, a);
                qreal x2 = x1 + spanWidth(p.text, a, b);
                if (breakSelected)
                    x2 += advance(u' ');
                const QRectF band(x1, y, x2 - x1, rh);
                painter.save();
                painter.setClipRect(band);
                painter.fillRect(band, highlight);
                painter.setPen(highlightedText);
                painter.drawText(origin, rowText);
                painter.restore();
            }
        }

        if (++r == p.rowCount()) {
            r = 0;
            ++index;
        }
    }
}

void TMemo::resizeEvent(QResizeEvent *e)
{
    // The viewport has its new size; a view that showed the end keeps showing it.
    if (e->oldSize().isValid() && m_metrics) {
        const int oldVisible = std::max(1, (e->oldSize().height() - kMarginTop) / m_rowHeight);
        if (m_topRow >= std::max(0, m_rowCount - oldVisible))
            m_scrollPending = true;
    }
    QAbstractScrollArea::resizeEvent(e);
    changed();
}

void TMemo::changeEvent(QEvent *e)
{
    switch (e->type()) {
    case QEvent::FontChange:
        m_metrics.reset();
        changed();
        break;
    case QEvent::StyleChange:
        m_layoutDirty = true;
        changed();
        break;
    case QEvent::EnabledChange:
        if (!isEnabled()) {
            m_selecting = false;
            ClearSelection();
        }
        viewport()->update();
        break;
    case QEvent::PaletteChange:
        viewport()->update();
        break;
    default:
        break;
    }
    QAbstractScrollArea::changeEvent(e);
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
    ensureLayout();
    const Position pos = positionAt(e->position().toPoint());
    if ((e->modifiers() & Qt::ShiftModifier) && m_anchor.paragraph >= 0)
        setSelection(m_anchor, pos);
    else
        setSelection(pos, pos);
    m_selecting = true;
    e->accept();
}

void TMemo::mouseMoveEvent(QMouseEvent *e)
{
    if (!m_selecting || !(e->buttons() & Qt::LeftButton))
        return;
    ensureLayout();
    const QPoint p = e->position().toPoint();
    // Dragging past an edge scrolls, one row per move.
    if (p.y() < 0)
        scrollTo(TopRow() - 1);
    else if (p.y() >= viewport()->height())
        scrollTo(TopRow() + 1);
    setSelection(m_anchor, positionAt(p));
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
    ensureLayout();
    const Position pos = positionAt(e->position().toPoint());
    const Paragraph *p = paragraphOf(pos.paragraph);
    if (!p || p->text.isEmpty())
        return;
    const QString &t = p->text;
    const int at = std::min(pos.offset, int(t.size()) - 1);
    const CharClass cls = classOf(t[at]);
    int from = at;
    int to = at + 1;
    while (from > 0 && classOf(t[from - 1]) == cls)
        --from;
    while (to < t.size() && classOf(t[to]) == cls)
        ++to;
    setSelection({pos.paragraph, from}, {pos.paragraph, to});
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
    all->setEnabled(!m_paragraphs.empty());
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
        painter.setPen(palette().color(QPalette::Active, QPalette::WindowText));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
    return result;
}

bool TMemo::viewportEvent(QEvent *e)
{
    return QAbstractScrollArea::viewportEvent(e);
}
