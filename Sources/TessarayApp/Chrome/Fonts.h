#pragma once

#include <QFont>

namespace tessaray {

// The desktop's user-interface font at a size and weight, as the chrome's texts use it.
QFont systemFont(qreal pointSize, QFont::Weight weight);

}  // namespace tessaray
