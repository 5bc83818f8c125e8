/*
 * Tests VoiceMemosWriter, which copies recordings' audio from a source into a recovery folder, and
 * VoiceMemosImporter, which passes the copies to the Voice Memos app. The writer names each copy
 * from its date and title, sets the copy's times from the date and keeps only some extended
 * attributes. It records every written file in RecoveryJournal so a run can be undone, writes a
 * CSV index of all recordings, and turns per-recording failures into notes. The fixture holds the
 * source folder, a Berlin time zone and a journal per test. Seam hooks inject a competing file or
 * a cancel at exact points of the copy.
 */
#include "recovery-engine/recovery/VoiceMemosWriter.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unicode/timezone.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "recovery-engine/recovery/RecoveryError.h"
#include "recovery-engine/recovery/RecoveryJournal.h"
#include "recovery-engine/recovery/RecoverySeams.h"
#include "recovery-engine/sources/VantorError.h"
#include "support/PrivateMountNamespace.h"
#include "support/RecoveryPython.h"
#include "support/TempDir.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;
using Memo = VoiceMemosWriter::Memo;

// A source whose store files lie in one folder: companions are the files
// beside the store.
class FolderSource : public SourceAccess {
public:
    // A fixed id of "s1"; the other source fields keep their defaults.
    explicit FolderSource(fs::path folder) : folder_(std::move(folder)) { source_.id = "s1"; }
    VantorSource source() const override { return source_; }
    std::vector<StoreFile> storeFiles(const StoreLocation&) const override { return {store()}; }
    std::optional<StoreFile> companionFile(const std::string& name, const StoreFile& beside) const override {
        const fs::path file = beside.url.parent_path() / name;
        std::error_code ec;
        // symlink_status lets a dangling link still count as present, so the writer sees it and
        // decides for itself. A stat error leaves ec set and is treated as absent.
        if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
        return StoreFile{file, name, false};
    }
    std::vector<StoreLocation::UnverifiedPlace> unverifiedFinds(const StoreLocation&) const override { return {}; }
    StoreFile store() const { return StoreFile{folder_ / "CloudRecordings.db", "CloudRecordings.db", false}; }

private:
    fs::path folder_;
    VantorSource source_;
};

class ScopedZone {
public:
    // adoptDefault takes ownership of the new zone, and the destructor hands back the saved one,
    // so the expected local-time file names do not depend on the machine's zone.
    explicit ScopedZone(const char* id) : saved_(icu::TimeZone::createDefault()) {
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(id));
    }
    ~ScopedZone() { icu::TimeZone::adoptDefault(saved_); }

private:
    icu::TimeZone* saved_;
};

// Probes whether this filesystem accepts user.* extended attributes; the attribute checks below
// are skipped when it does not.
bool userAttributesWork(const fs::path& folder) {
    testsupport::writeFile(folder / ".xattr-probe", "");
    const bool ok = ::setxattr((folder / ".xattr-probe").c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(folder / ".xattr-probe");
    return ok;
}

std::string attribute(const fs::path& file, const char* name) {
    char buffer[256];
    const ssize_t n = ::getxattr(file.c_str(), name, buffer, sizeof buffer);
    return n < 0 ? std::string("<none>") : std::string(buffer, static_cast<std::size_t>(n));
}

class VoiceMemosWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(store);
        // Each test writes to its own journal, so an undo only ever sees that test's files.
        RecoveryJournal::begin(dir / "journal");
    }
    void TearDown() override {
        // The hook is cleared before the journal ends so a hook that captures a test's locals
        // cannot fire after they are gone.
        setRecoverySeamHook({});
        RecoveryJournal::finish();
    }
    // Writes the audio file beside the store. bytes 0 writes an empty file, and std::nullopt
    // writes nothing, which the writer must treat as "not found".
    Memo memo(const std::string& title, const std::optional<std::string>& audio, std::size_t bytes = 0) {
        Memo m;
        m.title = title;
        m.audioName = audio;
        m.store = source.store();
        if (audio && bytes > 0) {
            std::string content(bytes, '\0');
            // Deterministic bytes that vary with position and title length, so a byte-for-byte
            // compare catches a copy from the wrong file.
            for (std::size_t i = 0; i < bytes; ++i) content[i] = static_cast<char>((i * 7919 + title.size()) & 0xFF);
            testsupport::writeFile(store / *audio, content);
        } else if (audio) {
            testsupport::writeFile(store / *audio, "");
        }
        return m;
    }

    // Member order matters: store is built from dir, and source from store.
    testsupport::TempDir dir{"memos"};
    fs::path store = dir / "source/Recordings";
    FolderSource source{store};
    ScopedZone zone{"Europe/Berlin"};
};

