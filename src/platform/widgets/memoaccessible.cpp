#include "platform/widgets/memoaccessible.h"

#include "platform/widgets/memo.h"

#include <QtMath>

TMemoAccessible::TMemoAccessible(TMemo *memo) : QAccessibleWidget(memo, QAccessible::EditableText) {}

TMemo *TMemoAccessible::memo() const
{
    return static_cast<TMemo *>(widget());
}

void *TMemoAccessible::interface_cast(QAccessible::InterfaceType t)
{
    if (t == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(t);
}

QAccessible::State TMemoAccessible::state() const
{
    QAccessible::State s = QAccessibleWidget::state();
    s.readOnly = true;
    s.multiLine = true;
    s.selectableText = true;
    return s;
}

QString TMemoAccessible::text(QAccessible::Text t) const
{
    if (t == QAccessible::Value)
        return memo()->Text();
    return QAccessibleWidget::text(t);
}

void TMemoAccessible::selection(int selectionIndex, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = 0;
    const TMemoRows &rows = memo()->m_rows;
    if (selectionIndex != 0 || !rows.hasSelection())
        return;
    const auto [s, e] = rows.selection();
    *startOffset = int(rows.offsetOf(s));
    *endOffset = int(rows.offsetOf(e));
}

int TMemoAccessible::selectionCount() const
{
    return memo()->HasSelection() ? 1 : 0;
}

void TMemoAccessible::addSelection(int startOffset, int endOffset)
{
    setSelection(0, startOffset, endOffset);
}

void TMemoAccessible::removeSelection(int)
{
    memo()->ClearSelection();
}

void TMemoAccessible::setSelection(int, int startOffset, int endOffset)
{
    const TMemoRows &rows = memo()->m_rows;
    memo()->setSelection(rows.positionOf(startOffset), rows.positionOf(endOffset));
}

int TMemoAccessible::cursorPosition() const
{
    const TMemoRows &rows = memo()->m_rows;
    return rows.caret().isValid() ? int(rows.offsetOf(rows.caret())) : 0;
}

void TMemoAccessible::setCursorPosition(int position)
{
    const TMemoPosition pos = memo()->m_rows.positionOf(position);
    memo()->setSelection(pos, pos);
}

QString TMemoAccessible::text(int startOffset, int endOffset) const
{
    return memo()->Text().mid(startOffset, endOffset - startOffset);
}

int TMemoAccessible::characterCount() const
{
    return int(memo()->m_rows.characterCount());
}

QRect TMemoAccessible::characterRect(int offset) const
{
    TMemo *m = memo();
    m->ensureLayout();
    const TMemoRows &rows = m->m_rows;
    const TMemoPosition pos = rows.positionOf(offset);
    if (!pos.isValid())
        return QRect();
    const QPointF at = m->pointOf(pos);
    const qsizetype size = rows.paragraphText(pos.paragraph).size();
    const qreal w = pos.offset < size ? rows.spanWidth(pos.paragraph, pos.offset, pos.offset + 1) : 1;
    const QPoint topLeft = m->viewport()->mapToGlobal(QPoint(qFloor(at.x()), qFloor(at.y())));
    return QRect(topLeft, QSize(qMax(1, qCeil(w)), m->metrics().rowHeight()));
}

int TMemoAccessible::offsetAtPoint(const QPoint &point) const
{
    TMemo *m = memo();
    m->ensureLayout();
    const TMemoPosition pos = m->positionAt(m->viewport()->mapFromGlobal(point));
    return pos.isValid() ? int(m->m_rows.offsetOf(pos)) : -1;
}

void TMemoAccessible::scrollToSubstring(int startIndex, int)
{
    TMemo *m = memo();
    m->ensureLayout();
    const TMemoPosition pos = m->m_rows.positionOf(startIndex);
    if (pos.isValid())
        m->scrollTo(m->m_rows.rowOf(pos));
}

QString TMemoAccessible::attributes(int offset, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = offset;
    return QString();
}
