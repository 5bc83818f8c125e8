#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "recovery-engine/sources/TmutilRoots.h"

namespace fs = std::filesystem;
using namespace vantor;
using Roots = std::vector<fs::path>;

namespace {

const char* issueText =
    "Time Machine did not list its backups. Connected backup disks are still scanned; a backup on a network drive "
    "must be opened in Finder first.";

int statusOf(const std::string& script, double timeout) {
    try {
        TmutilRoots::runExecutable("/bin/sh", {"-c", script}, timeout);
    } catch (const TmutilRoots::TmutilError& e) {
        return e.status();
    }
    return 0;
}

}  // namespace

TEST(TmutilRoots, ParsesRecordedOutputs) {
    // Windows line ends, repeats, leading blanks, headers and every kind of line break.
    const std::string recorded =
        "  /Volumes/TM/Backups.backupdb/Mac/2024-03-05-093015\r\n"
        "/Volumes/TM/Backups.backupdb/Mac/2024-03-05-093015\r\n"
        "No machine directory found for host.\n"
        "\t/Volumes/TM/Backups.backupdb/Mac/2024-01-01-100000 \r\n"
        "/a\xE2\x80\xA8/b\xC2\x85/c\v/d\f/e\r/f\xE2\x80\xA9\xE2\x80\x83/g\xE2\x80\x83\n";
    EXPECT_EQ(TmutilRoots::parse(recorded),
              (Roots{"/Volumes/TM/Backups.backupdb/Mac/2024-03-05-093015",
                     "/Volumes/TM/Backups.backupdb/Mac/2024-01-01-100000", "/a", "/b", "/c", "/d", "/e", "/f", "/g"}));
    EXPECT_TRUE(TmutilRoots::parse("No backups found.\r\n\r\n").empty());
    EXPECT_TRUE(TmutilRoots::parse("").empty());
    // Invalid UTF-8 is repaired; such a root later fails to resolve and is skipped.
    EXPECT_EQ(TmutilRoots::parse("/Volumes/Bad\xFF\n/Volumes/Bad\xFF\n"), Roots{"/Volumes/Bad\xEF\xBF\xBD"});
}

TEST(TmutilRoots, FindAsksTheRunnerAndTurnsFailuresIntoOneIssue) {
    std::vector<std::string> asked;
    double limit = 0;
    const auto result = TmutilRoots::find(15, [&](const std::vector<std::string>& args, double timeout) {
        asked = args;
        limit = timeout;
        return std::string("/Volumes/TM/Backups.backupdb/Mac/2024-03-05-093015\n");
    });
    EXPECT_EQ(asked, std::vector<std::string>{"listbackups"});
    EXPECT_EQ(limit, 15);
    EXPECT_EQ(result.roots, Roots{"/Volumes/TM/Backups.backupdb/Mac/2024-03-05-093015"});
    EXPECT_FALSE(result.issue);

    EXPECT_FALSE(TmutilRoots::find(15, [](auto&, double) { return std::string("nothing\n"); }).issue);

    for (const TmutilRoots::Runner& failing : std::vector<TmutilRoots::Runner>{
             [](auto&, double) -> std::string { throw TmutilRoots::TmutilError(1); },
             [](auto&, double) -> std::string { throw TmutilRoots::TmutilError(-1); },
             [](auto&, double) -> std::string { throw std::runtime_error("cannot start"); }}) {
        const auto failed = TmutilRoots::find(15, failing);
        EXPECT_TRUE(failed.roots.empty());
        ASSERT_TRUE(failed.issue);
        EXPECT_EQ(*failed.issue, (ScanIssue{ScanIssueKind::unreadable, std::nullopt, std::nullopt, issueText}));
    }
}

TEST(TmutilRoots, RunnerReadsOutputAndExitStatus) {
    EXPECT_EQ(TmutilRoots::runExecutable("/bin/sh", {"-c", "printf '/Volumes/A\\n/Bad\\377\\n'"}, 10),
              "/Volumes/A\n/Bad\xEF\xBF\xBD\n");
    EXPECT_EQ(statusOf("exit 1", 10), 1);
    // A chatty standard error is not an unread pipe that stalls the tool.
    EXPECT_EQ(TmutilRoots::runExecutable("/bin/sh", {"-c", "head -c 4000000 /dev/zero >&2; echo /x"}, 30), "/x\n");
    EXPECT_THROW(TmutilRoots::runExecutable("/nonexistent/tmutil", {"listbackups"}, 10), std::runtime_error);
}

TEST(TmutilRoots, ToolThatHangsIsTerminatedAtItsLimitAndReaped) {
    const auto start = std::chrono::steady_clock::now();
    try {
        TmutilRoots::runExecutable("/bin/sleep", {"30"}, 0.2);
        ADD_FAILURE() << "no time-out";
    } catch (const TmutilRoots::TmutilError& e) {
        EXPECT_EQ(e.status(), -1);
    }
    // Output written, then still running past the limit: the issue, not the output.
    EXPECT_EQ(statusOf("echo /Volumes/TM; exec sleep 30", 0.2), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // Both children were terminated and reaped: no zombie is left to wait for.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(TmutilRoots, TheToolIsOnlyAskedWhereItExists) {
    // On Linux there is no tmutil; callers check first and never show the issue
    // for a tool that cannot be there.
    EXPECT_EQ(TmutilRoots::toolExists(), fs::exists(TmutilRoots::toolPath));
}
