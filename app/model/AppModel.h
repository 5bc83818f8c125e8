#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "app/model/AppDefaults.h"
#include "app/model/AppEnvironment.h"
#include "app/model/AppServices.h"
#include "app/model/ExportGateway.h"
#include "photo-engine/disk/DiskLook.h"
#include "photo-engine/disk/CancelToken.h"
#include "photo-engine/disk/FindResult.h"
#include "photo-engine/disk/FoundLibrary.h"
#include "photo-engine/export/ExportOptions.h"
#include "photo-engine/export/ExportOutcome.h"
#include "photo-engine/export/ExportPlan.h"
#include "photo-engine/reading/ScanProgress.h"
#include "photo-engine/scan/LibraryComparison.h"
#include "photo-engine/scan/LibraryScanResult.h"

namespace snapwarden {

// The one model of the main window: every piece of screen state, every user
// action, and the tokens and generations that drop answers arriving too late.
// Lives on the GUI thread and knows no widget; long requests run on worker
// threads (runOnWorker) and come back as queued calls that check the
// request's token (by identity) or generation before they change anything.
class AppModel : public QObject {
    Q_OBJECT

public:
    enum class Screen { onboarding, sources, scanning, results };
    enum class ResultTab { overview, albums, notSaved, compare };

    // What the model uses besides the environment. Empty members get the
    // live ones (the engine, no picker, no announcer, no inhibitor).
    struct Services {
        std::shared_ptr<EngineGateway> engine;
        std::shared_ptr<LibraryPicker> picker;
        std::shared_ptr<Announcer> announcer;
        std::shared_ptr<ActivityInhibitor> inhibitor;
        std::shared_ptr<AppDefaults> defaults;
        std::shared_ptr<ExportGateway> exporter;
        AppTimings timings;
    };

    // Reads the settings and, when the onboarding is done, probes access and
    // starts the first search.
    explicit AppModel(AppEnvironment environment, Services services = {}, QObject* parent = nullptr);
    ~AppModel() override;

    // The state, read by the views.
    const AppEnvironment& environment() const { return environment_; }
    Screen screen() const { return screen_; }
    bool hasFullDiskAccess() const { return hasFullDiskAccess_; }
    const FindResult& found() const { return found_; }
    bool isFinding() const { return isFinding_; }
    const std::shared_ptr<CancelToken>& findToken() const { return findToken_; }
    const std::string& scanTitle() const { return scanTitle_; }
    const std::optional<ScanProgress>& scanProgress() const { return scanProgress_; }
    const std::optional<std::string>& scanError() const { return scanError_; }
    const std::optional<LibraryScanResult>& scan() const { return scan_; }
    // Changes whenever `scan` is set or cleared, so views rebuild their tabs only then.
    int scanGeneration() const { return scanGeneration_; }
    const std::optional<FoundLibrary>& scannedLibrary() const { return scannedLibrary_; }
    bool isStoppingScan() const { return isStoppingScan_; }
    bool stopIsSlow() const { return stopIsSlow_; }
    const std::shared_ptr<CancelToken>& scanToken() const { return scanToken_; }
    ResultTab tab() const { return tab_; }
    const std::optional<LibraryComparison>& comparison() const { return comparison_; }
    const std::optional<FoundLibrary>& comparedWith() const { return comparedWith_; }
    bool isComparing() const { return isComparing_; }
    const std::optional<std::string>& compareError() const { return compareError_; }
    const std::shared_ptr<CancelToken>& compareToken() const { return compareToken_; }
    bool showExport() const { return showExport_; }
    const ExportOptions& exportOptions() const { return exportOptions_; }
    const std::optional<ExportPlan>& exportPlan() const { return exportPlan_; }
    const std::optional<ExportOutcome>& exportOutcome() const { return exportOutcome_; }
    bool isExporting() const { return isExporting_; }
    const std::optional<std::filesystem::path>& exportDestination() const { return exportDestination_; }
    bool isPlanning() const { return isPlanning_; }
    int planGeneration() const { return planGeneration_; }
    int destinationGeneration() const { return destinationGeneration_; }
    const std::optional<DiskLook::Destination>& destinationFacts() const { return destinationFacts_; }
    bool destinationDidNotAnswer() const { return destinationDidNotAnswer_; }
    const std::optional<std::string>& unfinishedNote() const { return unfinishedNote_; }
    bool resumesUnfinished() const { return resumesUnfinished_; }
    const std::optional<std::filesystem::path>& adoptedChoicesFrom() const { return adoptedChoicesFrom_; }
    const std::shared_ptr<CancelToken>& exportToken() const { return exportToken_; }
    bool isStoppingExport() const { return isStoppingExport_; }
    const ExportProgress& exportProgress() const { return exportProgress_; }
    bool outcomeFolderIsThere() const { return outcomeFolderIsThere_; }
    bool hasQuitAfterExport() const { return static_cast<bool>(quitAfterExport_); }
    bool hasActivity() const { return activity_ != nullptr; }
    int activityUsers() const { return activityUsers_; }
    QString activityReason() const;
    const AppTimings& timings() const { return services_.timings; }
    AppDefaults& defaults() const { return *services_.defaults; }

