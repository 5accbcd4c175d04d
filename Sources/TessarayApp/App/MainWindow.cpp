#include "TessarayApp/App/MainWindow.h"

#include "TessarayApp/Chrome/Colors.h"

#include <QResizeEvent>
#include <QWindowStateChangeEvent>

namespace tessaray {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    // The desktop's palette is a light one: on the dark window its text would be dark on dark.
    setPalette(Colors::windowPalette());
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    if (onResized) onResized(event->size());
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !onWindowStateChanged) return;
    const auto before = static_cast<QWindowStateChangeEvent*>(event)->oldState();
    onWindowStateChanged(before, windowState());
}

}  // namespace tessaray
