/*
 * Implements the main-window model: settings and access are read at construction, then user
 * actions start library searches, scans and comparisons on worker threads. Each request gets a
 * fresh CancelToken stored in a member, and its answer, posted back to the GUI thread, is applied
 * only while that member still holds the same token, so replaced or abandoned requests are
 * dropped. Scans and comparisons hold a counted activity that keeps the computer awake. State
 * changes end with notify() so views re-read.
 */
#include "app/model/AppModel.h"

#include <QTimer>

#include <exception>
#include <utility>
#include <variant>

#include "app/model/WorkerRun.h"
#include "photo-engine/reading/ReadError.h"

namespace snapwarden {

namespace fs = std::filesystem;

namespace {
// A guarded pointer that becomes null by itself when the model is destroyed, so currentModel()
// never returns a dangling address.
QPointer<AppModel> processModel;

// Compares the raw native strings, so "/a/b" and "/a/b/" count as different libraries.
bool samePath(const fs::path& a, const fs::path& b) { return a.native() == b.native(); }
}  // namespace

AppModel* currentModel() { return processModel.data(); }
void setCurrentModel(AppModel* model) { processModel = model; }

QString toQString(const std::string& text) { return QString::fromStdString(text); }
std::string toStdString(const QString& text) { return text.toStdString(); }

// A scan's end: its result, a read error, or another failure's sentence.
struct AppModel::ScanAnswer {
    // Holds exactly one alternative: the result, a ReadError kept typed so cancellation can be
    // told apart, or the message of any other failure.
    std::variant<LibraryScanResult, ReadError, std::string> value;
};
struct AppModel::CompareAnswer {
    std::variant<LibraryComparison, ReadError, std::string> value;
};

ExportOptions AppModel::defaultExportOptions() {
    ExportOptions options;
    options.includeHidden = true;
    options.includeTrashed = false;
    options.includeSmallerCopies = true;
    options.includeUnfiled = true;
    options.includeRecoveredFiles = true;
    options.peopleAsKeywords = true;
    // startScan forces this back to false for every new scan, whatever was stored.
    options.includeOutsideFiles = false;
    options.albumPKs.reset();
    return options;
}

AppModel::AppModel(AppEnvironment environment, Services services, QObject* parent)
    : QObject(parent), environment_(std::move(environment)), services_(std::move(services)) {
    // Null services are replaced by live ones, while picker, announcer and inhibitor stay null and
    // each use of them checks first.
    if (!services_.engine) services_.engine = EngineGateway::live();
    if (!services_.defaults) services_.defaults = AppDefaults::standard();
    if (!services_.exporter) services_.exporter = ExportGateway::live();
    exportOptions_ = defaultExportOptions();

    // Without finished onboarding, no probe or search runs until finishOnboarding().
    screen_ = services_.defaults->boolValue(DefaultsKey::onboardingDone) ? Screen::sources : Screen::onboarding;

    const QByteArray stored = services_.defaults->bytes(DefaultsKey::exportOptions);
    if (!stored.isEmpty()) {
        try {
            // On success the stored choices replace the defaults wholesale; a throw leaves the
            // defaults set above.
            exportOptions_ = ExportOptions::decode(std::string_view(stored.constData(), stored.size()));
        } catch (const std::exception&) {
            // Undecodable choices are ignored and left as they are stored;
            // the next export overwrites them.
        }
    }

    if (screen_ == Screen::sources) {
        hasFullDiskAccess_ = environment_.fullDiskAccess();
        lookForLibraries({}, false);
    }
}

AppModel::~AppModel() {
    // Cleared only when it points here, so another model registered meanwhile keeps its place.
    if (processModel == this) processModel = nullptr;
    // Cancelling lets workers stop early; their queued answers then find the QPointer empty and
    // return.
    if (findToken_) findToken_->cancel();
    if (scanToken_) scanToken_->cancel();
    if (compareToken_) compareToken_->cancel();
    // A running export is left to finish on its own thread: stopping it here
    // would mark a folder unfinished that the user did not ask to stop.
    if (activity_ && services_.inhibitor) services_.inhibitor->end(std::move(inhibitorHandle_));
}

void AppModel::setScreen(Screen screen) { screen_ = screen; }

void AppModel::finishOnboarding() {
    services_.defaults->set(DefaultsKey::onboardingDone, true);
    setScreen(Screen::sources);
    hasFullDiskAccess_ = environment_.fullDiskAccess();
    lookForLibraries({}, false);
    notify();
}

void AppModel::refreshFullDiskAccess() {
    const bool before = hasFullDiskAccess_;
    hasFullDiskAccess_ = environment_.fullDiskAccess();
    if (hasFullDiskAccess_ != before) notify();
    // A new search starts only when access turns from false to true while the sources screen
    // shows; access that was already given needs none.
    if (before) return;
    if (hasFullDiskAccess_ && screen_ == Screen::sources) lookForLibraries({}, false);
}

void AppModel::checkFullDiskAccess() {
    const bool now = environment_.fullDiskAccess();
    if (now == hasFullDiskAccess_) return;
    hasFullDiskAccess_ = now;
    notify();
}

void AppModel::volumesChanged() {
    // Only the sources screen searches again; other screens keep their state.
    if (screen_ == Screen::sources) lookForLibraries({}, false);
}

// ---- Finding and choosing libraries

void AppModel::lookForLibraries(const std::vector<fs::path>& adding, bool keepError) {
    // The old search is cancelled and its token replaced, so its late per-library and final
    // answers fail the token check and are dropped.
    if (findToken_) findToken_->cancel();
    auto token = std::make_shared<CancelToken>();
    findToken_ = token;
    isFinding_ = true;
    hasFullDiskAccess_ = environment_.fullDiskAccess();
    // keepError is true when a failed scan returns here, so its message survives the new search.
    if (!keepError) scanError_.reset();

    // Earlier picks, reachable or not, and the new ones are handed to the finder on every search,
    // since found_ is replaced wholesale when the search ends.
    std::vector<fs::path> picked;
    for (const auto& library : found_.libraries)
        if (library.origin.kind == FoundLibrary::Origin::Kind::picked) picked.push_back(library.url);
    for (const auto& url : found_.unreachablePicks) picked.push_back(url);
    for (const auto& url : adding) picked.push_back(url);
    notify();

    QPointer<AppModel> weak(this);
    auto engine = services_.engine;
    // Copies are captured so the worker reads no member of the model across threads.
    auto finder = environment_.finder;

    // Each library found reaches the list as soon as the finder has it.
    LibraryFinder::OnFound onFound = [weak, token](const FoundLibrary& library) {
        postToMainThread([weak, token, library] {
            AppModel* model = weak.data();
            // Streamed entries are ignored once a newer search owns findToken_ or the final result
            // has already cleared isFinding_; an entry whose exact path is already listed is
            // skipped.
            if (!model || model->findToken_ != token || !model->isFinding_) return;
            for (const auto& known : model->found_.libraries)
                if (samePath(known.url, library.url)) return;
            model->found_.libraries.push_back(library);
            model->notify();
        });
    };

    runOnWorker<FindResult>(
        [engine, finder, picked = std::move(picked), token, onFound] {
            // An empty finder function falls back to default FinderOptions.
            FinderOptions options = finder ? finder() : FinderOptions();
            options.picked = picked;
            return engine->find(options, token, onFound);
        },
        [weak, token](FindResult result) {
            AppModel* model = weak.data();
            if (!model || model->findToken_ != token) return;
            // The final result replaces everything streamed so far, along with any entries pushed
            // into the list meanwhile.
            model->found_ = std::move(result);
            model->isFinding_ = false;
            model->notify();
        });
}

void AppModel::chooseLibrary() {
    if (!services_.picker) return;
    const auto chosen = services_.picker->chooseLibrary();
    if (!chosen) return;
    // Picking from the results screen drops the current results and returns to the sources list
    // before searching.
    if (screen_ == Screen::results) {
        clearResults();
        setScreen(Screen::sources);
    }
    lookForLibraries({*chosen}, false);
}

void AppModel::clearResults() {
    // The generation moves only when a result existed, so views do not rebuild their tabs for a
    // clear that changed nothing.
    if (scan_) ++scanGeneration_;
    scan_.reset();
    exportPlan_.reset();
    stopCompare();
    notify();
}

void AppModel::stopCompare() {
    // Unlike cancelCompare, the token is also forgotten, so the running comparison's answer fails
    // the token check and is dropped.
    if (compareToken_) compareToken_->cancel();
    compareToken_.reset();
    isComparing_ = false;
    compareError_.reset();
    comparedWith_.reset();
    comparison_.reset();
    notify();
}

// ---- Scanning

void AppModel::startScan(FoundLibrary library) {
    if (scanToken_) scanToken_->cancel();
    // A scan supersedes any running search; dropping its token stops streamed finds from landing
    // in the list.
    if (findToken_) {
        findToken_->cancel();
        findToken_.reset();
    }
    isFinding_ = false;
    auto token = std::make_shared<CancelToken>();
    scanToken_ = token;
    scanError_.reset();
    exportOptions_.includeOutsideFiles = false;
    // The first stage at zero is shown until the worker's first report arrives.
    scanProgress_ = ScanProgress{ScanStage::copyingDatabase, 0, 0, false};
    scanTitle_ = library.name;
    scannedLibrary_ = library;
    isStoppingScan_ = false;
    stopIsSlow_ = false;
    // Also stops any comparison and bumps the generation if an old result was shown.
    clearResults();
    exportOutcome_.reset();
    tab_ = ResultTab::overview;
    setScreen(Screen::scanning);
    beginActivity(ActivityReason::scanning);
    notify();
    emit scanProgressChanged();

    QPointer<AppModel> weak(this);
    auto engine = services_.engine;
    const double stallLimit = services_.timings.stallLimit;
    const fs::path url = library.url;
    const std::string name = library.name;

    // Reports are posted to the GUI thread and emit only scanProgressChanged, not changed.
    LibraryScanner::Progress progress = [weak, token](const ScanProgress& report) {
        postToMainThread([weak, token, report] {
            AppModel* model = weak.data();
            if (!model || model->scanToken_ != token) return;
            model->scanProgress_ = report;
            emit model->scanProgressChanged();
        });
    };

    runOnWorker<ScanAnswer>(
        [engine, url, token, progress, stallLimit]() -> ScanAnswer {
            try {
                // Every exception is turned into a value here so none escapes the worker thread.
                return {engine->scan(url, token, progress, stallLimit)};
            } catch (const ReadError& error) {
                return {error};
            } catch (const std::exception& error) {
                return {std::string(error.what())};
            } catch (...) {
                return {std::string("The scan failed for an unknown reason.")};
            }
        },
        [weak, token, name](ScanAnswer answer) {
            AppModel* model = weak.data();
            if (!model) return;
            // Runs before the token check: each scan began one activity, so a superseded or
            // abandoned scan must still release it to keep the count balanced.
            model->endActivity();
            if (model->scanToken_ != token) return;
            model->isStoppingScan_ = false;
            if (auto* result = std::get_if<LibraryScanResult>(&answer.value)) {
                model->scan_ = std::move(*result);
                ++model->scanGeneration_;
                model->setScreen(Screen::results);
                model->notify();
                model->announce(QStringLiteral("Scan finished."));
                return;
            }
            // A cancelled scan goes back to the sources list with no error, while any other
            // failure is prefixed with the library's name, e.g. "Holiday: " followed by the
            // description.
            if (auto* error = std::get_if<ReadError>(&answer.value); error && *error == ReadError::cancelled()) {
                model->scanError_.reset();
            } else if (error) {
                model->scanError_ = name + ": " + error->errorDescription();
            } else {
                model->scanError_ = name + ": " + std::get<std::string>(answer.value);
            }
            model->setScreen(Screen::sources);
            model->lookForLibraries({}, true);
        });
}

void AppModel::stopScan() {
    // Ignored with no scan running or a stop already pending, so repeated clicks start no extra
    // timers.
    if (!scanToken_ || isStoppingScan_) return;
    auto token = scanToken_;
    token->cancel();
    isStoppingScan_ = true;
    notify();

    QPointer<AppModel> weak(this);
    const auto giveUpAfter = services_.timings.giveUpAfter;
    // Two stages: after stopSlowAfter the view is told the stop is slow, and after a further
    // giveUpAfter the model abandons the scan itself.
    QTimer::singleShot(services_.timings.stopSlowAfter, this, [weak, token, giveUpAfter] {
        AppModel* model = weak.data();
        if (!model || model->scanToken_ != token || !model->isStoppingScan_) return;
        model->stopIsSlow_ = true;
        model->notify();
        QTimer::singleShot(giveUpAfter, model, [weak, token] {
            AppModel* model = weak.data();
            if (!model || model->scanToken_ != token || !model->isStoppingScan_) return;
            // Given up: the worker winds down on its own; its answer finds
            // no token and is dropped.
            model->scanToken_.reset();
            model->isStoppingScan_ = false;
            model->setScreen(Screen::sources);
            model->lookForLibraries({}, false);
        });
    });
}

// ---- Comparing

void AppModel::compare(FoundLibrary library) {
    // Needs a finished scan to compare against.
    if (!scan_) return;
    stopCompare();
    auto token = std::make_shared<CancelToken>();
    compareToken_ = token;
    isComparing_ = true;
    comparedWith_ = library;
    beginActivity(ActivityReason::comparing);
    notify();

    QPointer<AppModel> weak(this);
    auto engine = services_.engine;
    // A copy of the current result, shared read-only with the worker, so clearing or replacing
    // scan_ meanwhile leaves the comparison untouched.
    auto source = std::make_shared<const LibraryScanResult>(*scan_);
    const double stallLimit = services_.timings.stallLimit;
    const fs::path url = library.url;

    runOnWorker<CompareAnswer>(
        [engine, source, url, token, stallLimit]() -> CompareAnswer {
            try {
                // The other library is scanned without progress reports, then compared on the same
                // worker.
                LibraryScanResult other = engine->scan(url, token, nullptr, stallLimit);
                return {engine->compare(*source, other)};
            } catch (const ReadError& error) {
                return {error};
            } catch (const std::exception& error) {
                return {std::string(error.what())};
            } catch (...) {
                return {std::string("The comparison failed for an unknown reason.")};
            }
        },
        [weak, token](CompareAnswer answer) {
            AppModel* model = weak.data();
            if (!model) return;
            model->endActivity();
            // The token stays in place after cancelCompare, so a cancelled run still clears
            // isComparing_ here, whereas after stopCompare's reset this check fails.
            if (!model->compareToken_ || model->compareToken_ != token) return;
            bool finished = false;
            if (auto* comparison = std::get_if<LibraryComparison>(&answer.value)) {
                model->comparison_ = std::move(*comparison);
                finished = true;
            } else if (auto* error = std::get_if<ReadError>(&answer.value)) {
                if (*error == ReadError::cancelled())
                    model->compareError_.reset();
                else
                    model->compareError_ = error->errorDescription();
            } else {
                model->compareError_ = std::get<std::string>(answer.value);
            }
            model->isComparing_ = false;
            model->notify();
            // Only a successful comparison is announced.
            if (finished) model->announce(QStringLiteral("Comparison finished."));
        });
}

void AppModel::cancelCompare() {
    if (compareToken_) compareToken_->cancel();
}

void AppModel::compareWithChosenFolder() {
    if (!services_.picker) return;
    const auto chosen = services_.picker->chooseLibrary();
    if (!chosen) return;
    compareError_.reset();
    notify();

    QPointer<AppModel> weak(this);
    auto engine = services_.engine;
    const fs::path url = *chosen;
    runOnWorker<std::optional<FoundLibrary>>(
        [engine, url] { return engine->inspect(url); },
        [weak, url](std::optional<FoundLibrary> library) {
            AppModel* model = weak.data();
            if (!model) return;
            if (!library) {
                fs::path folder = url;
                // A path ending in a separator has an empty filename, so its parent is used:
                // "/x/Lib/" gives the name "Lib".
                if (!folder.has_filename()) folder = folder.parent_path();
                model->compareError_ = "\"" + folder.filename().string() +
                                       "\" is not a Photos library: it has no database and no originals folder.";
            } else if (library->accessProblem) {
                model->compareError_ = *library->accessProblem;
            } else if (library->format == LibraryFormat::legacy) {
                model->compareError_ = ReadError::legacyLibrary().errorDescription();
            } else {
                bool known = false;
                // The folder joins the found list unless its exact path is already there;
                // compare() then notifies by itself.
                for (const auto& entry : model->found_.libraries)
                    if (samePath(entry.url, library->url)) known = true;
                if (!known) model->found_.libraries.push_back(*library);
                model->compare(*library);
                return;
            }
            // Reached only on the error paths.
            model->notify();
        });
}

// ---- Results screen

void AppModel::setTab(ResultTab tab) {
    if (tab_ == tab) return;
    tab_ = tab;
    notify();
}

void AppModel::backToLibraries() {
    clearResults();
    setScreen(Screen::sources);
    lookForLibraries({}, false);
}

void AppModel::setShowExport(bool show) {
    if (showExport_ == show) return;
    showExport_ = show;
    notify();
}

// ---- Activity and announcements

void AppModel::beginActivity(const QString& reason) {
    // Counted, so overlapping scans and comparisons share one inhibitor, released only when the
    // last user ends.
    ++activityUsers_;
    if (!activity_) {
        // The first holder's reason stays for as long as the activity is held.
        activity_ = std::make_shared<QString>(reason);
        if (services_.inhibitor) inhibitorHandle_ = services_.inhibitor->begin(reason);
    }
}

void AppModel::endActivity() {
    // Clamped at zero, so an extra end leaves the count at zero.
    activityUsers_ = activityUsers_ > 0 ? activityUsers_ - 1 : 0;
    if (activityUsers_ == 0 && activity_) {
        activity_.reset();
        if (services_.inhibitor) services_.inhibitor->end(std::move(inhibitorHandle_));
        // Cleared explicitly, since what end() leaves in the moved-from handle depends on how it
        // takes it.
        inhibitorHandle_.reset();
    }
}

// Empty when no activity is held.
QString AppModel::activityReason() const { return activity_ ? *activity_ : QString(); }

void AppModel::announce(const QString& text) {
    // The optional service is told first, then the signal goes out.
    if (services_.announcer) services_.announcer->announce(text);
    emit announced(text);
}

}  // namespace snapwarden
