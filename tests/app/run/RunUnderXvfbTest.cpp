// The real program, started as a user starts it, on a virtual X display:
// it shows its window, finds the sample libraries in the home folder, writes
// a screenshot, and ends cleanly on SIGTERM without leaving its temporary
// session folder behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/ChildProcess.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

QJsonObject readState(const fs::path& file) {
    QFile f(QString::fromStdString(file.string()));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

TEST(RunUnderXvfb, StartsFindsTheSampleLibrariesAndQuitsOnSigterm) {
    if (!platform::programExists("xvfb-run")) {
        if (std::getenv("CI")) FAIL() << "xvfb-run is missing";
        GTEST_SKIP() << "xvfb-run is not installed";
    }
    const fs::path data = fs::path(SNAPWARDEN_SHARED_DATA) / "photos-libraries";
    if (!fs::is_directory(data)) {
        if (std::getenv("CI")) FAIL() << "sample libraries missing";
        GTEST_SKIP() << "no sample libraries";
    }

    testsupport::TempDir home("home");
    testsupport::TempDir temp("tmp");
    fs::create_directories(home / "Pictures");
    for (const char* name : {"Test-13.0.0", "Test-14.6.0"})
        testsupport::copyTree(data / (std::string(name) + ".photoslibrary"),
                              home / "Pictures" / (std::string(name) + ".photoslibrary"));
    // Past the onboarding, as on a second launch.
    testsupport::writeFile(home / ".config/Snapwarden/Snapwarden.conf", "[General]\nonboarding.done=true\n");
    const fs::path shots = fs::path(SNAPWARDEN_BUILD_DIR) / "app-screenshots" / "run";
    fs::create_directories(shots);
    fs::remove(shots / "state.json");

    setenv("QT_QPA_PLATFORM", "xcb", 1);
    platform::SpawnOptions options;
    options.argv = {"xvfb-run", "-a", "-s", "-screen 0 1280x800x24", SNAPWARDEN_APP_BINARY};
    options.searchPath = true;
    options.out = platform::Stdio::null;
    options.err = platform::Stdio::inherit;
    options.extraEnvironment = {"HOME=" + home.path().string(), "TMPDIR=" + temp.path().string(),
                                "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                // Neither the user's session bus nor session manager.
                                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (temp / "no-bus").string(),
                                "SESSION_MANAGER=", "XDG_CURRENT_DESKTOP=",
                                "SNAPWARDEN_SNAPSHOT_DIR=" + shots.string()};
    platform::ChildProcess child(options);

    // Wait for the window and the end of the first search.
    QJsonObject state;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    bool ready = false;
    while (std::chrono::steady_clock::now() < deadline && !child.finished()) {
        state = readState(shots / "state.json");
        if (state.value("visible").toBool() && !state.value("isFinding").toBool(true) &&
            state.value("screen").toString() == "sources")
            ready = true;
        if (ready) break;
        child.waitFor(200ms);
    }
    ASSERT_TRUE(ready) << "the program did not show its library list";
    std::vector<std::string> names;
    for (const auto& value : state.value("libraries").toArray()) names.push_back(value.toString().toStdString());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Test-13.0.0", "Test-14.6.0"}));
    EXPECT_TRUE(fs::exists(shots / "window-sources.png"));

    // The session folder exists while the program runs...
    const fs::path root = temp / "app.snapwarden.Snapwarden";
    const pid_t app = static_cast<pid_t>(state.value("pid").toInteger());
    ASSERT_GT(app, 0);
    ASSERT_EQ(::kill(app, SIGTERM), 0);
    ASSERT_TRUE(child.waitFor(30s)) << "the program did not end on SIGTERM";
    EXPECT_TRUE(child.exited());
    EXPECT_EQ(child.exitStatus(), 0);
    // ... and not after it.
    std::error_code ec;
    std::size_t left = 0;
    if (fs::is_directory(root, ec))
        for (const auto& entry : fs::directory_iterator(root, ec)) {
            (void)entry;
            ++left;
        }
    EXPECT_EQ(left, 0u) << "a temporary session folder was left behind";
}

}  // namespace
