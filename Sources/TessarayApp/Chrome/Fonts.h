#pragma once

#include <QFont>
#include <QString>

namespace tessaray {

// The desktop's user-interface font at a size and weight, as the chrome's texts use it.
QFont systemFont(qreal pointSize, QFont::Weight weight);

// The chrome's fixed-width font at a size and weight: the desktop's own, or the family chosen for
// the whole process with setMonospacedFamily (the window tests lay the chrome out under fonts
// they load themselves, which the desktop's fixed font never is).
QFont monospacedFont(qreal pointSize, QFont::Weight weight = QFont::Normal);
// The family monospacedFont() gives from now on; empty for the desktop's own again. Main thread.
void setMonospacedFamily(const QString& family);

}  // namespace tessaray
