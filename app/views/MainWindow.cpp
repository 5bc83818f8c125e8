/*
 * MainWindow holds the ContentView and an announcement label. On each model change it opens or
 * removes an ExportSheet to follow showExport. For automated runs it can write a JSON state file
 * and a screenshot into a folder, once a burst of changes has gone quiet. reopen brings a hidden
 * or minimized window back to the front.
 */
#include "app/views/MainWindow.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSaveFile>
#include <QStatusBar>
#include <QTimer>

#include "app/views/ContentView.h"
#include "app/views/ExportSheet.h"

namespace snapwarden {

MainWindow::MainWindow(AppModel* model, QWidget* parent) : QMainWindow(parent), model_(model) {
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Snapwarden"));
    resize(1020, 680);
    setMinimumSize(780, 520);
    content_ = new ContentView(model, this);
    setCentralWidget(content_);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("announcement"));
    status_->setAccessibleName(QString());
    statusBar()->addWidget(status_, 1);
    statusBar()->setSizeGripEnabled(false);
    connect(model, &AppModel::changed, this, &MainWindow::followExportFlag);
}

void MainWindow::followExportFlag() {
    if (!model_) return;
    // sheet_ is a QPointer, so it becomes null when the sheet deletes itself on close. If the flag
    // is still set at the next change, a new sheet is made.
    if (model_->showExport() && !sheet_) {
        auto* sheet = new ExportSheet(model_, this);
        sheet_ = sheet;
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        // open() shows the sheet window-modal and returns at once, unlike exec().
        sheet->open();
    } else if (!model_->showExport() && sheet_) {
        // Closed by the model (the quit sequence): no questions.
        ExportSheet* sheet = sheet_.data();
        sheet_.clear();
        sheet->hide();
        // Destruction waits for the event loop, because this runs inside the model's changed
        // signal.
        sheet->deleteLater();
    }
}

void MainWindow::setSnapshotFolder(const QString& folder) {
    snapshotFolder_ = folder;
    // The timer is made only once. Later calls only swap the folder, and an empty folder stops the
    // writes through writeSnapshot's check.
    if (folder.isEmpty() || snapshotTimer_) return;
    QDir().mkpath(folder);
    snapshotTimer_ = new QTimer(this);
    snapshotTimer_->setSingleShot(true);
    snapshotTimer_->setInterval(300);
    connect(snapshotTimer_, &QTimer::timeout, this, &MainWindow::writeSnapshot);
    // Each change restarts the single-shot timer. A snapshot is written only after 300 ms with no
    // further change.
    connect(model_, &AppModel::changed, snapshotTimer_, qOverload<>(&QTimer::start));
    snapshotTimer_->start();
}

void MainWindow::writeSnapshot() {
    if (!model_ || snapshotFolder_.isEmpty()) return;
    static const char* screens[] = {"onboarding", "sources", "scanning", "results"};
    // The screen's underlying value indexes this table, so 0 to 3 map to onboarding, sources,
    // scanning and results.
    const char* screen = screens[static_cast<int>(model_->screen())];
    QJsonArray libraries;
    for (const auto& library : model_->found().libraries) libraries.append(toQString(library.name));
    QJsonObject state{{QStringLiteral("pid"), static_cast<qint64>(::getpid())},
                      {QStringLiteral("screen"), QString::fromLatin1(screen)},
                      {QStringLiteral("isFinding"), model_->isFinding()},
                      {QStringLiteral("visible"), isVisible()},
                      {QStringLiteral("libraries"), libraries}};
    // One image per screen name, so each screen keeps its latest capture.
    if (isVisible()) grab().save(snapshotFolder_ + QStringLiteral("/window-%1.png").arg(QString::fromLatin1(screen)));
    // QSaveFile writes to a temporary file and swaps it in on commit, so a reader never sees a
    // half-written state.json.
    QSaveFile file(snapshotFolder_ + QStringLiteral("/state.json"));
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(state).toJson());
        file.commit();
    }
}

}  // namespace snapwarden

namespace snapwarden {
ExportSheet* MainWindow::exportSheet() const { return sheet_.data(); }
}  // namespace snapwarden

namespace snapwarden {
void MainWindow::reopen() {
    // showNormal both restores a minimized window and shows a hidden one. raise and activateWindow
    // then bring it forward.
    if (isMinimized() || !isVisible()) showNormal();
    raise();
    activateWindow();
}
}  // namespace snapwarden
