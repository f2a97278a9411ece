/*
 * Answers Qt's accessibility queries about a memo by passing them to the memo's own text access.
 * Text, selection and caret are asked for afresh at each call and no copy is kept here, so there
 * is nothing to update when the memo changes. Changes of selection or caret all end in one call
 * that takes an anchor and a caret; equal offsets place the caret with nothing selected.
 */
#include "platform/widgets/memoaccessible.h"

#include "platform/widgets/memo.h"

TMemoAccessible::TMemoAccessible(TMemo *memo) : QAccessibleWidget(memo, QAccessible::EditableText) {}

TMemoTextAccess &TMemoAccessible::memo() const
{
    // The cast holds because the constructor accepts only a TMemo.
    return static_cast<TMemo *>(widget())->textAccess();
}

void *TMemoAccessible::interface_cast(QAccessible::InterfaceType t)
{
    // The cast picks the second base's address, which a void pointer could not recover later.
    if (t == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    return QAccessibleWidget::interface_cast(t);
}

QAccessible::State TMemoAccessible::state() const
{
    QAccessible::State s = QAccessibleWidget::state();
    // The role is EditableText, so the state must say that typing is not accepted.
    s.readOnly = true;
    s.multiLine = true;
    s.selectableText = true;
    return s;
}

QString TMemoAccessible::text(QAccessible::Text t) const
{
    if (t == QAccessible::Value)
        return memo().fullText();
    return QAccessibleWidget::text(t);
}

void TMemoAccessible::selection(int selectionIndex, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = 0;
    // There is at most one selection; other indexes get the empty range 0, 0.
    if (selectionIndex != 0)
        return;
    std::tie(*startOffset, *endOffset) = memo().selectionOffsets();
}

int TMemoAccessible::selectionCount() const
{
    const auto [start, end] = memo().selectionOffsets();
    return start != end ? 1 : 0;
}

void TMemoAccessible::addSelection(int startOffset, int endOffset)
{
    // Replaces the current selection, as a second cannot exist.
    setSelection(0, startOffset, endOffset);
}

void TMemoAccessible::removeSelection(int)
{
    // Collapses the selection onto the caret, which stays put.
    const int caret = memo().caretOffset();
    memo().selectOffsets(caret, caret);
}

void TMemoAccessible::setSelection(int, int startOffset, int endOffset)
{
    memo().selectOffsets(startOffset, endOffset);
}

int TMemoAccessible::cursorPosition() const
{
    return memo().caretOffset();
}

void TMemoAccessible::setCursorPosition(int position)
{
    memo().selectOffsets(position, position);
}

QString TMemoAccessible::text(int startOffset, int endOffset) const
{
    // The end is exclusive: 2 and 5 give three characters.
    return memo().fullText().mid(startOffset, endOffset - startOffset);
}

int TMemoAccessible::characterCount() const
{
    return memo().characterCount();
}

QRect TMemoAccessible::characterRect(int offset) const
{
    return memo().characterRect(offset);
}

int TMemoAccessible::offsetAtPoint(const QPoint &point) const
{
    return memo().offsetAt(point);
}

void TMemoAccessible::scrollToSubstring(int startIndex, int)
{
    memo().scrollToOffset(startIndex);
}

// One run per paragraph, its CR LF included: a reader that joins a line from
// the runs around it reads the line to its end. Every run looks the same.
QString TMemoAccessible::attributes(int offset, int *startOffset, int *endOffset) const
{
    std::tie(*startOffset, *endOffset) = memo().paragraphOffsets(offset);
    if (*startOffset < 0)
        return QString();
    const QFont font = widget()->font();
    // pointSizeF() is -1 for a font sized in pixels; at 96 pixels an inch, 16 pixels give 12pt.
    const qreal points = font.pointSizeF() > 0 ? font.pointSizeF() : font.pixelSize() * 72.0 / 96.0;
    return QStringLiteral("font-family:\"%1\";font-size:%2pt;font-weight:%3;")
        .arg(font.family())
        .arg(points)
        .arg(int(font.weight()));
}
