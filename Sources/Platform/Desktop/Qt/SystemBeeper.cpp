/*
 * Hands beep() to QApplication's static call and keeps no state.
 */
#include "Platform/Desktop/Qt/SystemBeeper.h"

#include <QApplication>

namespace tessaray {

void SystemBeeper::beep() { QApplication::beep(); }

}  // namespace tessaray
