#include "platform/widgets/container.h"

#include "platform/widgets/accessiblefactory.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QPainter>

namespace {

class TdxContainerAccessible : public QAccessibleWidget
{
public:
    explicit TdxContainerAccessible(QWidget *w) : QAccessibleWidget(w, QAccessible::Pane) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return widget()->accessibleName();
        return QAccessibleWidget::text(t);
    }

    // Not a tab stop, but it can be given the focus and hold it, so a screen
    // reader is told a focus it can follow.
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.focusable = true;
        return s;
    }
};

} // namespace

TdxContainer::TdxContainer(QWidget *parent) : QWidget(parent)
{
    installAccessibleFactory<accessibleFactory<TdxContainer, TdxContainerAccessible>>();

    // Not a tab stop; setFocus() from code still works.
    setFocusPolicy(Qt::NoFocus);
    // paintEvent covers every pixel.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_lastOwnEnabled = ownEnabled(this);
    applyColorToPalette();
}

void TdxContainer::applyColorToPalette()
{
    // The controls on the panel take their colour from it: those that fill
    // their background, and what a grab of one shows outside its shape.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, toQColor(m_color));
    setPalette(pal);
}

void TdxContainer::setColor(TColor color)
{
    if (m_color == color)
        return;
    m_color = color;
    applyColorToPalette();
    update();
}

void TdxContainer::setBoundLines(TdxBoundLines lines)
{
    if (m_boundLines == lines)
        return;
    m_boundLines = lines;
    update();
}

void TdxContainer::setBoundColor(TColor color)
{
    if (m_boundColor == color)
        return;
    m_boundColor = color;
    update();
}

QSize TdxContainer::sizeHint() const
{
    const QRect kids = childrenRect();
    if (kids.isEmpty())
        return QSize(100, 100);
    // The children with the same margin on the far sides as on the near ones.
    return QSize(kids.right() + 1 + qMax(0, kids.left()), kids.bottom() + 1 + qMax(0, kids.top()));
}

void TdxContainer::paintEvent(QPaintEvent *)
{
    // The same look enabled or not, focused or not.
    QPainter p(this);
    p.fillRect(rect(), toQColor(m_color));
    const QColor line = toQColor(m_boundColor);
    const int w = width();
    const int h = height();
    if (m_boundLines & blLeft)
        p.fillRect(0, 0, 1, h, line);
    if (m_boundLines & blTop)
        p.fillRect(0, 0, w, 1, line);
    if (m_boundLines & blRight)
        p.fillRect(w - 1, 0, 1, h, line);
    if (m_boundLines & blBottom)
        p.fillRect(0, h - 1, w, 1, line);
}

void TdxContainer::changeEvent(QEvent *e)
{
    // Qt sends EnabledChange when the effective state changes (inside
    // setEnabled, so before it returns); the own flag is what we pass on.
    // The effective state of the children has already been updated by Qt.
    if (e->type() == QEvent::EnabledChange) {
        const bool own = ownEnabled(this);
        if (own != m_lastOwnEnabled) {
            m_lastOwnEnabled = own;
            if (m_enabledMode == emAffectChilds) {
                const auto kids = findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
                for (QWidget *child : kids) {
                    if (child->isWindow())
                        continue;
                    child->setEnabled(own);
                    // Controls that draw from their own flag get no event
                    // when only that flag changes.
                    child->update();
                }
            }
        }
    }
    QWidget::changeEvent(e);
}