TEST_F(VoiceMemosWriterTest, FileNames) {
    // 2024-05-17 14:03:09 in Berlin (summer time) is 12:03:09 UTC.
    const platform::Date when = platform::Date::fromUnix(1715947389.0);
    struct Case {
        std::string title;
        std::optional<platform::Date> date;
        bool automatic;
        std::optional<std::string> audio;
        std::string name;
    };
    // A dated, non-automatic title is prefixed with the local date. An automatic title is used as
    // it stands, with ':' replaced by '-'. A known extension is kept in lower case, while an
    // unknown one, none, or a dot only in a folder part becomes .m4a. '/' and ':' in a title each
    // become '-', and an empty title becomes "Recording".
    const Case cases[] = {
        {"Lecture", when, false, "ABC.M4A", "2024-05-17 14.03.09 - Lecture.m4a"},
        {"Recording 2024-05-17 14:03:09", when, true, "ABC.m4a", "Recording 2024-05-17 14-03-09.m4a"},
        {"Talk", std::nullopt, false, "x.opus", "Talk.m4a"},
        {"Talk", std::nullopt, false, std::nullopt, "Talk.m4a"},
        {"Talk", std::nullopt, false, "x.WAV", "Talk.wav"},
        {"Talk", std::nullopt, false, "dir.v2/noext", "Talk.m4a"},
        {"//::", std::nullopt, false, "a.caf", "----.caf"},
        {"", std::nullopt, false, "a.qta", "Recording.qta"},
    };
    for (const Case& c : cases) {
        Memo m;
        m.title = c.title;
        m.date = c.date;
        m.titleIsAutomatic = c.automatic;
        m.audioName = c.audio;
        EXPECT_EQ(VoiceMemosWriter::fileName(m), c.name) << c.title;
    }
}

TEST_F(VoiceMemosWriterTest, IndexCells) {
    Memo m;
    m.title = "=SUM(A1)";
    m.duration = -5.5;
    m.folder = "He said \"hi\"";
    // Cells are always quoted and inner quotes are doubled. A value starting with '=' or '-' gets
    // a leading apostrophe, so the duration -5.5 is cut toward zero to "-5" and then written as
    // "'-5". A missing date or folder gives an empty cell.
    EXPECT_EQ(VoiceMemosWriter::indexRow(m, "x.m4a"), "\"'=SUM(A1)\",\"\",\"'-5\",\"He said \"\"hi\"\"\",\"x.m4a\"");
    m.title = "two\r\nlines";
    m.duration = 59.9;
    m.folder.reset();
    m.date = platform::Date::fromUnix(0);
    // "\r\n" in a title becomes "\n", 59.9 is cut to "59", and the date is written in UTC as
    // 19700101T000000Z.
    EXPECT_EQ(VoiceMemosWriter::indexRow(m, "(audio not in any backup)"),
              "\"two\nlines\",\"19700101T000000Z\",\"59\",\"\",\"(audio not in any backup)\"");
    // A duration that is not finite, or too large for a whole number, leaves the cell empty
    // instead of failing.
    for (const double odd : {double(NAN), double(INFINITY), 1e300}) {
        m.duration = odd;
        EXPECT_EQ(VoiceMemosWriter::indexRow(m, "f"), "\"two\nlines\",\"19700101T000000Z\",\"\",\"\",\"f\"");
    }
    // '+', '@', a tab and '-' also start a formula-like cell and get the apostrophe.
    for (const char* lead : {"+1", "@x", "\tx", "-x"}) {
        m.title = lead;
        EXPECT_EQ(VoiceMemosWriter::indexRow(m, "f").substr(0, 2), "\"'") << lead;
    }
}

