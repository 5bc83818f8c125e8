/*
 * Tests DiskPatience::run, which runs a body on another thread and watches the Heartbeat it hands
 * that body. It returns the body's value when the body ends, or a stall once silence reaches the
 * limit or keepGoing says stop. While it waits, it reports through a callback when silence passes
 * the notice time (true) and when the wait stops being silent or ends (false). Each body shares
 * its state with its test through shared_ptr, so a body that run has abandoned can still end
 * later; tests release such bodies before they finish. Heartbeat, CancelToken and the keepGoing
 * grace after a cancel are tested here as well.
 */
#include "photo-engine/disk/DiskPatience.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Thread.h"

using snapwarden::CancelToken;
using snapwarden::Heartbeat;
using snapwarden::PatienceTiming;
namespace DiskPatience = snapwarden::DiskPatience;

namespace {

using Clock = std::chrono::steady_clock;

// Small timing so the suite stays fast: looks every 10 ms, the waiting notice
// after 0.2 s of silence.
const PatienceTiming fast{0.01, 0.2};

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void sleepSeconds(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// What a body shares with its test: everything the body touches lives here,
// owned by std::shared_ptr, so an abandoned body can end after the test.
struct Probe {
    // Abandoned bodies block on release, so a stall is certain until the test sets it.
    platform::Signal release;   // the body waits for this
    platform::Signal ended;     // the body sets this when it returns
    // Filled in by the body, so the test can ask after the run whether the heartbeat was given up.
    std::shared_ptr<Heartbeat> beat;
    // Memory the body writes after being abandoned; the sanitizer flags the writes if the Probe
    // were freed too early.
    std::vector<int> scratch = std::vector<int>(1000, 0);
};

// Captures the vector by reference, so it must only serve a run that returns while the vector is
// still in scope.
auto recorder(std::vector<bool>& calls) {
    return [&calls](bool waiting) { calls.push_back(waiting); };
}

}  // namespace

TEST(GuardedRun, QuickBodyFinishesWithoutAskingAnything) {
    int asked = 0;
    std::vector<bool> silence;
    // The body returns at once, so run never asks keepGoing and never reports silence.
    auto result = DiskPatience::run(
        5.0, [&] { ++asked; return true; }, recorder(silence),
        [](const std::shared_ptr<Heartbeat>&) { return std::string("done"); });
    ASSERT_TRUE(result.isFinished());
    EXPECT_EQ(result.value(), "done");
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(silence.empty());
}

TEST(GuardedRun, FinishedRunLeavesHeartbeatNotGivenUp) {
    auto probe = std::make_shared<Probe>();
    auto result = DiskPatience::run(5.0, {}, {}, [probe](const std::shared_ptr<Heartbeat>& beat) {
        probe->beat = beat;
        return 1;
    });
    ASSERT_TRUE(result.isFinished());
    // A finished run leaves the heartbeat usable: only a stall marks it given up.
    EXPECT_FALSE(probe->beat->hasGivenUp());
}

TEST(GuardedRun, SilentBodyStallsAndIsReportedAsWaitingThenNot) {
    auto probe = std::make_shared<Probe>();
    std::vector<bool> silence;
    const auto start = Clock::now();
    auto result = DiskPatience::run(
        0.6, {}, recorder(silence),
        [probe](const std::shared_ptr<Heartbeat>& beat) {
            probe->beat = beat;
            probe->release.wait();
            probe->ended.set();
            return 7;
        },
        fast);
    const double took = secondsSince(start);
    EXPECT_TRUE(result.isStalled());
    EXPECT_GE(took, 0.6);
    EXPECT_LT(took, 5.0);
    // With no beats, silence passes the 0.2 s notice and true is reported. At the 0.6 s limit run
    // gives up and reports false on the way out, giving exactly this pair.
    EXPECT_EQ(silence, (std::vector<bool>{true, false}));
    // The stall is visible to the still-running body through the shared heartbeat.
    EXPECT_TRUE(probe->beat->hasGivenUp());
    probe->release.set();
    // Waits up to 10 s for the abandoned body to return before the test ends.
    EXPECT_TRUE(probe->ended.waitFor(std::chrono::seconds(10)));
}

TEST(GuardedRun, StallBelowTheNoticeIsNeverReportedAsWaiting) {
    auto probe = std::make_shared<Probe>();
    std::vector<bool> silence;
    // A 0.1 s limit ends the run before the 0.2 s notice, so neither true nor false is ever
    // reported.
    auto result = DiskPatience::run(
        0.1, {}, recorder(silence),
        [probe](const std::shared_ptr<Heartbeat>&) {
            probe->release.wait();
            return 0;
        },
        fast);
    EXPECT_TRUE(result.isStalled());
    EXPECT_TRUE(silence.empty());
    probe->release.set();
}

TEST(GuardedRun, SilenceThenBeatsIsWaitingThenNotAndFinishes) {
    std::vector<bool> silence;
    auto result = DiskPatience::run(
        5.0, {}, recorder(silence),
        [](const std::shared_ptr<Heartbeat>& beat) {
            sleepSeconds(0.35);  // silent past the 0.2 s notice
            for (int i = 0; i < 15; ++i) {
                beat->beat();
                sleepSeconds(0.02);
            }
            return true;
        },
        fast);
    ASSERT_TRUE(result.isFinished());
    // 0.35 s of silence crosses the notice, so true is reported. The beats every 0.02 s then end
    // the silence, so false is reported, and the body goes on to finish.
    EXPECT_EQ(silence, (std::vector<bool>{true, false}));
}

// The limit bounds each silent gap, not the whole run: 50 beats 0.02 s apart take about 1 s, twice
// the 0.4 s limit, yet the run finishes.
TEST(GuardedRun, LimitBoundsSilenceNotRunningTime) {
    auto result = DiskPatience::run(
        0.4, {}, {},
        [](const std::shared_ptr<Heartbeat>& beat) {
            for (int i = 0; i < 50; ++i) {  // 1 s in all, never silent for long
                sleepSeconds(0.02);
                beat->beat();
            }
            return 50;
        },
        fast);
    ASSERT_TRUE(result.isFinished());
    EXPECT_EQ(result.value(), 50);
}

TEST(GuardedRun, KeepGoingFalseStopsAfterOneLook) {
    auto probe = std::make_shared<Probe>();
    int asked = 0;
    auto result = DiskPatience::run(
        60.0, [&] { ++asked; return false; }, {},
        [probe](const std::shared_ptr<Heartbeat>&) {
            probe->release.wait();
            return 0;
        },
        fast);
    EXPECT_TRUE(result.isStalled());
    // With a 60 s limit, only keepGoing's false can end the run, and one look was enough.
    EXPECT_EQ(asked, 1);
    probe->release.set();
}

// With a zero limit the first look stalls before keepGoing is ever called.
TEST(GuardedRun, LimitZeroGivesUpAtTheFirstLook) {
    auto probe = std::make_shared<Probe>();
    int asked = 0;
    auto result = DiskPatience::run(
        0.0, [&] { ++asked; return true; }, {},
        [probe](const std::shared_ptr<Heartbeat>&) {
            probe->release.wait();
            return 0;
        },
        fast);
    EXPECT_TRUE(result.isStalled());
    EXPECT_EQ(asked, 0);  // the limit is tested first
    probe->release.set();
}

// The body is abandoned while it still runs; it ends later and touches all its
// state. Under the address sanitizer this shows it never touches freed memory.
TEST(GuardedRun, AbandonedBodyFinishesLaterOnItsOwnState) {
    auto probe = std::make_shared<Probe>();
    std::weak_ptr<Probe> watch = probe;
    {
        auto result = DiskPatience::run(
            0.05, {}, {},
            [probe](const std::shared_ptr<Heartbeat>& beat) {
                probe->beat = beat;
                probe->release.wait();
                // These steps run after run has returned a stall, so they touch the Probe and the
                // heartbeat only through the body's own copies.
                for (auto& v : probe->scratch) v += 1;
                beat->beat();
                const bool abandoned = beat->hasGivenUp();
                probe->ended.set();
                // An abandoned body also allocates its result, which run no longer collects.
                return std::vector<int>(abandoned ? 1000 : 1, 1);
            },
            fast);
        EXPECT_TRUE(result.isStalled());
    }
    // The body's copy keeps the Probe alive after the run's scope ends, so lock must succeed.
    auto keep = watch.lock();
    ASSERT_TRUE(keep);
    keep->release.set();
    keep.reset();
    probe.reset();  // the body's own copy is now the last owner
    // Wait for the body to end, then for its thread to let the state go.
    for (int i = 0; i < 1000 && !watch.expired(); ++i) sleepSeconds(0.01);
    EXPECT_TRUE(watch.expired());
}

TEST(GuardedRun, RunsAfterAnAbandonedBodyStillWork) {
    auto probe = std::make_shared<Probe>();
    auto stalled = DiskPatience::run(0.05, {}, {}, [probe](const std::shared_ptr<Heartbeat>&) {
        probe->release.wait();
        probe->ended.set();
        return 0;
    }, fast);
    EXPECT_TRUE(stalled.isStalled());
    probe->release.set();
    // Waits for the abandoned body to return before starting the 50 new runs, so the new runs
    // start only after the abandoned body has ended.
    ASSERT_TRUE(probe->ended.waitFor(std::chrono::seconds(10)));
    for (int i = 0; i < 50; ++i) {
        auto result = DiskPatience::run(5.0, {}, {}, [i](const std::shared_ptr<Heartbeat>&) { return i; });
        ASSERT_TRUE(result.isFinished());
        EXPECT_EQ(result.value(), i);
    }
}

// pthread_getattr_np is a GNU extension. If it fails, size stays 0 and the check below fails.
TEST(GuardedRun, BodyRunsWithAFourMebibyteStack) {
    auto result = DiskPatience::run(5.0, {}, {}, [](const std::shared_ptr<Heartbeat>&) {
        pthread_attr_t attr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
        }
        return size;
    });
    ASSERT_TRUE(result.isFinished());
    EXPECT_GE(result.value(), DiskPatience::bodyStackSize);
}

