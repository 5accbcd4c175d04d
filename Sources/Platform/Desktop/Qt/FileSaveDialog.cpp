/*
 * Runs a modal QFileDialog set up from the SaveRequest and turns its answer into a path, or none
 * when the dialog was not accepted or named no file.
 */
#include "Platform/Desktop/Qt/FileSaveDialog.h"

#include <QDir>
#include <QFileDialog>

namespace tessaray {

std::optional<std::filesystem::path> FileSaveDialog::run(const SaveRequest& request) {
    QFileDialog dialog(window_, QString::fromStdString(request.title));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    const QString extension = QString::fromStdString(request.extension);
    if (!extension.isEmpty()) {
        // For "json" the filter reads "JSON (*.json)", and a typed "notes" comes back as
        // "notes.json".
        dialog.setNameFilter(extension.toUpper() + QStringLiteral(" (*.") + extension + QLatin1Char(')'));
        dialog.setDefaultSuffix(extension);
    }
    // ReadOnly turns off renaming and deleting in the dialog too, not just new folders.
    dialog.setOption(QFileDialog::ReadOnly, !request.canCreateFolders);
    dialog.setDirectory(QDir::home());
    dialog.selectFile(QString::fromStdString(request.suggestedName));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.first().toStdString());
}

}  // namespace tessaray