TEST_F(VoiceMemosWriterTest, CopiesAndIndex) {
    const bool attributes = userAttributesWork(store);
    Memo lecture = memo("Lecture", "one.m4a", 300000);
    lecture.date = platform::Date::fromUnix(1715947389.25);
    lecture.duration = 59.9;
    lecture.folder = "Work";
    if (attributes) {
        for (const char* name : {"user.keep", "user.com.apple.quarantine", "user.com.apple.voicememos.audioDigest"})
            ::setxattr((store / "one.m4a").c_str(), name, "v", 1, 0);
    }
    // Same title and date as lecture, so its copy needs the " 2" suffix to avoid clashing with the
    // first. Its .M4A extension becomes lower case.
    Memo same = memo("Lecture", "two.M4A", 1000);
    same.date = lecture.date;
    // An empty audio file counts as not found. The evicted memo has no audio at all, and the
    // linked memo's audio is a symlink that must be followed.
    Memo empty = memo("Empty", "empty.m4a", 0);
    Memo evicted = memo("Cloud", std::nullopt);
    evicted.audioEvicted = true;
    Memo linked = memo("Linked", "target.wav", 5000);
    fs::create_symlink(store / "target.wav", store / "link.wav");
    linked.audioName = "link.wav";

    const RecoveryFolder folder(dir / "out", dir / "home");
    RunControl control;
    const auto result = VoiceMemosWriter().recoverMemos({lecture, same, empty, evicted, linked}, source, folder, control);
    const std::vector<fs::path> files = {dir / "out/2024-05-17 14.03.09 - Lecture.m4a",
                                         dir / "out/2024-05-17 14.03.09 - Lecture 2.m4a", dir / "out/Linked.wav",
                                         dir / "out/Voice Memos index.csv"};
    EXPECT_EQ(result.files, files);
    // Three copies are made: the empty and evicted memos only reach the index.
    EXPECT_EQ(result.itemCount, 3);
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    // The modification and access times come from the memo date, fraction included: .25 s is
    // 250000000 ns.
    EXPECT_EQ(st.st_mtim.tv_sec, 1715947389);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
    EXPECT_EQ(st.st_atim.tv_sec, 1715947389);
    EXPECT_EQ(testsupport::readFile(files[0]), testsupport::readFile(store / "one.m4a"));
    EXPECT_EQ(testsupport::readFile(files[1]), testsupport::readFile(store / "two.M4A"));
    EXPECT_EQ(testsupport::readFile(files[2]), testsupport::readFile(store / "target.wav"));
    EXPECT_FALSE(fs::is_symlink(files[2]));
    if (attributes) {
        // Ordinary attributes are copied, while the quarantine and digest attributes are left off
        // the copy without being removed from the source.
        EXPECT_EQ(attribute(files[0], "user.keep"), "v");
        EXPECT_EQ(attribute(files[0], "user.com.apple.quarantine"), "<none>");
        EXPECT_EQ(attribute(files[0], "user.com.apple.voicememos.audioDigest"), "<none>");
        EXPECT_EQ(attribute(store / "one.m4a", "user.com.apple.quarantine"), "v");  // the source keeps its own
    }
    // One dropped note per recording without audio, with separate wording for audio held only in
    // iCloud, then a closing note about opening the copies.
    ASSERT_EQ(result.notes.size(), 3u);
    EXPECT_EQ(result.notes[0], (RecoveryNote{RecoveryNote::Severity::dropped, "Empty",
                                             "This recording's audio file is in no backup Quillkeep can reach, so only "
                                             "its title and date could be listed, in the index file."}));
    EXPECT_EQ(result.notes[1].message,
              "The audio is stored only in iCloud and is in no backup Quillkeep can reach, so only the title and date "
              "could be listed, in the index file.");
    EXPECT_EQ(result.notes[2].message,
              "\"Open in Voice Memos\" hands the copied files to the Voice Memos app's own import; you can also just "
              "keep the files.");
    // Every copy and the index are in the journal.
    EXPECT_EQ(RecoveryJournal::currentEntries().size(), 1u + 4u);

    // Python's strict csv reader checks that the index parses. It also checks the UTF-8 byte order
    // mark and exactly 6 CRLF line ends, one for the header and one for each of the five memos.
    const auto run = testsupport::runDebianPython(R"PY(
import csv, json, sys
raw = open(sys.argv[1], 'rb').read()
assert raw.startswith(b'\xef\xbb\xbf')
assert raw.count(b'\r\n') == 6 and raw.endswith(b'\r\n')
with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:
    print(json.dumps(list(csv.reader(f, strict=True))))
)PY",
                                                  {files[3].string()});
    ASSERT_TRUE(run.exited && run.exitStatus == 0) << run.err;
    // Every memo has a row, including those without audio, which get a placeholder in the File
    // column. A memo without a date has an empty date cell.
    EXPECT_EQ(nlohmann::json::parse(run.out), nlohmann::json::parse(R"J([
        ["Title", "Date (UTC)", "Duration seconds", "Folder", "File"],
        ["Lecture", "20240517T120309Z", "59", "Work", "2024-05-17 14.03.09 - Lecture.m4a"],
        ["Lecture", "20240517T120309Z", "", "", "2024-05-17 14.03.09 - Lecture 2.m4a"],
        ["Empty", "", "", "", "(audio not in any backup)"],
        ["Cloud", "", "", "", "(audio not in any backup)"],
        ["Linked", "", "", "", "Linked.wav"]])J"));
    EXPECT_TRUE(testsupport::readFile(files[3]).starts_with("\xEF\xBB\xBFTitle,Date (UTC),Duration seconds,Folder,File\r\n"));
}

