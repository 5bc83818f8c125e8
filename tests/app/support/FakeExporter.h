/*
 * Declares a scripted export gateway whose plan, lookAt and exportTo calls wait on a queue of test
 * steps, plus a helper that builds plans. Each Call carries the request's arguments and the answer
 * slot its kind uses. The test side pushes answers or reports, and the worker side runs the queue.
 */
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/model/ExportGateway.h"

namespace apptest {

// A scripted export engine: plans, looks and runs block until the test
// answers them, so overtaken requests can be held and answered late.
class FakeExporter final : public snapwarden::ExportGateway {
public:
    // One request. Its lock guards steps and done; the answer fields are written by the worker
    // when it runs the ending step.
    struct Call {
        enum class Kind { plan, look, run };
        Kind kind = Kind::plan;
        snapwarden::ExportOptions options;
        std::filesystem::path destination;
        std::string libraryName;
        std::string planID;
        std::shared_ptr<snapwarden::CancelToken> token;
        // Kept so that report steps can forward progress on the worker thread.
        snapwarden::ExportProgressCallback progress;

        void answer(snapwarden::ExportPlan plan);
        void answer(DestinationLook look);
        void answer(snapwarden::ExportOutcome outcome);
        void report(const snapwarden::ExportProgress& progress);
        bool answered() const;

        mutable std::mutex lock;
        std::condition_variable changed;
        std::deque<std::function<bool()>> steps;
        // Set after the ending step runs; releaseAll skips calls that are done.
        bool done = false;
        std::optional<snapwarden::ExportPlan> plan;
        std::optional<DestinationLook> look;
        std::optional<snapwarden::ExportOutcome> outcome;
        void push(std::function<bool()> step);
        void runUntilAnswered();
    };

    // Folders that answer as reachable.
    std::function<bool(const std::filesystem::path&)> reachable = [](const std::filesystem::path&) { return true; };
    // Atomic, so counting on worker threads does not race with reads from the test.
    std::atomic<int> reachableAsked{0};

    snapwarden::ExportPlan plan(const snapwarden::LibraryScanResult& scan,
                                const snapwarden::ExportOptions& options) override;
    DestinationLook lookAt(const std::filesystem::path& destination, const std::string& libraryName,
                           const std::string& planID, double limit) override;
    bool isReachableFolder(const std::filesystem::path& folder, double limit) override;
    snapwarden::ExportOutcome exportTo(const snapwarden::LibraryScanResult& scan,
                                       const snapwarden::ExportOptions& options,
                                       const std::filesystem::path& destination,
                                       const std::shared_ptr<snapwarden::CancelToken>& cancel,
                                       const snapwarden::ExportProgressCallback& progress) override;

    std::vector<std::shared_ptr<Call>> calls(std::optional<Call::Kind> kind = std::nullopt) const;
    // Pumps the event loop while waiting and returns null if the count is not reached within
    // waitUntil's default limit.
    std::shared_ptr<Call> waitForCall(Call::Kind kind, std::size_t count = 1);
    void releaseAll();
    // Answers every open call so that no worker stays blocked after the exporter is destroyed.
    ~FakeExporter() override { releaseAll(); }

private:
    // Appends under lock_, so calls() lists arrivals from any worker thread in order.
    std::shared_ptr<Call> record(std::shared_ptr<Call> call);
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<Call>> calls_;
};

// A plan with that id and `copies` items of one file of `bytes` each.
snapwarden::ExportPlan planWithID(const std::string& id, int copies = 1, std::int64_t bytes = 1000);

}  // namespace apptest
