/*
 * Doubles ampersands on the way into Qt and works out what Qt displays on the way back, so
 * shown(escaped(text)) gives text again.
 */
#include "Platform/Desktop/Qt/Mnemonics.h"

namespace tessaray::Mnemonics {

QString escaped(const QString& label) {
    QString text = label;
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString shown(const QString& text) {
    QString result;
    result.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('&')) {
            result.append(text[i]);
        } else if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
            result.append(QLatin1Char('&'));
            // Steps past the pair's second "&": "&&&&" gives "&&", not "&&&".
            ++i;
        }
    }
    return result;
}

}  // namespace tessaray::Mnemonics
