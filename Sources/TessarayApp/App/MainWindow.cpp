#include "TessarayApp/App/MainWindow.h"

#include "TessarayApp/Chrome/Colors.h"

#include <QApplication>
#include <QResizeEvent>
#include <QWindowStateChangeEvent>

namespace tessaray {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    // The desktop's palette is a light one: on the dark window its text would be dark on dark.
    setPalette(Colors::windowPalette());
    // Menus and the lists of pop-up buttons are windows of their own, on the application's
    // palette: their selected row takes the selection's blue too, on which white reads at 6:1.
    QPalette application = QApplication::palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        application.setColor(group, QPalette::Highlight, Colors::selectionFill());
        application.setColor(group, QPalette::HighlightedText, Qt::white);
    }
    QApplication::setPalette(application);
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
