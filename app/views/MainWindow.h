#pragma once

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

    // Closing the window only hides it: the program, and an export, go on.
    // A second launch or the tray icon brings it back.
public slots:
    void reopen();

private:
    void writeSnapshot();
    void followExportFlag();

    QPointer<AppModel> model_;
    ContentView* content_ = nullptr;
    QLabel* status_ = nullptr;
    QString snapshotFolder_;
    QTimer* snapshotTimer_ = nullptr;
    QPointer<ExportSheet> sheet_;
};

}  // namespace snapwarden
