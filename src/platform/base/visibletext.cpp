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
    const qsizetype n = text.size();
    char16_t *d = reinterpret_cast<char16_t *>(text.data());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = d[i];
        if (c >= 0x80 && c < 0xA0) {
            d[i] = QChar::ReplacementCharacter;
        } else if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(d[i + 1])) {
            ++i; // a character beyond the BMP, kept
        } else if (QChar::isSurrogate(c)) {
            d[i] = QChar::ReplacementCharacter; // a byte that was not UTF-8
        }
    }
    QList<QByteArray> parts;
    for (QStringView part : QStringView(text).split(u"\r\n"))
        parts.append(controlPictures(part).toUtf8());
    return parts;
}
