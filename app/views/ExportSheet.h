#pragma once

#include <optional>

#include <QDialog>
#include <QPointer>

#include "app/model/AppModel.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace snapwarden {

class WarningLine;

// The export sheet: what to include and where, the plan and whether it fits;
// the running export; and its outcome. Shows the model's fields and calls its
// actions; keeps no state of its own.
class ExportSheet : public QDialog {
    Q_OBJECT

public:
    explicit ExportSheet(AppModel* model, QWidget* parent = nullptr);

    // "setup", "running" or "outcome".
    QString state() const;
    QPushButton* exportButton() const { return export_; }
    QPushButton* stopButton() const { return stop_; }
    QListWidget* skippedList() const { return skipped_; }

    // Shows a folder in the file manager (org.freedesktop.FileManager1, else
    // the folder itself); never through a shell.
    static void showInFiles(const std::filesystem::path& folder);

public slots:
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void refreshSetup();
    void refreshRunning();
    void refreshOutcome();
    QWidget* buildSetup();
    QWidget* buildRunning();
    QWidget* buildOutcome();

    QPointer<AppModel> model_;
    QStackedWidget* pages_;
    int shownPage_ = -1;
    std::optional<ExportOptions> seenOptions_;
    bool appearPending_ = false;

    // Setup.
    QCheckBox* unfiled_;
    QCheckBox* hidden_;
    QCheckBox* trashed_;
    QCheckBox* smaller_;
    QCheckBox* outside_;
    QCheckBox* people_;
    QLabel* destination_;
    QLabel* resumeNote_;
    WarningLine* unfinishedWarning_;
    WarningLine* didNotAnswer_;
    QWidget* working_;
    QLabel* planSentence_;
    QLabel* freeLine_;
    WarningLine* spaceWarning_;
    WarningLine* fatWarning_;
    QPushButton* export_;

    // Running.
    QProgressBar* bar_;
    QLabel* count_;
    QLabel* resumed_;
    QLabel* skippedSoFar_;
    QLabel* waiting_;
    QLabel* current_;
    QLabel* slowStop_;
    QPushButton* stop_;

    // Outcome.
    QLabel* heading_;
    QLabel* summary_;
    WarningLine* summaryWarning_;
    QLabel* eject_;
    QListWidget* skipped_;
    QLabel* more_;
    QPushButton* showInFiles_;
    QPushButton* tryAgain_;
    QPushButton* chooseAnother_;
    QPushButton* done_;
};

}  // namespace snapwarden
