#pragma once

#include <QAccessible>
#include <QObject>
#include <QString>

// What assistive technology is given for a widget class: the accessible
// interface Interface, made for each Widget it asks about.
template <class Widget, class Interface>
QAccessibleInterface *accessibleFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String(Widget::staticMetaObject.className()))
        if (auto *widget = qobject_cast<Widget *>(object))
            return new Interface(widget);
    return nullptr;
}

// Installs a factory once. Each widget class calls this from its constructor,
// so the factory is in place before anyone can ask about its first widget.
template <QAccessible::InterfaceFactory Factory>
void installAccessibleFactory()
{
    static const bool installed = (QAccessible::installFactory(Factory), true);
    Q_UNUSED(installed);
}
