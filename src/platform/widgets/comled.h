#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

enum TLedState { lsOff, lsOn };
enum TLedKind { lkGreenLight, lkRedLight, lkYellowLight, lkBlueLight };
enum TComLedSignal { lsConn, lsCTS, lsDSR, lsRLSD, lsRing, lsRx, lsTx };

// A two-state lamp, 25 x 25, one of two 15 x 15 pictures centred on a
// transparent background. Kind, LedSignal and ComPort are kept, not acted on.
class TComLed : public QWidget
{
    Q_OBJECT

public:
    explicit TComLed(QWidget *parent = nullptr);

    void setState(TLedState state); // repaints at once
    TLedState State() const { return m_state; }

    TLedKind Kind = lkGreenLight;
    TComLedSignal LedSignal = lsConn;
    QString ComPort;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *e) override;

private:
    TLedState m_state = lsOff;
};
