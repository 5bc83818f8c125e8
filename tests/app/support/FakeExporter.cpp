/*
 * Implements the scripted export gateway the same way as the fake engine. plan, lookAt and
 * exportTo each record a Call and block their worker in runUntilAnswered until the test pushes an
 * ending step. They then return what that step stored, or a default. isReachableFolder never
 * blocks; it only counts and asks the test's predicate. planWithID builds small plans for tests.
 */
#include "FakeExporter.h"

#include "AppTestSupport.h"

namespace apptest {

using namespace snapwarden;

void FakeExporter::Call::push(std::function<bool()> step) {
    std::lock_guard guard(lock);
    steps.push_back(std::move(step));
    changed.notify_all();
}

void FakeExporter::Call::runUntilAnswered() {
    for (;;) {
        std::function<bool()> step;
        {
            std::unique_lock guard(lock);
            changed.wait(guard, [this] { return !steps.empty(); });
            step = std::move(steps.front());
            steps.pop_front();
        }
        // Only report steps return false; each answer step ends the call.
        if (step()) break;
    }
    std::lock_guard guard(lock);
    done = true;
}

bool FakeExporter::Call::answered() const {
    std::lock_guard guard(lock);
    return done;
}

void FakeExporter::Call::answer(ExportPlan value) {
    push([this, value] {
        plan = value;
        return true;
    });
}
void FakeExporter::Call::answer(DestinationLook value) {
    push([this, value] {
        look = value;
        return true;
    });
}
void FakeExporter::Call::answer(ExportOutcome value) {
    push([this, value] {
        outcome = value;
        return true;
    });
}
void FakeExporter::Call::report(const ExportProgress& value) {
    push([this, value] {
        if (progress) progress(value);
        return false;
    });
}

std::shared_ptr<FakeExporter::Call> FakeExporter::record(std::shared_ptr<Call> call) {
    std::lock_guard guard(lock_);
    calls_.push_back(call);
    return call;
}

ExportPlan FakeExporter::plan(const LibraryScanResult&, const ExportOptions& options) {
    auto call = std::make_shared<Call>();
    call->kind = Call::Kind::plan;
    call->options = options;
    record(call)->runUntilAnswered();
    // A call ended without a plan, as releaseAll ends it, gives an empty plan.
    return call->plan.value_or(ExportPlan{});
}

FakeExporter::DestinationLook FakeExporter::lookAt(const std::filesystem::path& destination,
                                                   const std::string& libraryName, const std::string& planID,
                                                   double) {
    auto call = std::make_shared<Call>();
    call->kind = Call::Kind::look;
    call->destination = destination;
    call->libraryName = libraryName;
    call->planID = planID;
    record(call)->runUntilAnswered();
    return call->look.value_or(DestinationLook{});
}

bool FakeExporter::isReachableFolder(const std::filesystem::path& folder, double) {
    // The counter is atomic, so counts made on worker threads are not lost.
    ++reachableAsked;
    return reachable(folder);
}

ExportOutcome FakeExporter::exportTo(const LibraryScanResult&, const ExportOptions& options,
                                     const std::filesystem::path& destination,
                                     const std::shared_ptr<CancelToken>& cancel,
                                     const ExportProgressCallback& progress) {
    auto call = std::make_shared<Call>();
    call->kind = Call::Kind::run;
    call->options = options;
    call->destination = destination;
    call->token = cancel;
    call->progress = progress;
    record(call)->runUntilAnswered();
    // Without an outcome, as after releaseAll, the run reports itself cancelled rather than
    // finished.
    if (call->outcome) return *call->outcome;
    ExportOutcome cancelled;
    cancelled.state = ExportOutcome::State::of(ExportOutcome::State::Kind::cancelled);
    return cancelled;
}

std::vector<std::shared_ptr<FakeExporter::Call>> FakeExporter::calls(std::optional<Call::Kind> kind) const {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<Call>> out;
    for (const auto& call : calls_)
        if (!kind || call->kind == *kind) out.push_back(call);
    return out;
}

std::shared_ptr<FakeExporter::Call> FakeExporter::waitForCall(Call::Kind kind, std::size_t count) {
    std::shared_ptr<Call> last;
    waitUntil([&] {
        auto list = calls(kind);
        if (list.size() < count) return false;
        last = list[count - 1];
        return true;
    });
    return last;
}

void FakeExporter::releaseAll() {
    for (const auto& call : calls())
        if (!call->answered()) call->push([] { return true; });
}

ExportPlan planWithID(const std::string& id, int copies, std::int64_t bytes) {
    ExportPlan plan;
    plan.id = id;
    for (int i = 0; i < copies; ++i) {
        PlannedItem item;
        // Asset keys start at 1. With copies 2 and bytes 1000 the plan has items 1 and 2, with
        // files /src/0 to A/0.jpg and /src/1 to A/1.jpg of 1000 bytes each, and sidecars A/0.xmp
        // and A/1.xmp.
        item.assetPK = i + 1;
        item.files.push_back(PlannedFile{"/src/" + std::to_string(i), "A/" + std::to_string(i) + ".jpg", bytes});
        item.sidecarRelativePath = "A/" + std::to_string(i) + ".xmp";
        plan.items.push_back(item);
    }
    return plan;
}

}  // namespace apptest
