#pragma once

#include <QAccessibleWidget>
#include <QPoint>
#include <QRect>
#include <QString>
#include <utility>

// What a memo's accessible interface needs of it, in offsets into its text
// (paragraphs joined by CR LF). The two actions do nothing while the memo
// takes no input: a disabled memo can be neither scrolled nor selected.
class TMemoTextAccess
{
public:
    virtual QString fullText() const = 0;
    virtual int characterCount() const = 0;
    virtual std::pair<int, int> selectionOffsets() const = 0; // equal: none
    virtual int caretOffset() const = 0;
    // The paragraph holding an offset, its CR LF included; {-1, -1} outside the text.
    virtual std::pair<int, int> paragraphOffsets(int offset) const = 0;
    virtual QRect characterRect(int offset) const = 0; // in screen coordinates
    virtual int offsetAt(const QPoint &globalPos) const = 0; // -1: no text there
    virtual void selectOffsets(int anchor, int caret) = 0;
    virtual void scrollToOffset(int offset) = 0;

protected:
    ~TMemoTextAccess() = default;
};

class TMemo;

// What assistive technology sees of a memo: a read-only multi-line text
// whose content is Text(), with its selection and caret.
class TMemoAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    explicit TMemoAccessible(TMemo *memo);

    void *interface_cast(QAccessible::InterfaceType t) override;
    QAccessible::State state() const override;
    QString text(QAccessible::Text t) const override;

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

private:
    TMemoTextAccess &memo() const;
};