    // The initial export choices (absent or undecodable stored choices).
    static ExportOptions defaultExportOptions();

    // Start-up and system notices.
    void finishOnboarding();
    void refreshFullDiskAccess();  // the application became active
    // Probes access again and stores the answer (observers are told only of
    // a change); starts no search. The onboarding's live status and Check Again.
    void checkFullDiskAccess();
    void volumesChanged();         // the list of mounted volumes changed

    // Finding and choosing libraries.
    void lookForLibraries(const std::vector<std::filesystem::path>& adding = {}, bool keepError = false);
    void chooseLibrary();
    void clearResults();
    void stopCompare();

    // Scanning.
    void startScan(FoundLibrary library);  // by value: callers pass entries of found()
    void stopScan();

    // Comparing.
    void compare(FoundLibrary library);
    void compareWithChosenFolder();
    // The compare tab's Stop button: cancels the running comparison's token
    // and leaves it in place, so the cancelled answer is still applied.
    void cancelCompare();

    // Export planning and destination.
    void exportSheetAppeared();
    void replan();
    void chooseDestination();
    void destinationChanged();
    // The sheet's check boxes write the choices through here.
    void setExportOptions(const ExportOptions& options);
    // Bytes the plan needs on the destination's volume (with its block size).
    std::optional<std::int64_t> neededBytes() const;
    bool isShortOfSpace() const;

    // The export run.
    void beginExport();
    void stopExport();
    void clearExportOutcome();
    // Set by the quit sequence while an export runs: called once, after the run ended.
    void setQuitAfterExport(std::function<void()> action);

    // The results screen.
    void setTab(ResultTab tab);
    void backToLibraries();  // the results screen's back button
    void setShowExport(bool show);

    // The counted activity that keeps the computer awake.
    void beginActivity(const QString& reason);
    void endActivity();

    void announce(const QString& text);

signals:
    // Any field changed; views re-read what they show.
    void changed();
    // Only the scan progress changed (frequent; cheap to handle).
    void scanProgressChanged();
    // Something was announced (after the announcer was told).
    void announced(const QString& text);

private:
    struct ScanAnswer;
    void exportFinished(ExportOutcome outcome);
    void applyOutcome(ExportOutcome outcome, bool folderIsThere);
    struct CompareAnswer;

    void setScreen(Screen screen);
    void notify() { emit changed(); }

    AppEnvironment environment_;
    Services services_;

    Screen screen_ = Screen::onboarding;
    bool hasFullDiskAccess_ = false;
    FindResult found_;
    bool isFinding_ = false;
    std::shared_ptr<CancelToken> findToken_;
    std::string scanTitle_;
    std::optional<ScanProgress> scanProgress_;
    std::optional<std::string> scanError_;
    std::optional<LibraryScanResult> scan_;
    int scanGeneration_ = 0;
    std::optional<FoundLibrary> scannedLibrary_;
    bool isStoppingScan_ = false;
    bool stopIsSlow_ = false;
    std::shared_ptr<CancelToken> scanToken_;
    ResultTab tab_ = ResultTab::overview;
    std::optional<LibraryComparison> comparison_;
    std::optional<FoundLibrary> comparedWith_;
    bool isComparing_ = false;
    std::optional<std::string> compareError_;
    std::shared_ptr<CancelToken> compareToken_;
    bool showExport_ = false;
    ExportOptions exportOptions_;
    std::optional<ExportPlan> exportPlan_;
    std::optional<ExportOutcome> exportOutcome_;
    bool isExporting_ = false;
    std::optional<std::filesystem::path> exportDestination_;
    bool isPlanning_ = false;
    int planGeneration_ = 0;
    int destinationGeneration_ = 0;
    std::optional<DiskLook::Destination> destinationFacts_;
    bool destinationDidNotAnswer_ = false;
    std::optional<std::string> unfinishedNote_;
    bool resumesUnfinished_ = false;
    std::optional<std::filesystem::path> adoptedChoicesFrom_;
    std::shared_ptr<CancelToken> exportToken_;
    bool isStoppingExport_ = false;
    ExportProgress exportProgress_;
    bool outcomeFolderIsThere_ = false;
    std::function<void()> quitAfterExport_;
    std::shared_ptr<QString> activity_;  // the held activity, with the reason it began with
    std::shared_ptr<void> inhibitorHandle_;
    int activityUsers_ = 0;
};

// The process-wide weak reference to the one model; empty until the
// application has made it, and again once it is gone.
AppModel* currentModel();
void setCurrentModel(AppModel* model);

// The reasons given for keeping the computer awake.
namespace ActivityReason {
inline const QString scanning = QStringLiteral("Snapwarden is scanning a library");
inline const QString comparing = QStringLiteral("Snapwarden is comparing libraries");
inline const QString saving = QStringLiteral("Snapwarden is saving files");
}  // namespace ActivityReason

QString toQString(const std::string& text);
std::string toStdString(const QString& text);

}  // namespace snapwarden