TEST_F(VoiceMemosWriterTest, NothingFoundStillWritesTheIndex) {
    const RecoveryFolder folder(dir / "out", dir / "home");
    RunControl control;
    // "gone.m4a" is written empty by memo(), so both recordings are not found. The removal
    // afterwards only cleans up.
    const auto result = VoiceMemosWriter().recoverMemos({memo("A", std::nullopt), memo("B", "gone.m4a")}, source, folder, control);
    fs::remove(store / "gone.m4a");
    EXPECT_EQ(result.files, std::vector<fs::path>{dir / "out/Voice Memos index.csv"});
    EXPECT_EQ(result.itemCount, 0);
    ASSERT_EQ(result.notes.size(), 2u);
    for (const auto& note : result.notes) EXPECT_EQ(note.severity, RecoveryNote::Severity::dropped);
    // An empty memo list throws instead of writing an index.
    EXPECT_THROW(VoiceMemosWriter().recoverMemos({}, source, folder, control), RecoveryError);
}

TEST_F(VoiceMemosWriterTest, FailedCopiesBecomeNotes) {
    const RecoveryFolder folder(dir / "out", dir / "home");
    Memo taken = memo("Taken", "taken.m4a", 100);
    Memo fifo = memo("Pipe", std::nullopt);
    ASSERT_EQ(::mkfifo((store / "pipe.m4a").c_str(), 0600), 0);
    fifo.audioName = "pipe.m4a";
    // A FIFO and a device have no size: they count as not found, and reading
    // them never blocks the recovery.
    Memo device = memo("Device", std::nullopt);
    fs::create_symlink("/dev/zero", store / "zero.m4a");
    device.audioName = "zero.m4a";
    bool once = true;
    // After the writer picks "Taken.m4a" and before it copies, another file takes that name. The
    // copy must fail with EEXIST and leave the other file as it is.
    setRecoverySeamHook([&](RecoverySeam seam) {
        if (seam == RecoverySeam::nameChosen && once) {
            once = false;
            testsupport::writeFile(dir / "out/Taken.m4a", "theirs");
        }
    });
    RunControl control;
    const auto result = VoiceMemosWriter().recoverMemos({taken, fifo, device}, source, folder, control);
    setRecoverySeamHook({});
    // The competing file still has its own content: the writer did not overwrite it.
    EXPECT_EQ(testsupport::readFile(dir / "out/Taken.m4a"), "theirs");
    EXPECT_EQ(result.itemCount, 0);
    ASSERT_EQ(result.notes.size(), 3u);
    // A failed copy is a warning, not a drop, and carries the system error text.
    EXPECT_EQ(result.notes[0], (RecoveryNote{RecoveryNote::Severity::warning, "Taken",
                                             std::string("This recording could not be copied (") + std::strerror(EEXIST) +
                                                 "). Check that the destination folder has free space and can be written "
                                                 "to."}));
    EXPECT_EQ(result.notes[1].severity, RecoveryNote::Severity::dropped);  // a FIFO holds no data
    EXPECT_EQ(result.notes[2].severity, RecoveryNote::Severity::dropped);  // a device has no size either
    EXPECT_EQ(result.files, std::vector<fs::path>{dir / "out/Voice Memos index.csv"});
    // The failed copy's file is not in the journal's files to undo: nothing of ours is left.
    RecoveryJournal::undoCurrentRun();
    // The undo does not remove the competing file, because the failed copy was never recorded as
    // the writer's own.
    EXPECT_EQ(testsupport::readFile(dir / "out/Taken.m4a"), "theirs");
}

