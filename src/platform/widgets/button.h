#pragma once

#include "platform/toolkit/graphics.h"

#include <QWidget>
#include <functional>

// A flat button that draws itself. Its own Enabled (ownEnabled()) decides
// its look; whether it takes input is Qt's effective enabled state, so on a
// disabled panel it looks enabled yet takes neither focus nor clicks.
class TdxButton : public QWidget
{
    Q_OBJECT

public:
    explicit TdxButton(QWidget *parent = nullptr);

    void setCaption(const QString &caption); // "&" is drawn literally
    QString Caption() const { return m_caption; }

    struct TColors
    {
        TColor FocusedFrom = clOlive;
        TColor FocusedTo = clOlive;
    } Colors;
    bool ShowAccelChar = false; // kept for the resource; no effect: "&" is drawn literally
    bool ShowFocusRect = false; // kept for the resource; no effect: focus shows as the Colors ring

    std::function<void(QObject *Sender)> OnClick;
    // Invokes OnClick as a click would (what it raises goes to the error box).
    void Click();

    bool isPressedLook() const { return m_pressed; }
    bool isHot() const { return m_hot; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    void keyReleaseEvent(QKeyEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void enterEvent(QEnterEvent *e) override;
    void leaveEvent(QEvent *e) override;
    void focusInEvent(QFocusEvent *e) override;
    void focusOutEvent(QFocusEvent *e) override;
    void changeEvent(QEvent *e) override;

private:
    void setPressedLook(bool on);
    void updatePressedLook(); // from the Space and mouse state
    void releaseAll();

    QString m_caption;
    bool m_pressed = false;   // the pressed look
    bool m_spaceDown = false; // Space went down; the next key release clicks
    bool m_mouseDown = false;
    bool m_mouseInside = false; // while m_mouseDown
    bool m_hot = false;
};
