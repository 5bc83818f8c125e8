/*
 * Shows a modal, folders-only open dialog over the widget held in parent_, once to choose a
 * library to read and once to choose where an export goes. Each method gives back the chosen
 * folder as a path, or nothing when the dialog is cancelled or returns no selection.
 */
#include "app/views/FolderPicker.h"

#include <QFileDialog>

namespace snapwarden {

std::optional<std::filesystem::path> FolderPicker::chooseLibrary() {
    // parent_ is a QPointer, so if the parent widget is already gone, data() gives null and the
    // dialog opens with no parent.
    QFileDialog dialog(parent_.data());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose Library"));
    dialog.setWindowTitle(QStringLiteral(
        "Choose a Photos library, or a folder copied from one. It can be on any disk. It is only read."));
    // exec() blocks in a nested event loop until the user answers. Cancelling gives nullopt, so
    // callers can tell "no choice" apart from a path.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    // encodeName turns the name into the local file-name encoding, so the path's bytes match the
    // ones the file system holds.
    return std::filesystem::path(QFile::encodeName(files.first()).toStdString());
}

std::optional<std::filesystem::path> FolderPicker::chooseExportFolder() {
    QFileDialog dialog(parent_.data());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose Folder"));
    dialog.setWindowTitle(QStringLiteral("Choose where to save the export. A new folder is made inside it. To "
                                         "continue an unfinished export, choose the same place as before."));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return std::filesystem::path(QFile::encodeName(files.first()).toStdString());
}

}  // namespace snapwarden
