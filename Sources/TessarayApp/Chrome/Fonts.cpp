/*
 * Builds the chrome's fonts at a size and weight. The family chosen for fixed-width text is shared
 * by the whole process and read at each call, so a font handed out earlier keeps the family it was
 * made with.
 */
#include "TessarayApp/Chrome/Fonts.h"

#include <QFontDatabase>
#include <QStringList>

namespace tessaray {

namespace {

QString& chosenMonospacedFamily() {
    static QString family;
    return family;
}

}  // namespace

QFont systemFont(qreal pointSize, QFont::Weight weight) {
    QFont font;
    font.setPointSizeF(pointSize);
    font.setWeight(weight);
    return font;
}

QFont monospacedFont(qreal pointSize, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (!chosenMonospacedFamily().isEmpty()) font.setFamilies(QStringList{chosenMonospacedFamily()});
    font.setPointSizeF(pointSize);
    font.setWeight(weight);
    return font;
}

void setMonospacedFamily(const QString& family) { chosenMonospacedFamily() = family; }

}  // namespace tessaray
