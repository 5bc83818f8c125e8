#include <gtest/gtest.h>

#include <atomic>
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
