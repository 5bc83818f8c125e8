/*
 * Supplies event-loop waits and scripted fakes for the app model's tests. Each FakeEngine request
 * builds a Call, records it under the engine's lock and blocks its worker thread in
 * runUntilFinished. That loop runs the steps the test pushes from the main thread until one
 * returns true. The stored answer variant then decides the return value or the exception. Tests
 * find calls with waitForCall, which pumps the Qt event loop so queued results reach the model.
 * Harness wires these fakes and a settings file of its own into an AppModel, and it unblocks open
 * calls before dropping the model.
 */
#include "AppTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>

#include "support/TempDir.h"

namespace apptest {

namespace fs = std::filesystem;
using namespace snapwarden;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        // After the limit the condition is checked once more, so one that became true during the
        // last slice still counts. For example, with a 10 s limit and the condition turning true
        // at 10.001 s, the wait returns true.
        if (timer.elapsed() > limit.count()) return condition();
        // Handles pending events for up to 5 ms, so signals queued by worker threads get
        // delivered. The 1 ms sleep keeps the loop from spinning hot when nothing is queued.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

void spin(std::chrono::milliseconds time) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < time.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

// ---- Calls

void FakeEngine::Call::push(Step step) {
    std::lock_guard guard(lock);
    steps.push_back(std::move(step));
    changed.notify_all();
}

void FakeEngine::Call::runUntilFinished() {
    for (;;) {
        Step step;
        {
            std::unique_lock guard(lock);
            // Blocks the worker until the test pushes a step. The lock is let go before the step
            // runs, so callbacks it calls cannot deadlock with further pushes.
            changed.wait(guard, [this] { return !steps.empty(); });
            step = std::move(steps.front());
            steps.pop_front();
        }
        // Steps that only report (stream, report) return false and keep the call open. Steps from
        // finish, fail and failOther return true and end it.
        if (step()) break;
    }
    std::lock_guard guard(lock);
    // Set only after the ending step has run, so answered() turns true once answer holds its final
    // value.
    done = true;
}

bool FakeEngine::Call::answered() const {
    std::lock_guard guard(lock);
    return done;
}

void FakeEngine::Call::stream(const FoundLibrary& library) {
    // Captures the library by value because the step runs later on the worker thread.
    push([this, library] {
        if (onFound) onFound(library);
        return false;
    });
}

void FakeEngine::Call::report(const ScanProgress& report) {
    push([this, report] {
        if (progress) progress(report);
        return false;
    });
}

void FakeEngine::Call::finish(FindResult result) {
    push([this, result] {
        answer = result;
        return true;
    });
}

void FakeEngine::Call::finish(LibraryScanResult result) {
    push([this, result] {
        answer = result;
        return true;
    });
}

void FakeEngine::Call::fail(const ReadError& error) {
    push([this, error] {
        answer = error;
        return true;
    });
}

void FakeEngine::Call::failOther(const std::string& what) {
    push([this, what] {
        answer = what;
        return true;
    });
}

void FakeEngine::Call::finish(std::optional<FoundLibrary> inspected) {
    push([this, inspected] {
        answer = inspected;
        return true;
    });
}

// ---- Engine

std::shared_ptr<FakeEngine::Call> FakeEngine::record(std::shared_ptr<Call> call) {
    std::lock_guard guard(lock_);
    calls_.push_back(call);
    return call;
}

FindResult FakeEngine::find(const FinderOptions& options, const std::shared_ptr<CancelToken>& cancel,
                            const LibraryFinder::OnFound& onFound) {
    auto call = std::make_shared<Call>();
    call->kind = Call::Kind::find;
    call->options = options;
    call->token = cancel;
    call->onFound = onFound;
    record(call)->runUntilFinished();
    // Any answer other than a FindResult, such as a call ended by releaseAll, gives an empty
    // result.
    if (auto* result = std::get_if<FindResult>(&call->answer)) return *result;
    return {};
}

LibraryScanResult FakeEngine::scan(const fs::path& library, const std::shared_ptr<CancelToken>& cancel,
                                   const LibraryScanner::Progress& progress, double stallTimeout) {
    auto call = std::make_shared<Call>();
    call->kind = Call::Kind::scan;
    call->path = library;
    call->token = cancel;
    call->progress = progress;
    call->stallLimit = stallTimeout;
    record(call)->runUntilFinished();
    // Maps the answer to the engine's contract. A ReadError is rethrown as is, and a string
    // becomes a runtime_error.
    if (auto* error = std::get_if<ReadError>(&call->answer)) throw *error;
    if (auto* other = std::get_if<std::string>(&call->answer)) throw std::runtime_error(*other);
    if (auto* result = std::get_if<LibraryScanResult>(&call->answer)) return *result;
    // Reached when the answer holds none of the expected alternatives, for example the empty
    // state.
    throw ReadError::cancelled();
}

LibraryComparison FakeEngine::compare(const LibraryScanResult&, const LibraryScanResult&) {
    auto call = std::make_shared<Call>();
    call->kind = Call::Kind::compare;
    // Compare never blocks. It is marked done at once, so releaseAll skips it, and it returns the
    // preset comparisonAnswer.
    call->done = true;
    record(call);
    return comparisonAnswer;
}

std::optional<FoundLibrary> FakeEngine::inspect(const fs::path& folder) {
    auto call = std::make_shared<Call>();
    call->kind = Call::Kind::inspect;
    call->path = folder;
    record(call)->runUntilFinished();
    // An answer of any other type gives nullopt, the same as a folder with no library.
    if (auto* result = std::get_if<std::optional<FoundLibrary>>(&call->answer)) return *result;
    return std::nullopt;
}

std::vector<std::shared_ptr<FakeEngine::Call>> FakeEngine::calls(std::optional<Call::Kind> kind) const {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<Call>> out;
    for (const auto& call : calls_)
        if (!kind || call->kind == *kind) out.push_back(call);
    return out;
}

std::shared_ptr<FakeEngine::Call> FakeEngine::waitForCall(Call::Kind kind, std::size_t count) {
    std::shared_ptr<Call> last;
    // Counts start at 1: a count of 2 waits for the second call of that kind and returns it. If
    // the wait times out, the result stays null.
    waitUntil([&] {
        auto list = calls(kind);
        if (list.size() < count) return false;
        last = list[count - 1];
        return true;
    });
    return last;
}

void FakeEngine::releaseAll() {
    for (const auto& call : calls()) {
        if (call->answered()) continue;
        // The ending step queues behind any steps already pushed and runs only if none of them
        // ends the call first. A scan ends with a cancellation error, so scan() throws as a
        // cancelled read would. Other kinds end with their answer unchanged.
        call->push([call] {
            if (call->kind == Call::Kind::scan) call->answer = ReadError::cancelled();
            return true;
        });
    }
}

FoundLibrary library(const std::string& path, FoundLibrary::Origin origin) {
    FoundLibrary found;
    found.url = path;
    // The name is the last path part without its extension: /v/Holiday.photoslibrary gives
    // Holiday.
    found.name = fs::path(path).stem().string();
    found.origin = origin;
    return found;
}

// ---- Harness

Harness::Harness() {
    // A counter gives each harness in the process its own file: settings-1.ini, settings-2.ini and
    // so on. The file is removed first, so no setting from an earlier run survives.
    static int counter = 0;
    const QString file = QDir(QString::fromLocal8Bit(qgetenv("TMPDIR"))).filePath(
        QStringLiteral("settings-%1.ini").arg(++counter));
    QFile::remove(file);
    defaults = AppDefaults::inFile(file);
    // Short timings keep tests of the slow and give-up paths well under a second.
    timings.stopSlowAfter = std::chrono::milliseconds(60);
    timings.giveUpAfter = std::chrono::milliseconds(120);
    timings.accessProbeInterval = std::chrono::milliseconds(30);
}

Harness::~Harness() {
    // Releases blocked workers before the model is destroyed, so no worker waits on a call nobody
    // will answer.
    engine->releaseAll();
    exporter->releaseAll();
    model.reset();
    // Let the released workers post their answers into a loop with no model.
    spin(std::chrono::milliseconds(20));
}

AppEnvironment Harness::environment() {
    AppEnvironment env;
    // The lambdas hold their own copy of the shared pointer, so the probe lives as long as they
    // do. The atomics keep the counts consistent across threads.
    auto state = probe;
    env.finder = [state] {
        ++state->finderCalls;
        FinderOptions options;
        // A fixed fake root, which tests can see in the recorded find call's options.
        options.volumeRoots = {"/fake/volume"};
        return options;
    };
    env.fullDiskAccess = [state] {
        ++state->accessProbes;
        return state->access.load();
    };
    return env;
}

AppModel::Services Harness::services() {
    AppModel::Services s;
    s.engine = engine;
    s.picker = picker;
    s.announcer = announcer;
    s.inhibitor = inhibitor;
    s.defaults = defaults;
    s.exporter = exporter;
    s.timings = timings;
    return s;
}

AppModel& Harness::start() {
    model = std::make_unique<AppModel>(environment(), services());
    return *model;
}

}  // namespace apptest
