// The real program on a virtual X display, worked through its own window as a
// user would (the automation folder's commands click its buttons): it finds a
// library in the home folder, scans it, exports it, hides and comes back on a
// second launch, and ends on a signal; and a quit during an export leaves the
// export's folder marked as unfinished. Each run has a home, settings, runtime
// folder and temporary folder of its own, and leaves no process behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "platform/ChildProcess.h"
#include "support/PhotosLibraryBuilder.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every process of one run carries this variable; /proc shows who is left.
std::vector<pid_t> processesMarked(const std::string& marker) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string item;
        while (std::getline(text, item, '\0'))
            if (item == marker) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

std::string contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Every path below a folder, one a line, for failure messages.
std::string listing(const fs::path& folder) {
    std::string text;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        text += fs::relative(it->path(), folder).string() + "\n";
    return text;
}

struct Photo {
    std::string name;     // the original file name
    std::string album;    // empty: in no album
    std::string bytes;
};

class RealProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!platform::programExists("xvfb-run")) {
            if (std::getenv("CI")) FAIL() << "xvfb-run is missing";
            GTEST_SKIP() << "xvfb-run is not installed";
        }
        root_ = std::make_unique<testsupport::TempDir>("e2e");
        home = root_->path() / "home";
        temp = root_->path() / "tmp";
        runtime = root_->path() / "runtime";
        destination = root_->path() / "Exports";
        for (const fs::path& p : {home / "Pictures", temp, runtime, destination}) fs::create_directories(p);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        // Past the onboarding, as on a second launch.
        testsupport::writeFile(home / ".config/Snapwarden/Snapwarden.conf", "[General]\nonboarding.done=true\n");

        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        control = fs::path(SNAPWARDEN_BUILD_DIR) / "app-screenshots" / "end-to-end" / info->name();
        fs::remove_all(control);
        fs::create_directories(control);
        fs::permissions(control, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::replace);
        std::random_device random;
        marker = "SNAPWARDEN_E2E_RUN=" + std::to_string(::getpid()) + "-" + std::to_string(random());
    }

    void TearDown() override {
        program_.reset();  // terminates and reaps xvfb-run when it is still there
        if (marker.empty()) return;
        // xvfb-run ends its X server without waiting for it: give it a moment.
        auto left = processesMarked(marker);
        for (int i = 0; i < 100 && !left.empty(); ++i) {
            std::this_thread::sleep_for(100ms);
            left = processesMarked(marker);
        }
        EXPECT_TRUE(left.empty()) << left.size() << " processes of the run were left behind";
        for (pid_t pid : left) ::kill(pid, SIGKILL);
    }

    // A library made the way Photos lays one out: an album of two photos and
    // one photo in no album, each original with bytes of its own.
    void makeLibrary() {
        testsupport::PhotosLibraryBuilder builder;
        std::vector<std::int64_t> family;
        for (int n = 1; n <= 3; ++n) {
            testsupport::PhotosLibraryBuilder::Photo photo;
            std::string bytes(40'000 + n * 1'000, '\0');
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + n * 7) & 0xff);
            photo.fileContents = bytes;
            photo.originalFileName = "IMG_" + std::to_string(n) + ".JPG";
            const auto pk = builder.addPhoto(photo);
            if (n <= 2) family.push_back(pk);
            photos.push_back({*photo.originalFileName, n <= 2 ? "Family" : "", bytes});
        }
        builder.addAlbum("Family", family);
        builder.build(home / "Pictures", "Holiday");
    }

    void start() {
        platform::SpawnOptions options;
        // A display number of this process's own, so parallel runs rarely race for one.
        const std::string display = std::to_string(200 + ::getpid() % 3000);
        options.argv = {"xvfb-run", "-a", "-n", display, "-s", "-screen 0 1280x800x24", SNAPWARDEN_APP_BINARY};
        options.searchPath = true;
        options.out = platform::Stdio::null;
        options.err = platform::Stdio::inherit;
        options.extraEnvironment = environment("xcb");
        program_ = std::make_unique<platform::ChildProcess>(options);
        // The window is up and the first search has ended.
        commands({"wait visible true", "wait screen sources", "wait isFinding false"});
        waitDone(3, 120s);
        pid = static_cast<pid_t>(state().value("pid").toInteger());
        ASSERT_GT(pid, 0);
    }

    std::vector<std::string> environment(const std::string& platform) const {
        return {"HOME=" + home.string(),
                "TMPDIR=" + temp.string(),
                "XDG_CONFIG_HOME=" + (home / ".config").string(),
                "XDG_CACHE_HOME=" + (home / ".cache").string(),
                "XDG_DATA_HOME=" + (home / ".local/share").string(),
                "XDG_RUNTIME_DIR=" + runtime.string(),
                "XDG_CURRENT_DESKTOP=",
                "SESSION_MANAGER=",
                // No session bus: the run must not ask the user's desktop to stay awake.
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_->path() / "no-bus").string(),
                "QT_QPA_PLATFORM=" + platform,
                "SNAPWARDEN_AUTOMATION=" + control.string(),
                marker};
    }

    void commands(const std::vector<std::string>& lines) {
        std::ofstream out(control / "commands", std::ios::app);
        for (const auto& line : lines) out << line << '\n';
        sent += static_cast<int>(lines.size());
    }

    QJsonObject state() const {
        QFile f(QString::fromStdString((control / "state.json").string()));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }

    // Waits until the program has done `count` commands; fails on a failed one.
    void waitDone(int count, Clock::duration limit = 60s) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const std::string log = contentsOf(control / "log");
            ASSERT_EQ(log.find("failed "), std::string::npos) << log;
            int done = 0;
            for (std::size_t at = 0; (at = log.find("done ", at)) != std::string::npos; at += 5) ++done;
            if (done >= count) return;
            ASSERT_FALSE(program_->finished()) << "the program ended early:\n" << log;
            program_->waitFor(100ms);
        }
        FAIL() << "the program did not do its commands in time:\n" << contentsOf(control / "log");
    }

    void waitAll(Clock::duration limit = 60s) { waitDone(sent, limit); }

    // Ends on a signal; true when the whole run (the program and its X
    // server) ended within the limit.
    bool endsWithin(Clock::duration limit) { return program_->waitFor(limit); }

    void expectCleanEnd() {
        ASSERT_TRUE(program_->finished());
        EXPECT_TRUE(program_->exited()) << "ended by signal " << program_->exitStatus();
        EXPECT_EQ(program_->exitStatus(), 0);
        EXPECT_NE(::kill(pid, 0), 0) << "the program is still there";
        std::error_code ec;
        std::size_t left = 0;
        for (const auto& entry : fs::directory_iterator(temp / "app.snapwarden.Snapwarden", ec)) {
            (void)entry;
            ++left;
        }
        EXPECT_EQ(left, 0u) << "a temporary session folder was left behind";
    }

    // A PNG picture at least as wide as the window's smallest width.
    void expectScreenshot(const std::string& name) {
        const std::string bytes = contentsOf(control / (name + ".png"));
        ASSERT_GE(bytes.size(), 24u) << name;
        EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
        std::uint32_t width = 0;
        for (int i = 16; i < 20; ++i) width = (width << 8) | static_cast<unsigned char>(bytes[i]);
        EXPECT_GE(width, 780u) << name;
    }

    // Through the library list and the scan to the export sheet with a
    // destination chosen and the export ready to start.
    void toReadyExport() {
        commands({"screenshot 1-library-list", "scan Holiday", "wait screen results", "screenshot 2-results",
                  "click export", "wait sheet setup", "click chooseFolder", "choose-folder " + destination.string(),
                  "wait enabled:startExport true", "screenshot 3-export-sheet"});
        waitAll(120s);
    }

    fs::path home, temp, runtime, destination, control;
    std::string marker;
    std::vector<Photo> photos;
    pid_t pid = 0;
    int sent = 0;