TEST_F(VoiceMemosWriterTest, CancelledBeforeARecording) {
    const RecoveryFolder folder(dir / "out", dir / "home");
    RunControl control;
    Memo first = memo("First", "first.m4a", 10);
    // The first recorded journal entry, after the first copy, triggers the cancel, so the writer
    // must throw before it starts the second recording.
    setRecoverySeamHook([&](RecoverySeam seam) {
        if (seam == RecoverySeam::entryRecorded) control.cancel();
    });
    EXPECT_THROW(VoiceMemosWriter().recoverMemos({first, memo("Second", "second.m4a", 10)}, source, folder, control),
                 VantorError);
    setRecoverySeamHook({});
    EXPECT_TRUE(fs::exists(dir / "out/First.m4a"));
    EXPECT_FALSE(fs::exists(dir / "out/Second.m4a"));
    // The copy made before the cancel is still in the journal and is removed by the undo.
    RecoveryJournal::undoCurrentRun();
    EXPECT_FALSE(fs::exists(dir / "out/First.m4a"));
}

TEST_F(VoiceMemosWriterTest, FillingDiskGivesNotesThenCannotWrite) {
    const fs::path point = dir / "small";
    fs::create_directories(point);
    std::vector<Memo> memos;
    // Six recordings of 131072 bytes (128 KiB each) against a 256k tmpfs, so at most two can fit.
    for (int i = 0; i < 6; ++i) memos.push_back(memo("Memo " + std::to_string(i), "m" + std::to_string(i) + ".m4a", 131072));
    // Failures are collected into the returned string instead of EXPECTs, and the test expects
    // that string to be empty. The journal is begun inside the callback, in its own folder, so the
    // undo works on the small mount.
    const auto result = testsupport::runInPrivateMountNamespace([&]() -> std::string {
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=256k") != 0) return std::string("mount: ") + std::strerror(errno);
        RecoveryJournal::begin(dir / "journal-small");
        std::string problems;
        try {
            const RecoveryFolder folder(point / "out", dir / "home");
            RunControl control;
            // Two copies fill the 64 pages exactly: the others fail, and so does the index.
            (void)VoiceMemosWriter().recoverMemos(memos, source, folder, control);
            problems += "no error\n";
        } catch (const RecoveryError& error) {
            if (error.kind() != RecoveryError::Kind::cannotWrite) problems += "kind\n";
            // Once the disk is full, the run must end with cannotWrite naming the index file, not
            // with a per-copy note.
            if (error.path() != (point / "out/Voice Memos index.csv").string()) problems += "path " + error.path() + "\n";
        } catch (const std::exception& error) {
            problems += std::string("unexpected ") + error.what() + "\n";
        }
        // Failed copies left nothing partial: every copy present is whole.
        int whole = 0;
        for (const auto& item : fs::directory_iterator(point / "out")) {
            if (item.path().extension() == ".m4a") {
                if (fs::file_size(item.path()) != 131072) problems += "partial copy " + item.path().string() + "\n";
                ++whole;
            }
        }
        // At least one copy but not all six may exist, and each one must be whole.
        if (whole < 1 || whole >= 6) problems += "copies: " + std::to_string(whole) + "\n";
        RecoveryJournal::undoCurrentRun();
        // The undo must remove the output folder as well as the copies in it.
        if (fs::exists(point / "out")) problems += "undo left files\n";
        RecoveryJournal::finish();
        return problems;
    });
    // Skips the test where a private mount namespace cannot be made.
    SNAP_PRIVATE_NAMESPACE_OR_SKIP(result);
    EXPECT_EQ(result.failure, "");
}

