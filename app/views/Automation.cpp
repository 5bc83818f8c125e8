/*
 * Lets a script outside the program drive it through a private folder. A 50 ms timer reads new
 * lines from the folder's commands file into a queue. Each command is attempted in order until it
 * succeeds or has waited two minutes, and the result is appended to the log. state.json is
 * rewritten first, so it always reflects the window and model that the commands just left. Each
 * command acts on real widgets by object name, through queued calls. The hold-export command arms
 * a shared Hold object, which the export thread reaches through the HeldExport wrapper returned by
 * wrap().
 */
#include "app/views/Automation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QTimer>

#include "app/views/ExportSheet.h"
#include "app/views/MainWindow.h"
#include "app/views/SourcesView.h"

namespace snapwarden {

namespace {

// A command that still cannot be done this long after its first attempt is logged as failed and
// dropped. For example, a command first tried at 1000 ms and still not possible at 121001 ms has
// waited 120001 ms, which is over the limit.
constexpr qint64 commandLimitMs = 120'000;

// A folder of this user's that no one else can write into: anyone who could
// write the commands could work the program.
bool isPrivateFolder(const QString& folder) {
    // lstat does not follow links, so a symlink to a folder fails S_ISDIR and is refused. The
    // folder must also belong to the current uid and have no group or other write bits.
    struct stat st {};
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A file that does not exist yet passes, so the commands file can be created after the program
// starts. Any other lstat error, a symlink, or a foreign or shared-writable file makes
// readCommands skip this tick.
bool isPrivateFileOrAbsent(const QString& file) {
    struct stat st {};
    if (::lstat(QFile::encodeName(file).constData(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The name written under "outcome" in state.json, and compared by "wait outcome <name>". A value
// outside the listed cases reads "?".
QString kindName(ExportOutcome::State::Kind kind) {
    using K = ExportOutcome::State::Kind;
    switch (kind) {
        case K::someNotRead: return QStringLiteral("someNotRead");
        case K::failed: return QStringLiteral("failed");
        case K::cannotStart: return QStringLiteral("cannotStart");
        case K::notEnoughSpace: return QStringLiteral("notEnoughSpace");
        case K::finished: return QStringLiteral("finished");
        case K::cancelled: return QStringLiteral("cancelled");
        case K::sourceGone: return QStringLiteral("sourceGone");
        case K::sourceFailing: return QStringLiteral("sourceFailing");
        case K::destinationGone: return QStringLiteral("destinationGone");
        case K::destinationFull: return QStringLiteral("destinationFull");
        case K::stalled: return QStringLiteral("stalled");
    }
    return QStringLiteral("?");
}

// A null widget counts as not shown. The widget and its top-level window must both be visible.
bool isShown(QWidget* widget) { return widget && widget->isVisible() && widget->window()->isVisible(); }

}  // namespace

// The pause the hold-export command puts into the next export's first copy.
struct Automation::Hold {
    // armed is set on the GUI thread by hold-export and consumed on the export thread, so armed
    // and ignoring are only touched under lock. held is atomic so stateValue can read it without
    // the lock.
    enum class Mode { none, untilStopped, ignoringStop };
    std::mutex lock;
    std::condition_variable wake;
    Mode armed = Mode::none;
    bool ignoring = false;  // the run held last ignores its stop
    std::atomic<bool> held{false};

    // Taking armed and resetting it under the lock means one hold-export pauses exactly one
    // report, even though HeldExport calls this on every item report. until-stopped passes the
    // token so the wait ends at the stop. ignoring-stop passes none, so it waits the full minute
    // and then makes afterRun wait another.
    void pause(const std::shared_ptr<CancelToken>& cancel) {
        std::unique_lock guard(lock);
        const Mode mode = armed;
        if (mode == Mode::none) return;
        armed = Mode::none;
        ignoring = mode == Mode::ignoringStop;
        held = true;
        wait(guard, mode == Mode::untilStopped ? cancel : nullptr);
        held = false;
    }

    // The engine gives up on a run that does not stop a little while after
    // the stop; a run that ignores its stop keeps its caller waiting too, as
    // a run stuck on a disk that does not answer would.
    void afterRun() {
        // Runs once the inner export has returned. It does anything only for a run held with
        // ignoring-stop, and clears the flag so the next run is not delayed.
        std::unique_lock guard(lock);
        if (!ignoring) return;
        ignoring = false;
        held = true;
        wait(guard, nullptr);
        held = false;
    }

    // A minute at most; until the stop when `cancel` is given.
    void wait(std::unique_lock<std::mutex>& guard, const std::shared_ptr<CancelToken>& cancel) {
        // The deadline is fixed before the loop, so the wait ends after 60 s however often it
        // wakes. wait_for releases the lock for each 20 ms slice, which lets hold-export take it
        // meanwhile; the token is checked between slices.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            if (cancel && cancel->isCancelled()) break;
            wake.wait_for(guard, std::chrono::milliseconds(20));
        }
    }
};

namespace {

// Wraps the real engine. Planning and destination checks pass straight through; only exportTo is
// changed, so that progress reports can be held and the run's return can be delayed.
class HeldExport final : public ExportGateway {
public:
    HeldExport(std::shared_ptr<ExportGateway> inner, std::function<void(const std::shared_ptr<CancelToken>&)> pause,
               std::function<void()> afterRun)
        : inner_(std::move(inner)), pause_(std::move(pause)), afterRun_(std::move(afterRun)) {}

    ExportPlan plan(const LibraryScanResult& scan, const ExportOptions& options) override {
        return inner_->plan(scan, options);
    }
    DestinationLook lookAt(const std::filesystem::path& destination, const std::string& libraryName,
                           const std::string& planID, double limit) override {
        return inner_->lookAt(destination, libraryName, planID, limit);
    }
    bool isReachableFolder(const std::filesystem::path& folder, double limit) override {
        return inner_->isReachableFolder(folder, limit);
    }
    ExportOutcome exportTo(const LibraryScanResult& scan, const ExportOptions& options,
                           const std::filesystem::path& destination, const std::shared_ptr<CancelToken>& cancel,
                           const ExportProgressCallback& progress) override {
        // The callback gets its own copy of the pause function, so it does not capture this.
        auto pause = pause_;
        ExportProgressCallback paused = [pause, cancel, progress](const ExportProgress& report) {
            if (progress) progress(report);
            // The first report naming an item comes as the run starts on it,
            // with the export's folder made and named as unfinished; the run
            // looks at its stop before it goes on.
            if (!report.currentName.empty() && report.itemsDone < report.itemsTotal) pause(cancel);
        };
        ExportOutcome outcome = inner_->exportTo(scan, options, destination, cancel, paused);
        // Called after the inner run returns and before its outcome reaches the caller, so an
        // ignoring-stop hold delays the caller as well.
        afterRun_();
        return outcome;
    }

private:
    std::shared_ptr<ExportGateway> inner_;
    std::function<void(const std::shared_ptr<CancelToken>&)> pause_;
    std::function<void()> afterRun_;
};

}  // namespace

// An unset or empty variable turns automation off silently. A folder that fails the ownership and
// permission check turns it off with a warning.
std::unique_ptr<Automation> Automation::fromEnvironment() {
    const QString folder = qEnvironmentVariable("SNAPWARDEN_AUTOMATION");
    if (folder.isEmpty()) return nullptr;
    if (!isPrivateFolder(folder)) {
        qWarning("SNAPWARDEN_AUTOMATION is not a folder of this user's that only this user can write; ignored");
        return nullptr;
    }
    return std::make_unique<Automation>(folder);
}

// hold_ is shared so that the closures handed out by wrap keep the Hold alive for a running
// export, independently of this object.
Automation::Automation(QString folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), hold_(std::make_shared<Hold>()) {
    // The folder dialogs must be Qt's own, which the commands can answer.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
}

Automation::~Automation() = default;

// Each closure captures its own shared_ptr to the Hold, not this.
std::shared_ptr<ExportGateway> Automation::wrap(std::shared_ptr<ExportGateway> exporter) {
    std::shared_ptr<Hold> hold = hold_;
    return std::make_shared<HeldExport>(
        std::move(exporter), [hold](const std::shared_ptr<CancelToken>& cancel) { hold->pause(cancel); },
        [hold] { hold->afterRun(); });
}

// Calling attach again only updates the window and model; the timer is created and started once.
void Automation::attach(QMainWindow* window, AppModel* model) {
    window_ = window;
    model_ = model;
    if (timer_) return;
    timer_ = new QTimer(this);
    timer_->setInterval(50);
    connect(timer_, &QTimer::timeout, this, &Automation::tick);
    timer_->start();
}

void Automation::tick() {
    // The actions are queued, so no command runs inside another; a modal
    // dialog's own loop still brings the timer here.
    if (busy_) return;
    // now is taken once per tick, so commands finished in the same tick all measure their limit
    // from the same moment. A blocked command stops the loop and is retried on the next tick, so
    // later commands never overtake it.
    busy_ = true;
    readCommands();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QStringList lines;
    while (!queue_.empty()) {
        if (commandStarted_ == 0) commandStarted_ = now;
        const QString command = queue_.front();
        if (attempt(command)) {
            lines << QStringLiteral("done %1 %2").arg(QString::number(++done_), command);
        } else if (now - commandStarted_ > commandLimitMs) {
            lines << QStringLiteral("failed %1 %2: not possible within %3 s")
                         .arg(QString::number(++done_), command, QString::number(commandLimitMs / 1000));
        } else {
            break;
        }
        // The start time is reset, so the next command's two minutes begin at its own first
        // attempt.
        queue_.pop_front();
        commandStarted_ = 0;
    }
    // The state first: whoever reads that a command is done finds the state
    // it left.
    writeState();
    // The log lines are collected during the loop and written only after the state, as the comment
    // above requires.
    for (const QString& line : lines) log(line);
    busy_ = false;
}

// offset_ counts the bytes already consumed, so each tick reads only what was appended. If the
// file is no longer than that offset, nothing is read.
void Automation::readCommands() {
    const QString path = folder_ + QStringLiteral("/commands");
    if (!isPrivateFileOrAbsent(path)) return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() <= offset_) return;
    if (!file.seek(offset_)) return;
    const QByteArray bytes = file.readAll();
    offset_ += bytes.size();
    partial_ += bytes;
    qsizetype end;
    // Only complete lines are taken; an unterminated tail waits in partial_. For example, the
    // bytes "click a\ncli" queue "click a" and keep "cli" until its newline arrives. Lines are
    // trimmed, and blank ones are skipped.
    while ((end = partial_.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(partial_.left(end)).trimmed();
        partial_.remove(0, end + 1);
        if (!line.isEmpty()) queue_.push_back(line);
    }
}

// The verb is everything before the first space, and the argument is the trimmed rest. A false
// return means "not yet", and tick retries it until the limit. This applies to unknown verbs and
// bad arguments too.
bool Automation::attempt(const QString& command) {
    const qsizetype space = command.indexOf(QLatin1Char(' '));
    const QString verb = space < 0 ? command : command.left(space);
    const QString argument = space < 0 ? QString() : command.mid(space + 1).trimmed();

    if (verb == QLatin1String("mark")) return true;
    // For example, "wait screen results" splits into the key "screen" and the value "results". The
    // value is the whole trimmed rest, so it may contain spaces. Without a value, the command is
    // retried until it fails.
    if (verb == QLatin1String("wait")) {
        const qsizetype split = argument.indexOf(QLatin1Char(' '));
        if (split < 0) return false;
        return stateValue(argument.left(split)) == argument.mid(split + 1).trimmed();
    }
    if (verb == QLatin1String("click")) {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            // Searches every top-level window, so buttons inside dialogs can be clicked. The click
            // is queued, so it runs after tick has returned and cleared busy_.
            for (auto* button : top->findChildren<QAbstractButton*>(argument)) {
                if (!isShown(button) || !button->isEnabled()) continue;
                QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
                return true;
            }
        }
        return false;
    }
    if (verb == QLatin1String("trigger")) {
        if (!window_) return false;
        // Only actions that are children of the main window are searched.
        for (QAction* action : window_->findChildren<QAction*>(argument)) {
            if (!action->isEnabled()) continue;
            QMetaObject::invokeMethod(action, &QAction::trigger, Qt::QueuedConnection);
            return true;
        }
        return false;
    }
    if (verb == QLatin1String("scan")) {
        if (!window_) return false;
        // The row is matched by the exact text of its libraryName label. Its Scan button must be
        // shown and enabled.
        for (LibraryRow* row : window_->findChildren<LibraryRow*>()) {
            auto* name = row->findChild<QLabel*>(QStringLiteral("libraryName"));
            if (!name || name->text() != argument || !isShown(row->scanButton()) || !row->scanButton()->isEnabled())
                continue;
            QMetaObject::invokeMethod(row->scanButton(), &QAbstractButton::click, Qt::QueuedConnection);
            return true;
        }
        return false;
    }
    if (verb == QLatin1String("choose-folder")) {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            // Works only because the constructor forced Qt's own dialogs, which are QFileDialog
            // top-level widgets. The first visible one gets the directory and is then accepted
            // through a queued call.
            auto* dialog = qobject_cast<QFileDialog*>(top);
            if (!dialog || !dialog->isVisible()) continue;
            dialog->setDirectory(argument);
            QMetaObject::invokeMethod(dialog, &QDialog::accept, Qt::QueuedConnection);
            return true;
        }
        return false;
    }
    if (verb == QLatin1String("hold-export")) {
        Hold::Mode mode;
        if (argument == QLatin1String("until-stopped")) mode = Hold::Mode::untilStopped;
        else if (argument == QLatin1String("ignoring-stop")) mode = Hold::Mode::ignoringStop;
        else return false;
        // A second hold-export before an export starts replaces the armed mode rather than adding
        // another hold.
        std::lock_guard guard(hold_->lock);
        hold_->armed = mode;
        return true;
    }
    if (verb == QLatin1String("close-window")) {
        if (!window_) return false;
        QMetaObject::invokeMethod(window_.data(), &QWidget::close, Qt::QueuedConnection);
        return true;
    }
    if (verb == QLatin1String("screenshot")) {
        // The name must be non-empty, contain no slash, and not start with a dot, so the picture
        // stays inside the automation folder as <name>.png.
        if (argument.isEmpty() || argument.contains(QLatin1Char('/')) || argument.startsWith(QLatin1Char('.')))
            return false;
        QPixmap picture;
        // The main window's part of the screen, with the sheets and alerts
        // over it as the user sees them.
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            // Uses the window's frame while it is visible, and otherwise the whole primary screen.
            // A failed screen grab falls back to the window's own rendering, which leaves out the
            // other windows.
            const QRect frame = window_ && window_->isVisible() ? window_->frameGeometry() : screen->geometry();
            picture = screen->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
        }
        if (picture.isNull() && window_) picture = window_->grab();
        return !picture.isNull() && picture.save(folder_ + QLatin1Char('/') + argument + QStringLiteral(".png"));
    }
    return false;
}

QString Automation::stateValue(const QString& key) const {
    // The prefix is six characters long. The check is true when a visible top-level has that
    // object name or any descendant with it is shown.
    if (key.startsWith(QLatin1String("shown:"))) {
        const QString name = key.mid(6);
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->objectName() == name && top->isVisible()) return QStringLiteral("true");
            for (QWidget* child : top->findChildren<QWidget*>(name))
                if (isShown(child)) return QStringLiteral("true");
        }
        return QStringLiteral("false");
    }
    // The prefix is eight characters long. Only descendants are searched, and each must be both
    // shown and enabled.
    if (key.startsWith(QLatin1String("enabled:"))) {
        const QString name = key.mid(8);
        for (QWidget* top : QApplication::topLevelWidgets())
            for (QWidget* child : top->findChildren<QWidget*>(name))
                if (isShown(child) && child->isEnabled()) return QStringLiteral("true");
        return QStringLiteral("false");
    }
    const auto bool_ = [](bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); };
    auto* main = qobject_cast<MainWindow*>(window_.data());
    if (key == QLatin1String("visible")) return bool_(window_ && window_->isVisible());
    if (key == QLatin1String("exportHeld")) return bool_(hold_->held);
    if (key == QLatin1String("sheet")) {
        ExportSheet* sheet = main ? main->exportSheet() : nullptr;
        // The sheet's page name, or "none" when there is no sheet or it is hidden.
        return sheet && sheet->isVisible() ? sheet->state() : QStringLiteral("none");
    }
    // Once the model is gone, every model key reads as empty.
    if (!model_) return QString();
    if (key == QLatin1String("screen")) {
        // Indexed by the value of the Screen enum, so this array's order must follow the enum's
        // order.
        static const char* screens[] = {"onboarding", "sources", "scanning", "results"};
        return QString::fromLatin1(screens[static_cast<int>(model_->screen())]);
    }
    if (key == QLatin1String("isFinding")) return bool_(model_->isFinding());
    if (key == QLatin1String("exporting")) return bool_(model_->isExporting());
    if (key == QLatin1String("outcome"))
        return model_->exportOutcome() ? kindName(model_->exportOutcome()->state.kind) : QStringLiteral("none");
    if (key == QLatin1String("outcomeFolder")) {
        const auto& outcome = model_->exportOutcome();
        // Empty when there is no outcome or the outcome has no folder.
        return outcome && outcome->folder ? QString::fromStdString(outcome->folder->string()) : QString();
    }
    return QString();
}

