/*
 * Tests ExportCancellation, which reports cancellation either from its own cancel() or from a
 * TaskCancelFlag bound to the calling thread through CurrentTask::Binding; check() throws
 * Cancelled once either is set. Also checks the ExportError texts and equality, and that U+202D
 * and U+202E are spelled out by sanitizeBidiOverrides while other bidirectional marks pass
 * unchanged.
 */
#include <gtest/gtest.h>

#include <thread>

#include "exhibit-engine/bundle/BidiOverrides.h"
#include "exhibit-engine/bundle/ExportCancellation.h"
#include "exhibit-engine/bundle/ExportError.h"
#include "exhibit-engine/sqlite/Cancelled.h"

using namespace courtleaf;

TEST(ExportCancellation, CancelFromAnotherThreadOrThroughTheRunningTask) {
    ExportCancellation plain;
    EXPECT_NO_THROW(plain.check());
    // join() completes the cancel before the checks, so the reads below never race with it.
    std::thread([&] { plain.cancel(); }).join();
    EXPECT_TRUE(plain.isCancelled());
    EXPECT_THROW(plain.check(), Cancelled);

    // Without cancel(): the task bound to this thread was cancelled.
    ExportCancellation viaTask;
    auto flag = std::make_shared<TaskCancelFlag>();
    {
        CurrentTask::Binding binding(flag);
        EXPECT_FALSE(viaTask.isCancelled());
        flag->cancel();
        EXPECT_TRUE(viaTask.isCancelled());
        EXPECT_THROW(viaTask.check(), Cancelled);
        // Another thread runs no such task.
        bool elsewhere = true;
        // The binding belongs to one thread: a new thread sees no bound flag and reports false
        // even though this thread's flag is set.
        std::thread([&] { elsewhere = viaTask.isCancelled(); }).join();
        EXPECT_FALSE(elsewhere);
        {
            // A nested binding hides the outer flag until its scope ends, after which the outer,
            // cancelled flag applies again.
            CurrentTask::Binding inner(std::make_shared<TaskCancelFlag>());
            EXPECT_FALSE(viaTask.isCancelled());
        }
        EXPECT_TRUE(viaTask.isCancelled());
    }
    EXPECT_FALSE(viaTask.isCancelled());
}

TEST(ExportError, Messages) {
    EXPECT_EQ(ExportError::invalidEntryName("../a").message(), "Invalid archive entry name: ../a");
    EXPECT_EQ(ExportError::cannotCreateFolder("/x/y").message(), "Could not create the export folder at /x/y.");
    EXPECT_EQ(ExportError::fileNotWritten("deflate").message(), "The file was not written: deflate");
    EXPECT_EQ(ExportError::archiveTooLarge().message(),
              "The archive is larger than 4 GB, which needs ZIP64 (not supported).");
    EXPECT_EQ(ExportError::tooManyEntries().message(), "The archive has more than 65,535 entries (not supported).");
    EXPECT_STREQ(ExportError::tooManyEntries().what(), "The archive has more than 65,535 entries (not supported).");
    // Equality compares the kind as well as the text, so the same text under another kind is
    // unequal.
    EXPECT_EQ(ExportError::fileNotWritten("a"), ExportError::fileNotWritten("a"));
    EXPECT_FALSE(ExportError::fileNotWritten("a") == ExportError::invalidEntryName("a"));
}

TEST(BidiOverrides, MadeVisible) {
    const struct {
        const char* in;
        const char* out;
        bool contains;
    } cases[] = {
        {"plain", "plain", false},
        {"", "", false},
        {"a\u202Eb", "a[U+202E]b", true},
        {"\u202D\u202E", "[U+202D][U+202E]", true},
        {"\u202C isolate \u2067x\u2069", "\u202C isolate \u2067x\u2069", false},
        {"\xE2\x80", "\xE2\x80", false},  // a cut sequence is left to the caller's repair
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizeBidiOverrides(c.in), c.out) << c.in;
        EXPECT_EQ(containsBidiOverride(c.in), c.contains) << c.in;
    }
}
