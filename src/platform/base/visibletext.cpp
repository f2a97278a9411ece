#include "platform/base/visibletext.h"

#include "platform/base/ansi.h"

QString controlPictures(QStringView text)
{
    QString out(text.size(), Qt::Uninitialized);
    QChar *d = out.data();
    for (qsizetype i = 0; i < text.size(); ++i)
        d[i] = QChar(controlPicture(text[i].unicode()));
    return out;
}

QList<QByteArray> terminalParts(std::string_view entry)
{
    QString text = ansiToQString(entry);
    for (QChar &c : text)
        if (c.unicode() >= 0x80 && c.unicode() < 0xA0)
            c = QChar::ReplacementCharacter;
    QList<QByteArray> parts;
    for (QStringView part : QStringView(text).split(u"\r\n"))
        parts.append(controlPictures(part).toUtf8());
    return parts;
}