private:
    std::unique_ptr<testsupport::TempDir> root_;
    std::unique_ptr<platform::ChildProcess> program_;
};

TEST_F(RealProgram, FindsScansExportsComesBackAndEndsOnSigterm) {
    makeLibrary();
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<std::string> names;
    for (const auto& value : state().value("libraries").toArray()) names.push_back(value.toString().toStdString());
    EXPECT_NE(std::find(names.begin(), names.end(), "Holiday"), names.end());
    ASSERT_NO_FATAL_FAILURE(toReadyExport());
    commands({"click startExport", "wait sheet outcome", "wait outcome finished", "screenshot 4-export-done",
              "click done", "wait sheet none", "screenshot 5-back-to-results"});
    ASSERT_NO_FATAL_FAILURE(waitAll(120s));

    // The export: each original in its album folder (or by year when in no
    // album), byte for byte, with the report and the READ ME.
    const fs::path exported = destination / "Holiday export";
    ASSERT_TRUE(fs::is_directory(exported)) << listing(destination);
    EXPECT_FALSE(fs::exists(destination / "Holiday export (incomplete)"));
    EXPECT_TRUE(fs::is_regular_file(exported / "Snapwarden report.csv"));
    EXPECT_TRUE(fs::is_regular_file(exported / "READ ME.txt"));
    EXPECT_FALSE(fs::exists(exported / ".snapwarden"));
    for (const Photo& photo : photos) {
        fs::path copy;
        if (!photo.album.empty()) {
            copy = exported / "Albums" / photo.album / photo.name;
        } else {
            for (const auto& entry : fs::recursive_directory_iterator(exported / "Not in any album"))
                if (entry.path().filename() == photo.name) copy = entry.path();
        }
        ASSERT_TRUE(fs::is_regular_file(copy)) << photo.name;
        EXPECT_TRUE(contentsOf(copy) == photo.bytes) << copy;
        EXPECT_TRUE(fs::is_regular_file(fs::path(copy).replace_extension(".xmp"))) << copy;
        EXPECT_NE(contentsOf(exported / "Snapwarden report.csv").find(photo.name), std::string::npos) << photo.name;
    }

    // Closing the window keeps the program; launching it again brings the
    // window back, and the second launch ends at once.
    commands({"close-window", "wait visible false", "mark closed"});
    ASSERT_NO_FATAL_FAILURE(waitAll());
    {
        // The second launch only knocks on the socket: it needs no display.
        platform::SpawnOptions again;
        again.argv = {SNAPWARDEN_APP_BINARY};
        again.out = platform::Stdio::null;
        again.err = platform::Stdio::inherit;
        again.extraEnvironment = environment("offscreen");
        platform::ChildProcess second(again);
        ASSERT_TRUE(second.waitFor(60s)) << "the second launch did not end";
        EXPECT_TRUE(second.exited());
        EXPECT_EQ(second.exitStatus(), 0);
    }
    commands({"wait visible true", "screenshot 6-reopened"});
    ASSERT_NO_FATAL_FAILURE(waitAll());
    for (const char* shot : {"1-library-list", "2-results", "3-export-sheet", "4-export-done", "5-back-to-results",
                             "6-reopened"})
        expectScreenshot(shot);

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(endsWithin(30s)) << "the program did not end on SIGTERM";
    expectCleanEnd();
}

