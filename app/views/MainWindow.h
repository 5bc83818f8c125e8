#pragma once

#include <functional>

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include "app/model/AppModel.h"

class QLabel;
class QTimer;

namespace snapwarden {

class ContentView;
class ExportSheet;

// The main window: the content view of the model's screen, and a hidden
// status label that carries announcements.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(AppModel* model, QWidget* parent = nullptr);

    QLabel* statusLabel() const { return status_; }
    ContentView* content() const { return content_; }
    ExportSheet* exportSheet() const;

    // For automated runs: when set, the window writes "state.json" (its
    // process, screen and libraries) and a PNG of itself into this folder
    // each time the model settles.
    void setSnapshotFolder(const QString& folder);

    // Closing the window asks the program to quit through this (the quit
    // sequence, which asks first during an export); unset, it just closes.
    void setCloseHandler(std::function<void()> handler) { closeHandler_ = std::move(handler); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void writeSnapshot();
    void followExportFlag();

    QPointer<AppModel> model_;
    ContentView* content_ = nullptr;
    QLabel* status_ = nullptr;
    QString snapshotFolder_;
    QTimer* snapshotTimer_ = nullptr;
    QPointer<ExportSheet> sheet_;
    std::function<void()> closeHandler_;
};

}  // namespace snapwarden
