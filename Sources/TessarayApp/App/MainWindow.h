#pragma once

#include <QMainWindow>

#include <functional>

namespace tessaray {

// The main window: a decorated top-level window that tells its controller about resizes, changes
// of window state (full screen) and its closing.
class MainWindow final : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);

    // The window's content size after a resize.
    std::function<void(QSize)> onResized;
    // The window state before and after a change.
    std::function<void(Qt::WindowStates before, Qt::WindowStates after)> onWindowStateChanged;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
};

}  // namespace tessaray