// The same way through a library the real Photos made.
TEST_F(RealProgram, ExportsASamplePhotosLibrary) {
    const fs::path sample = fs::path(SNAPWARDEN_SHARED_DATA) / "photos-libraries" / "Test-14.6.0.photoslibrary";
    if (!fs::is_directory(sample)) {
        if (std::getenv("CI")) FAIL() << "sample library missing";
        GTEST_SKIP() << "no sample library";
    }
    testsupport::copyTree(sample, home / "Pictures" / sample.filename());
    ASSERT_NO_FATAL_FAILURE(start());
    commands({"scan Test-14.6.0", "wait screen results", "screenshot 1-results", "trigger export", "wait sheet setup",
              "click chooseFolder", "choose-folder " + destination.string(), "wait enabled:startExport true",
              "click startExport", "wait sheet outcome", "screenshot 2-export-done"});
    ASSERT_NO_FATAL_FAILURE(waitAll(300s));
    const QJsonObject done = state();
    const fs::path folder = done.value("outcomeFolder").toString().toStdString();
    EXPECT_EQ(folder, destination / "Test-14.6.0 export") << done.value("outcome").toString().toStdString();
    ASSERT_TRUE(fs::is_directory(folder)) << listing(destination);
    EXPECT_TRUE(fs::is_regular_file(folder / "READ ME.txt"));
    EXPECT_TRUE(fs::is_regular_file(folder / "Snapwarden report.csv"));
    std::size_t copies = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().extension() != ".xmp" && entry.path().parent_path() != folder)
            ++copies;
    EXPECT_GT(copies, 0u);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(endsWithin(30s));
    expectCleanEnd();
}