TEST(VoiceMemosImporterTest, BatchesAndStatuses) {
    testsupport::TempDir dir("import");
    std::vector<fs::path> files;
    for (int i = 0; i < 45; ++i) {
        files.push_back(dir / ("r" + std::to_string(i) + ".m4a"));
        testsupport::writeFile(files.back(), "a");
    }
    testsupport::writeFile(dir / "notes.txt", "t");
    // A non-audio file and a missing file are mixed into the 45 recordings; neither is counted or
    // passed on.
    files.insert(files.begin() + 3, dir / "notes.txt");
    files.insert(files.begin() + 5, dir / "missing.m4a");
    std::vector<std::pair<fs::path, std::vector<std::string>>> calls;
    int failing = -1;
    const VoiceMemosImporter importer([&](const fs::path& program, const std::vector<std::string>& arguments) {
        calls.emplace_back(program, arguments);
        return static_cast<int>(calls.size()) == failing ? 1 : 0;
    });
    // Files go in batches of 20: "-a", "Voice Memos" and 20 paths make 22 arguments, and the last
    // batch of 5 makes 7.
    EXPECT_EQ(importer.importFiles(files), 45);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].first, fs::path("/usr/bin/open"));
    EXPECT_EQ(calls[0].second.size(), 22u);
    EXPECT_EQ(calls[1].second.size(), 22u);
    EXPECT_EQ(calls[2].second.size(), 7u);
    EXPECT_EQ(calls[0].second[0], "-a");
    EXPECT_EQ(calls[0].second[1], "Voice Memos");
    EXPECT_EQ(calls[0].second[2], files[0].string());
    calls.clear();
    failing = 2;
    // With the second of the three batches failing, only 20 + 5 = 25 files count as imported.
    EXPECT_EQ(importer.importFiles(files), 25);

    EXPECT_TRUE(VoiceMemosImporter::openArguments({}, 20).empty());
    // openArguments filters by extension regardless of case and does not check that the files
    // exist. A batch size of 1 gives one call per file.
    EXPECT_EQ(VoiceMemosImporter::openArguments({"/a.MP3", "/b.txt", "/c.caf"}, 1),
              (std::vector<std::vector<std::string>>{{"-a", "Voice Memos", "/a.MP3"}, {"-a", "Voice Memos", "/c.caf"}}));

    const VoiceMemosImporter throwing([](const fs::path&, const std::vector<std::string>&) -> int {
        throw std::runtime_error("launcher broke");
    });
    // An exception from the launcher is passed on, not counted as a failed batch.
    EXPECT_THROW(throwing.importFiles(files), std::runtime_error);
    try {
        // The test expects the default launcher to throw VoiceMemosImportError here instead of
        // starting a process.
        VoiceMemosImporter().importFiles(files);
        ADD_FAILURE() << "the default launcher ran something";
    } catch (const VoiceMemosImportError& error) {
        EXPECT_STREQ(error.what(), "Voice Memos is not available on this system.");
    }
    // An empty list returns 0 before any launcher is reached.
    EXPECT_EQ(VoiceMemosImporter().importFiles({}), 0);
}

TEST(VoiceMemosImporterTest, RunProcess) {
    // runProcess returns the child's exit status, and throws std::system_error when the program
    // cannot be started.
    EXPECT_EQ(VoiceMemosImporter::runProcess("/bin/true", {}), 0);
    EXPECT_EQ(VoiceMemosImporter::runProcess("/bin/false", {}), 1);
    EXPECT_EQ(VoiceMemosImporter::runProcess("/bin/sh", {"-c", "exit 7"}), 7);
    EXPECT_THROW(VoiceMemosImporter::runProcess("/nonexistent/open", {"-a", "Voice Memos"}), std::system_error);
}

}  // namespace
}  // namespace vantor
