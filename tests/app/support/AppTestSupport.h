#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QString>
#include <QStringList>

#include "app/model/AppModel.h"
#include "app/model/AppServices.h"
#include "FakeExporter.h"
#include "photo-engine/reading/ReadError.h"

namespace apptest {

// Runs the event loop until the condition holds or the time is up; answers
// the condition's last value. Never sleeps longer than a slice at a time.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Runs the event loop for about this long.
void spin(std::chrono::milliseconds time);

// A scripted engine. Every call records itself and blocks its worker thread
// until the test answers it, so a test can hold a request half-way, start
// another, and answer them in any order.
class FakeEngine final : public snapwarden::EngineGateway {
public:
    struct Call {
        enum class Kind { find, scan, compare, inspect };
        Kind kind = Kind::find;
        std::filesystem::path path;  // scanned or inspected folder
        snapwarden::FinderOptions options;
        std::shared_ptr<snapwarden::CancelToken> token;
        snapwarden::LibraryScanner::Progress progress;
        double stallLimit = 0;

        // Test side: what the worker does next, in order.
        void stream(const snapwarden::FoundLibrary& library);  // a find reports a library
        void report(const snapwarden::ScanProgress& progress);  // a scan reports progress
        void finish(snapwarden::FindResult result);
        void finish(snapwarden::LibraryScanResult result);
        void fail(const snapwarden::ReadError& error);
        void failOther(const std::string& what);
        void finish(std::optional<snapwarden::FoundLibrary> inspected);
        bool answered() const;

        // Engine side.
        using Step = std::function<bool()>;  // true: the call ends
        void push(Step step);
        void runUntilFinished();

        mutable std::mutex lock;
        std::condition_variable changed;
        std::deque<Step> steps;
        bool done = false;
        snapwarden::LibraryFinder::OnFound onFound;
        std::variant<std::monostate, snapwarden::FindResult, snapwarden::LibraryScanResult, snapwarden::ReadError,
                     std::string, std::optional<snapwarden::FoundLibrary>>
            answer;
    };

    // Compare answers at once (pure), with this value.
    snapwarden::LibraryComparison comparisonAnswer;

    snapwarden::FindResult find(const snapwarden::FinderOptions& options,
                                const std::shared_ptr<snapwarden::CancelToken>& cancel,
                                const snapwarden::LibraryFinder::OnFound& onFound) override;
    snapwarden::LibraryScanResult scan(const std::filesystem::path& library,
                                       const std::shared_ptr<snapwarden::CancelToken>& cancel,
                                       const snapwarden::LibraryScanner::Progress& progress,
                                       double stallTimeout) override;
    snapwarden::LibraryComparison compare(const snapwarden::LibraryScanResult& source,
                                          const snapwarden::LibraryScanResult& other) override;
    std::optional<snapwarden::FoundLibrary> inspect(const std::filesystem::path& folder) override;

    // The calls so far, in the order they arrived.
    std::vector<std::shared_ptr<Call>> calls(std::optional<Call::Kind> kind = std::nullopt) const;
    // Waits (running the event loop) until there are `count` calls of a kind; the last of them.
    std::shared_ptr<Call> waitForCall(Call::Kind kind, std::size_t count = 1);
    // Answers every open call so that no worker stays blocked after a test.
    void releaseAll();
    ~FakeEngine() override { releaseAll(); }

private:
    std::shared_ptr<Call> record(std::shared_ptr<Call> call);
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<Call>> calls_;
};

class FakePicker final : public snapwarden::LibraryPicker {
public:
    std::deque<std::optional<std::filesystem::path>> answers;
    std::deque<std::optional<std::filesystem::path>> folders;  // for chooseExportFolder
    int asked = 0;
    std::optional<std::filesystem::path> chooseExportFolder() override {
        ++asked;
        if (folders.empty()) return std::nullopt;
        auto answer = folders.front();
        folders.pop_front();
        return answer;
    }
    std::optional<std::filesystem::path> chooseLibrary() override {
        ++asked;
        if (answers.empty()) return std::nullopt;
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

class RecordingAnnouncer final : public snapwarden::Announcer {
public:
    QStringList texts;
    void announce(const QString& text) override { texts << text; }
};

class RecordingInhibitor final : public snapwarden::ActivityInhibitor {
public:
    QStringList begun;
    int ended = 0;
    int held() const { return begun.size() - ended; }
    std::shared_ptr<void> begin(const QString& reason) override {
        begun << reason;
        return std::make_shared<int>(begun.size());
    }
    void end(std::shared_ptr<void> handle) override {
        if (handle) ++ended;
    }
};

// A library as the finder reports one.
snapwarden::FoundLibrary library(const std::string& path, snapwarden::FoundLibrary::Origin origin =
                                                              snapwarden::FoundLibrary::Origin::volume());

// A model wired to fakes, its settings in a file of its own.
struct Harness {
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakeExporter> exporter = std::make_shared<FakeExporter>();
    std::shared_ptr<FakePicker> picker = std::make_shared<FakePicker>();
    std::shared_ptr<RecordingAnnouncer> announcer = std::make_shared<RecordingAnnouncer>();
    std::shared_ptr<RecordingInhibitor> inhibitor = std::make_shared<RecordingInhibitor>();
    std::shared_ptr<snapwarden::AppDefaults> defaults;
    snapwarden::AppTimings timings;
    // Read by the environment's functions, also on worker threads.
    struct Probe {
        std::atomic<bool> access{true};
        std::atomic<int> accessProbes{0};
        std::atomic<int> finderCalls{0};
    };
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    std::unique_ptr<snapwarden::AppModel> model;

    Harness();  // settings file under $TMPDIR; fast timings (60 ms slow mark, 120 ms more to give up)
    ~Harness();
    snapwarden::AppEnvironment environment();
    snapwarden::AppModel& start();  // builds the model
    snapwarden::AppModel::Services services();
};

}  // namespace apptest
