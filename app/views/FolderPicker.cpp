#include "app/views/FolderPicker.h"

#include <QFileDialog>

namespace snapwarden {

std::optional<std::filesystem::path> FolderPicker::chooseLibrary() {
    QFileDialog dialog(parent_.data());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose Library"));
    dialog.setWindowTitle(QStringLiteral(
        "Choose a Photos library, or a folder copied from one. It can be on any disk. It is only read."));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return std::filesystem::path(QFile::encodeName(files.first()).toStdString());
}

}  // namespace snapwarden
