// What the child does before exec: dying with the thread that started it,
// and confinement of its file system access.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/ChildProcess.h"
#include "platform/ReadOnlyView.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ChildProcess;
using platform::SpawnOptions;

TEST(ChildSetup, AChildEndsWithTheThreadThatStartedIt) {
    // Filled inside the thread so that the child's starter is a thread that ends before the
    // checks.
    std::optional<ChildProcess> child;
    std::thread starter([&child] {
        SpawnOptions options;
        options.argv = {"/bin/sleep", "60"};
        options.out = platform::Stdio::null;
        options.dieWithParent = true;
        child.emplace(options);
    });
    starter.join();
    ASSERT_TRUE(child);
    // waitFor gives up after 30 s, long before the 60 s sleep would end, so success means the
    // child was ended early.
    ASSERT_TRUE(child->waitFor(30s)) << "the child outlived the thread that started it";
    EXPECT_FALSE(child->exited());
    // Ending with SIGKILL shows that dieWithParent killed it, not a normal exit.
    EXPECT_EQ(child->exitStatus(), SIGKILL);
}

TEST(ChildSetup, AMissingProgramIsReportedByTheParent) {
    SpawnOptions options;
    options.argv = {"/nonexistent/tool"};
    try {
        ChildProcess child(options);
        FAIL() << "started";
    } catch (const std::system_error& error) {
        // The exec failure reaches the parent as a system_error carrying ENOENT, not as an exit
        // status of the child.
        EXPECT_EQ(error.code().value(), ENOENT);
    }
    options.argv = {"no-such-program-anywhere"};
    options.searchPath = true;
    // A bare name with searchPath set that is found nowhere on PATH fails the same way.
    EXPECT_THROW(ChildProcess{options}, std::system_error);
}

TEST(ChildSetup, AConfinedChildWritesOnlyWhereItMay) {
    if (!platform::confinementAvailable()) GTEST_SKIP() << "this kernel cannot confine children (no Landlock)";
    testsupport::TempDir dir("confined");
    fs::create_directories(dir / "inside");
    fs::create_directories(dir / "outside");
    testsupport::writeFile(dir / "outside" / "secret", "not for the child");

    SpawnOptions options;
    // The script tries to write inside, write outside, read the outside file and delete it, then
    // exits 0 whatever failed.
    options.argv = {"/bin/sh", "-c",
                    "echo a > '" + (dir / "inside" / "made").string() + "'; echo b > '" +
                        (dir / "outside" / "made").string() + "'; cat '" + (dir / "outside" / "secret").string() +
                        "'; rm -f '" + (dir / "outside" / "secret").string() + "'; exit 0"};
    options.out = platform::Stdio::pipe;
    // The first list names the system folders the shell needs; only the "inside" folder is given
    // as writable.
    options.confinement = SpawnOptions::Confinement{{"/usr", "/lib", "/lib64", "/bin", "/etc"}, {(dir / "inside").string()}};
    ChildProcess child(options);
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(child.stdoutFD(), buffer, sizeof buffer)) > 0) out.append(buffer, std::size_t(n));
    child.wait();
    EXPECT_TRUE(fs::exists(dir / "inside" / "made"));
    EXPECT_FALSE(fs::exists(dir / "outside" / "made"));
    EXPECT_TRUE(fs::exists(dir / "outside" / "secret"));
    // The secret's text never reached stdout, so reading outside was refused as well as writing.
    EXPECT_EQ(out.find("not for the child"), std::string::npos);
}

// Without Landlock: user and mount namespaces with every mount read-only but
// the writable folders.
TEST(ChildSetup, ANamespaceConfinedChildWritesOnlyWhereItMay) {
    testsupport::TempDir dir("namespaced");
    fs::create_directories(dir / "inside");
    fs::create_directories(dir / "outside");
    testsupport::writeFile(dir / "outside" / "keep", "mine");

    SpawnOptions options;
    options.argv = {"/bin/sh", "-c",
                    "echo a > '" + (dir / "inside" / "made").string() + "'; echo b > '" +
                        (dir / "outside" / "made").string() + "'; rm -f '" + (dir / "outside" / "keep").string() +
                        "'; exit 0"};
    options.out = platform::Stdio::null;
    SpawnOptions::Confinement confinement;
    confinement.writable = {(dir / "inside").string()};
    // Forces the namespace method even where Landlock is available, so this path is tested on
    // every kernel that has user namespaces.
    confinement.withoutLandlock = true;
    options.confinement = confinement;
    // The same kernel facility lets the access-time helper start.
    if (!platform::ReadOnlyView::available()) GTEST_SKIP() << "user namespaces are not available here";
    ChildProcess child(options);
    child.wait();
    // Only writes are checked here; stdout goes to null, so reads outside are not tested.
    EXPECT_TRUE(fs::exists(dir / "inside" / "made"));
    EXPECT_FALSE(fs::exists(dir / "outside" / "made"));
    // The rm outside failed, so the existing file is left as it was.
    EXPECT_TRUE(fs::exists(dir / "outside" / "keep"));
}
