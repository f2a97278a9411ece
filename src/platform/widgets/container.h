#pragma once

#include "platform/toolkit/graphics.h"

#include <QWidget>

enum TdxBoundLine : unsigned { blLeft = 1, blTop = 2, blRight = 4, blBottom = 8 };
using TdxBoundLines = unsigned;
enum TdxEnabledMode { emNormal, emAffectChilds };

// A flat panel: its colour, bound lines, no caption and no focus mark. It can
// hold the focus (setFocus) but is not a tab stop. Its own Enabled is the
// QWidget one; with emAffectChilds every change of it is passed on to the
// controls placed on it before the change returns.
class TdxContainer : public QWidget
{
    Q_OBJECT

public:
    explicit TdxContainer(QWidget *parent = nullptr);

    void setColor(TColor color);
    TColor Color() const { return m_color; }
    void setBoundLines(TdxBoundLines lines);
    TdxBoundLines BoundLines() const { return m_boundLines; }
    void setBoundColor(TColor color);
    TColor BoundColor() const { return m_boundColor; }
    void setEnabledMode(TdxEnabledMode mode) { m_enabledMode = mode; }
    TdxEnabledMode EnabledMode() const { return m_enabledMode; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *e) override;
    void changeEvent(QEvent *e) override;

private:
    void applyColorToPalette();

    TColor m_color = 0x00C8D0D4;
    TdxBoundLines m_boundLines = 0;
    TColor m_boundColor = clBlack;
    TdxEnabledMode m_enabledMode = emNormal;
    bool m_lastOwnEnabled = true;
};