// The exception thrown on the body's thread comes out of run on the caller's thread.
TEST(GuardedRun, ExceptionOfTheBodyReachesTheCaller) {
    EXPECT_THROW(DiskPatience::run(5.0, {}, {},
                                   [](const std::shared_ptr<Heartbeat>&) -> int {
                                       throw std::runtime_error("disk said no");
                                   }),
                 std::runtime_error);
}

TEST(GuardedRun, MoveOnlyBodiesAndValues) {
    auto owned = std::make_unique<int>(41);
    auto result = DiskPatience::run(5.0, {}, {}, [owned = std::move(owned)](const std::shared_ptr<Heartbeat>&) {
        return std::make_unique<int>(*owned + 1);
    });
    ASSERT_TRUE(result.isFinished());
    // Calling value on an rvalue result moves the unique_ptr out of it.
    EXPECT_EQ(*std::move(result).value(), 42);
}

TEST(GuardedRun, ManyCallersAtOnce) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; ++i) {
                // Each expected value encodes both caller and iteration, so a result delivered to
                // the wrong caller counts as wrong.
                const int expected = t * 1000 + i;
                auto result = DiskPatience::run(30.0, {}, {},
                    [expected](const std::shared_ptr<Heartbeat>&) { return expected; });
                if (!result.isFinished() || result.value() != expected) ++wrong;
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Body threads kept for reuse do not survive a fork: a child must still run.
TEST(GuardedRun, WorksInAForkedChild) {
    // A first run in the parent, so threads kept for reuse exist before the fork.
    ASSERT_TRUE(DiskPatience::run(5.0, {}, {}, [](const std::shared_ptr<Heartbeat>&) { return 1; })
                    .isFinished());
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // If run hangs in the child, the alarm kills it after 20 s and the parent sees death by
        // signal.
        alarm(20);
        auto result = DiskPatience::run(5.0, {}, {}, [](const std::shared_ptr<Heartbeat>&) { return 3; });
        // _exit skips the exit handlers and test teardown the child inherited from the parent.
        _exit(result.isFinished() && result.value() == 3 ? 0 : 1);
    }
    int status = 0;
    // Retries waitpid when a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    ASSERT_TRUE(WIFEXITED(status)) << "child died by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Reads race with beats from another thread. least starts at 0, so only a negative reading can
// lower it, and worst stays below 1 s only if no torn or stale reading appears.
TEST(Heartbeat, SilenceIsNeverNegativeOrHugeWhileBeating) {
    auto beat = std::make_shared<Heartbeat>();
    std::atomic<bool> stop{false};
    std::thread beater([beat, &stop] {
        while (!stop) beat->beat();
    });
    double worst = 0;
    double least = 0;
    for (int i = 0; i < 20000; ++i) {
        const double s = beat->silenceSeconds();
        worst = std::max(worst, s);
        least = std::min(least, s);
    }
    stop = true;
    beater.join();
    EXPECT_GE(least, 0.0);
    EXPECT_LT(worst, 1.0);
}

TEST(CancelToken, SetOnceFromAnyThread) {
    auto token = std::make_shared<CancelToken>();
    EXPECT_FALSE(token->isCancelled());
    // A second cancel, from another thread, leaves the token cancelled.
    std::thread([token] { token->cancel(); token->cancel(); }).join();
    EXPECT_TRUE(token->isCancelled());
}

TEST(KeepGoing, TrueUntilTheGraceAfterTheCancelIsSeen) {
    CancelToken token;
    std::optional<platform::Date> seenAt;
    EXPECT_TRUE(DiskPatience::keepGoing(token, seenAt));
    EXPECT_FALSE(seenAt.has_value());
    token.cancel();
    // The first look after the cancel records when it was seen and still says go on, starting the
    // grace.
    EXPECT_TRUE(DiskPatience::keepGoing(token, seenAt));
    ASSERT_TRUE(seenAt.has_value());
    const platform::Date first = *seenAt;
    EXPECT_TRUE(DiskPatience::keepGoing(token, seenAt));
    EXPECT_EQ(*seenAt, first);  // only the first sighting is recorded
    // Moves the sighting 2.5 s into the past, so the grace has passed and keepGoing says stop.
    seenAt = platform::Date::now() + (-2.5);
    EXPECT_FALSE(DiskPatience::keepGoing(token, seenAt));
    // A null token gives an empty function, the same as passing no keepGoing to run.
    EXPECT_TRUE(DiskPatience::keepGoingFor(nullptr) == nullptr);
}

// The real grace: a run cancelled while its body hangs waits 2 more seconds.
TEST(KeepGoing, CancelledRunWaitsTheTwoSecondGraceThenStalls) {
    auto token = std::make_shared<CancelToken>();
    auto probe = std::make_shared<Probe>();
    // Cancelled before run starts, so the grace begins at the first look and ends the run long
    // before the 60 s limit.
    token->cancel();
    const auto start = Clock::now();
    auto result = DiskPatience::run(60.0, DiskPatience::keepGoingFor(token), {},
                                    [probe](const std::shared_ptr<Heartbeat>&) {
                                        probe->release.wait();
                                        return 0;
                                    });
    const double took = secondsSince(start);
    EXPECT_TRUE(result.isStalled());
    // At least the two-second grace, and below 6 s, well short of the limit.
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 6.0);
    probe->release.set();
}

TEST(KeepGoing, BodyEndingWithinTheGraceStillFinishes) {
    auto token = std::make_shared<CancelToken>();
    auto result = DiskPatience::run(
        60.0, DiskPatience::keepGoingFor(token, 1.0), {},
        [token](const std::shared_ptr<Heartbeat>&) {
            // The cancel comes from inside the body, which then returns 0.2 s later, inside the 1
            // s grace, so its value is still taken.
            token->cancel();
            sleepSeconds(0.2);
            return 5;
        },
        fast);
    ASSERT_TRUE(result.isFinished());
    EXPECT_EQ(result.value(), 5);
}

TEST(KeepGoing, ShortGraceStallsAHangingBody) {
    auto token = std::make_shared<CancelToken>();
    auto probe = std::make_shared<Probe>();
    // A 0.2 s grace against a body that never returns ends in a stall far before the 60 s limit.
    auto result = DiskPatience::run(
        60.0, DiskPatience::keepGoingFor(token, 0.2), {},
        [token, probe](const std::shared_ptr<Heartbeat>&) {
            token->cancel();
            probe->release.wait();
            return 0;
        },
        fast);
    EXPECT_TRUE(result.isStalled());
    probe->release.set();
}