// A quit during an export asks first; "Stop and Quit" stops the export, which
// leaves its folder marked "(incomplete)" with the unfinished READ ME and
// report, and the program ends. SIGINT and SIGHUP take the same way.
TEST_F(RealProgram, QuitDuringAnExportStopsItAndLeavesTheFolderIncomplete) {
    makeLibrary();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(toReadyExport());
    commands({"hold-export until-stopped", "click startExport", "wait exportHeld true", "wait sheet running",
              "screenshot 4-exporting"});
    ASSERT_NO_FATAL_FAILURE(waitAll());

    // "Keep Running" first: the export goes on.
    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    commands({"wait shown:confirmQuit true", "screenshot 5-stop-the-export", "click keepRunning",
              "wait shown:confirmQuit false", "wait exporting true", "wait exportHeld true"});
    ASSERT_NO_FATAL_FAILURE(waitAll());

    ASSERT_EQ(::kill(pid, SIGINT), 0);
    commands({"wait shown:confirmQuit true", "click stopAndQuit"});
    ASSERT_TRUE(endsWithin(60s)) << "the program did not end after \"Stop and Quit\"\n"
                                 << contentsOf(control / "log");
    expectCleanEnd();
    expectScreenshot("4-exporting");
    expectScreenshot("5-stop-the-export");

    const fs::path unfinished = destination / "Holiday export (incomplete)";
    ASSERT_TRUE(fs::is_directory(unfinished)) << listing(destination);
    EXPECT_FALSE(fs::exists(destination / "Holiday export"));
    EXPECT_TRUE(fs::is_regular_file(unfinished / "READ ME - NOT FINISHED.txt"));
    EXPECT_TRUE(fs::is_regular_file(unfinished / "Snapwarden report (not finished).csv"));
    EXPECT_TRUE(fs::is_regular_file(unfinished / ".snapwarden/state.json"));
}

// An export that does not stop (its run, and the call that waits for it,
// never come back) is cut off five seconds after "Stop and Quit": the program
// still ends cleanly, and the folder stays marked as unfinished.
TEST_F(RealProgram, AnExportThatIgnoresTheStopIsEndedAnyway) {
    makeLibrary();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(toReadyExport());
    commands({"hold-export ignoring-stop", "click startExport", "wait exportHeld true"});
    ASSERT_NO_FATAL_FAILURE(waitAll());
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    commands({"wait shown:confirmQuit true", "click stopAndQuit", "mark stopped"});
    ASSERT_NO_FATAL_FAILURE(waitAll());
    ASSERT_TRUE(endsWithin(60s)) << "the program did not end after \"Stop and Quit\"";
    expectCleanEnd();
    const fs::path unfinished = destination / "Holiday export (incomplete)";
    ASSERT_TRUE(fs::is_directory(unfinished)) << listing(destination);
    // Marked as not finished from its start; the export never came to its
    // end, which writes the unfinished report: the program ended without it.
    EXPECT_TRUE(fs::is_regular_file(unfinished / "READ ME - NOT FINISHED.txt"));
    EXPECT_FALSE(fs::exists(unfinished / "Snapwarden report (not finished).csv"));
    EXPECT_TRUE(fs::is_regular_file(unfinished / ".snapwarden/state.json"));
    EXPECT_FALSE(fs::exists(destination / "Holiday export"));
}

// Without an export each of the three signals ends the program at once.
TEST_F(RealProgram, EachQuitSignalEndsAnIdleProgramCleanly) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        fs::remove(control / "log");
        fs::remove(control / "commands");
        fs::remove(control / "state.json");
        sent = 0;
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_EQ(::kill(pid, sig), 0);
        ASSERT_TRUE(endsWithin(30s));
        expectCleanEnd();
    }
}

}  // namespace
