#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "exhibit-engine/document/ParallelFor.h"

using courtleaf::parallelFor;

TEST(ParallelFor, EverySlotOnceNestedAndErrors) {
    std::vector<int> slots(10000, 0);
    parallelFor(slots.size(), [&](std::size_t i) { slots[i] += int(i) + 1; });
    for (std::size_t i = 0; i < slots.size(); ++i) ASSERT_EQ(slots[i], int(i) + 1);

    // Nested loops finish (the caller takes part in its own loop).
    std::vector<std::vector<int>> grid(16, std::vector<int>(64, 0));
    parallelFor(grid.size(), [&](std::size_t i) { parallelFor(grid[i].size(), [&](std::size_t j) { grid[i][j] = 1; }); });
    for (const auto& row : grid)
        for (int v : row) ASSERT_EQ(v, 1);

    // The first failure comes back after every iteration has run.
    std::atomic<int> ran{0};
    EXPECT_THROW(parallelFor(100,
                             [&](std::size_t i) {
                                 ran.fetch_add(1);
                                 if (i == 42) throw std::runtime_error("iteration failed");
                             }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 100);
    parallelFor(0, [](std::size_t) { FAIL(); });
}

TEST(ParallelFor, WorkStartedWithoutTheCaller) {
    using courtleaf::ParallelWork;
    // Every slot once, begun before wait() and finished by it (the caller joins in).
    std::vector<int> slots(5000, 0);
    {
        ParallelWork work(slots.size(), [&](std::size_t i) { slots[i] += int(i) + 1; });
        work.wait();
        work.wait();  // a second wait returns at once
    }
    for (std::size_t i = 0; i < slots.size(); ++i) ASSERT_EQ(slots[i], int(i) + 1);

    // The destructor waits for what is still running.
    std::atomic<int> ran{0};
    {
        ParallelWork work(64, [&](std::size_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ran.fetch_add(1);
        });
    }
    EXPECT_EQ(ran.load(), 64);

    // The first failure comes back from wait(), after every iteration has run.
    ran = 0;
    ParallelWork failing(100, [&](std::size_t i) {
        ran.fetch_add(1);
        if (i == 7) throw std::runtime_error("iteration failed");
    });
    EXPECT_THROW(failing.wait(), std::runtime_error);
    EXPECT_EQ(ran.load(), 100);
    ParallelWork none(0, [](std::size_t) { FAIL(); });
    none.wait();
}
