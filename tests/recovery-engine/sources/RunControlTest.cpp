/*
 * Tests RunControl, which gathers warnings, passes progress to an optional handler and carries a
 * cancel flag that checkCancelled turns into a cancelled VantorError. The single-threaded tests
 * pin down order, emptying and handler calls. The last test has several threads calling warn,
 * progress, takeWarnings and cancel at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "recovery-engine/sources/RunControl.h"
#include "recovery-engine/sources/VantorError.h"

using vantor::RunControl;
using vantor::VantorError;

TEST(RunControl, FreshControlIsNotCancelledAndHasNoWarnings) {
    RunControl control;
    EXPECT_NO_THROW(control.checkCancelled());
    EXPECT_NO_THROW(control.progress("Reading", 0.5));  // no handler: nothing happens
    EXPECT_TRUE(control.takeWarnings().empty());
}

TEST(RunControl, TakeWarningsEmptiesTheList) {
    RunControl control;
    control.warn("one");
    control.warn("two");
    // Warnings come back in the order they were given, and taking them clears the list, so the
    // next call is empty.
    EXPECT_EQ(control.takeWarnings(), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(control.takeWarnings().empty());
    control.warn("three");
    EXPECT_EQ(control.takeWarnings(), (std::vector<std::string>{"three"}));
}

TEST(RunControl, CancelThrowsCancelledAndKeepsWarnings) {
    RunControl control;
    control.warn("kept");
    // Cancelling leaves warnings already given in place.
    control.cancel();
    try {
        control.checkCancelled();
        FAIL() << "no error";
    } catch (const VantorError& e) {
        EXPECT_EQ(e, VantorError::cancelled());
        EXPECT_STREQ(e.what(), "The scan was cancelled.");
    }
    EXPECT_EQ(control.takeWarnings(), std::vector<std::string>{"kept"});
}

TEST(RunControl, ProgressCallsTheHandlerOnTheCallingThread) {
    std::vector<std::pair<std::string, std::optional<double>>> seen;
    const auto caller = std::this_thread::get_id();
    std::thread::id where;
    RunControl control([&](const std::string& label, std::optional<double> fraction) {
        seen.emplace_back(label, fraction);
        where = std::this_thread::get_id();
    });
    control.progress("Contacts", 0.25);
    // Called without a fraction, progress passes nullopt to the handler.
    control.progress("Safari");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (std::pair<std::string, std::optional<double>>{"Contacts", 0.25}));
    EXPECT_EQ(seen[1].second, std::nullopt);
    // The handler runs during the progress call on the caller's thread, so seen is read here
    // without locking.
    EXPECT_EQ(where, caller);
}

// Several runs warn while a caller takes warnings and another cancels: every
// warning arrives exactly once and every worker sees the cancel.
TEST(RunControl, WarningsAndCancelFromSeveralThreads) {
    // Held in a shared_ptr so each worker and the canceller keep their own reference.
    auto control = std::make_shared<RunControl>([](const std::string&, std::optional<double>) {});
    constexpr int workers = 4, perWorker = 2000;
    std::atomic<int> sawCancel{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([control, w, &sawCancel] {
            for (int i = 0; i < perWorker; ++i) {
                control->warn(std::to_string(w) + ":" + std::to_string(i));
                control->progress("step");
            }
            while (true) {
                try {
                    control->checkCancelled();
                } catch (const VantorError&) {
                    ++sawCancel;
                    return;
                }
                std::this_thread::yield();
            }
        });
    }
    std::multiset<std::string> taken;
    // The test spins until all 4 × 2000 = 8000 warnings are taken, so cancel comes only after
    // every worker has left its warn loop and is polling checkCancelled.
    while (taken.size() < std::size_t(workers * perWorker))
        for (auto& w : control->takeWarnings()) taken.insert(std::move(w));
    std::thread canceller([control] { control->cancel(); });
    canceller.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(sawCancel.load(), workers);
    EXPECT_EQ(taken.size(), std::size_t(workers * perWorker));
    // A set the same size as the multiset proves that no warning was taken twice.
    EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), taken.size());
    EXPECT_TRUE(control->takeWarnings().empty());
}