void Automation::writeState() {
    QJsonArray libraries;
    if (model_)
        for (const auto& library : model_->found().libraries) libraries.append(QString::fromStdString(library.name));
    QJsonArray dialogs;
    // Lists every visible top-level with a non-empty object name, except the main window.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top != window_.data() && top->isVisible() && !top->objectName().isEmpty()) dialogs.append(top->objectName());
    QJsonObject state{{QStringLiteral("pid"), static_cast<qint64>(::getpid())},
                      {QStringLiteral("libraries"), libraries},
                      {QStringLiteral("dialogs"), dialogs},
                      {QStringLiteral("commandsDone"), done_}};
    for (const char* key : {"screen", "isFinding", "visible", "sheet", "exporting", "exportHeld", "outcome",
                            "outcomeFolder"})
        state.insert(QString::fromLatin1(key), stateValue(QString::fromLatin1(key)));
    const QByteArray bytes = QJsonDocument(state).toJson();
    // Unchanged state is not rewritten. QSaveFile writes to a temporary file and renames it on
    // commit, so a reader never sees half a file. lastState_ is updated only after a full write,
    // so a failed write is retried on the next tick.
    if (bytes == lastState_) return;
    QSaveFile file(folder_ + QStringLiteral("/state.json"));
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit()) lastState_ = bytes;
}

void Automation::log(const QString& line) {
    QFile file(folder_ + QStringLiteral("/log"));
    // The file is opened for each line. If it cannot be opened, the line is dropped.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    file.write(line.toUtf8() + '\n');
}

}  // namespace snapwarden
