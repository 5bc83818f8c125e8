#pragma once

#include <QPointer>
#include <QWidget>

#include "app/model/AppServices.h"

namespace snapwarden {

// The open panel for a library: on Linux a Photos library is a plain folder,
// so the dialog chooses folders.
class FolderPicker final : public LibraryPicker {
public:
    explicit FolderPicker(QWidget* parent) : parent_(parent) {}
    std::optional<std::filesystem::path> chooseLibrary() override;
    std::optional<std::filesystem::path> chooseExportFolder() override;

private:
    QPointer<QWidget> parent_;
};

}  // namespace snapwarden
