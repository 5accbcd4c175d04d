#include "TessarayApp/Chrome/Fonts.h"

namespace tessaray {

QFont systemFont(qreal pointSize, QFont::Weight weight) {
    QFont font;
    font.setPointSizeF(pointSize);
    font.setWeight(weight);
    return font;
}

}  // namespace tessaray
