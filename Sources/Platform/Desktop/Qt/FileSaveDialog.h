#pragma once

#include "Platform/Desktop/SaveDialog.h"

#include <QPointer>
#include <QWidget>

namespace tessaray {

// The save dialog as a modal QFileDialog.
class FileSaveDialog final : public SaveDialog {
public:
    // `window`, when given, is the window the dialog belongs to.
    explicit FileSaveDialog(QWidget* window = nullptr) : window_(window) {}
    std::optional<std::filesystem::path> run(const SaveRequest& request) override;

private:
    QPointer<QWidget> window_;
};

}  // namespace tessaray
