/*
 * Supplies the fixed look that widgets paint with: colours, one shared Fusion style, a complete
 * palette and fonts. fixedPalette() builds on fixedStyle(), so the QApplication must exist before
 * either is called.
 */
#include "platform/toolkit/graphics.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

QColor toQColor(TColor color)
{
    // Takes the bytes from the low end: 0x00800000 gives red 0, green 0, blue 128. The top byte is
    // ignored.
    return QColor(int(color & 0xFF), int((color >> 8) & 0xFF), int((color >> 16) & 0xFF));
}

QStyle *fixedStyle()
{
    static QStyle *style = [] {
        QStyle *s = QStyleFactory::create(QStringLiteral("Fusion"));
        // The application deletes the style as its child, while the static pointer keeps its
        // value: no use after that.
        s->setParent(qApp);
        return s;
    }();
    return style;
}

QPalette fixedPalette()
{
    QPalette pal = fixedStyle()->standardPalette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        const QColor text = toQColor(disabled ? clGrayText : clWindowText);
        for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            pal.setColor(group, role, text);
        pal.setColor(group, QPalette::Highlight, toQColor(clHighlight));
        pal.setColor(group, QPalette::HighlightedText, toQColor(clHighlightText));
    }
    // Mark every role as set, so that a widget given this palette passes
    // none of them on from the application's.
    for (int role = 0; role < QPalette::NColorRoles; ++role) {
        // NoRole lies within the counted range but names no colour.
        if (role == QPalette::NoRole)
            continue;
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            pal.setBrush(group, QPalette::ColorRole(role), pal.brush(group, QPalette::ColorRole(role)));
    }
    return pal;
}

QFont makeFont(const QString &family, int pixelHeight, bool underline)
{
    QFont font(family);
    font.setStyleHint(QFont::SansSerif);
    // Qt ignores a size of zero or less, with a warning.
    font.setPixelSize(pixelHeight);
    font.setUnderline(underline);
    return font;
}

bool ownEnabled(const QWidget *control)
{
    // Set by setEnabled(false) on the widget itself, not by a disabled parent.
    return !control->testAttribute(Qt::WA_ForceDisabled);
}
