#pragma once

#include "platform/toolkit/graphics.h"

#include <QAbstractScrollArea>
#include <QString>
#include <deque>
#include <string>
#include <vector>

enum TScrollStyle { ssNone, ssVertical };

// A multi-line text control whose lines are display rows: an entry wider
// than the text area wraps at word boundaries onto further rows, each a line.
// Text ends every paragraph with CR LF; any other control character is shown
// as its visible picture, never acted on. Only the rows in view are laid out
// and painted, so adding an entry costs the same however much it has seen.
class TMemo : public QAbstractScrollArea
{
    Q_OBJECT

public:
    explicit TMemo(QWidget *parent = nullptr);
    ~TMemo() override;

    void setColor(TColor color);
    TColor Color() const { return m_color; }
    void setReadOnly(bool on) { m_readOnly = on; }
    bool ReadOnly() const { return m_readOnly; }
    void setWordWrap(bool on);
    bool WordWrap() const { return m_wordWrap; }
    void setScrollBars(TScrollStyle style);
    TScrollStyle ScrollBars() const { return m_scrollBars; }
    void setCtl3D(bool on); // false: a flat border one pixel wide
    bool Ctl3D() const { return m_ctl3d; }

    // Redraw is held between the two; only the outermost EndUpdate() asks for
    // one repaint (never a forced one).
    void BeginUpdate();
    void EndUpdate();

    // Lines as display rows.
    int LineCount() const;
    QString Line(int row) const;
    void DeleteFirstLine();

    // Inserts at the end of the text. Every CR LF starts a new paragraph.
    void Append(const QString &text);
    void Clear();
    void SetLines(const QStringList &lines); // each line becomes a paragraph
    QString Text() const;                    // paragraphs joined by CR LF, with a final CR LF

    void ScrollToEnd();
    bool IsAtEnd() const;
    int TopRow() const;

    bool HasSelection() const;
    QString SelectedText() const;
    void SelectAll();
    void ClearSelection();
    void CopyToClipboard() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void changeEvent(QEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *e) override;
    void contextMenuEvent(QContextMenuEvent *e) override;
    bool viewportEvent(QEvent *e) override;

private:
    struct Paragraph
    {
        QString text;               // as shown (control characters already pictures)
        std::vector<int> rowStarts; // offset of each row; rowStarts[0] == 0
    };
    struct Position
    {
        long long paragraph = -1; // serial number, survives trimming
        int offset = 0;
        bool operator<(const Position &o) const;
        bool operator==(const Position &o) const = default;
    };

    void wrap(Paragraph &p) const;
    void rewrapAll();
    void updateScrollBar();
    int visibleRows() const;
    int rowHeight() const;
    int textWidth() const;
    Position positionAt(const QPoint &viewportPos) const;
    void locateRow(int row, std::size_t &paragraph, int &rowInParagraph) const;

    std::deque<Paragraph> m_paragraphs;
    long long m_firstSerial = 0; // serial of m_paragraphs.front()
    int m_rowCount = 0;
    int m_updateDepth = 0;
    bool m_scrollPending = false;

    TColor m_color = 0x00FFFFFF;
    bool m_readOnly = false;
    bool m_wordWrap = true;
    TScrollStyle m_scrollBars = ssNone;
    bool m_ctl3d = true;

    Position m_anchor;
    Position m_cursor;
    bool m_selecting = false;
    mutable std::vector<float> m_advanceCache;
};
