/*
 * Tests VantorRecovery::recover. It takes the items picked for one app, reads them again from each
 * source through module callbacks, writes results into a RecoveryFolder and returns an outcome
 * with files, notes, counts and a handoff. FakeAccess stands for a source whose store is a folder
 * and which can be made to throw a set error. The fixture registers three sources, a RunControl
 * that records progress text, and callbacks for contacts, Safari, calendar and voice memos that
 * return fixed data filtered by the keys asked for. A journal run is begun in SetUp, which the
 * tests rely on to check that failed or cancelled runs leave no output folder. The key helpers for
 * events, reminders and memos get their own test at the end.
 */
#include "recovery-engine/recovery/RecoveryRun.h"

#include <gtest/gtest.h>
#include <unicode/timezone.h>

#include "recovery-engine/recovery/RecoveryError.h"
#include "recovery-engine/recovery/RecoveryJournal.h"
#include "recovery-engine/recovery/RecoverySeams.h"
#include "recovery-engine/sources/VantorError.h"
#include "recovery-engine/sources/VantorHash.h"
#include "support/TempDir.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;
using Modules = RecoveryModules;

// A source whose store is a folder; it can be told to refuse.
class FakeAccess : public SourceAccess {
public:
    // Creates the store folder at once, so audio files can be written beside store.db before any
    // run.
    FakeAccess(std::string id, std::string title, VantorSourceKind kind, fs::path folder)
        : folder_(std::move(folder)) {
        source_.id = std::move(id);
        source_.title = std::move(title);
        source_.kind = kind;
        fs::create_directories(folder_);
    }
    VantorSource source() const override { return source_; }
    // A set refusal is thrown on every call. Otherwise the one store file is named with the source
    // id, and the voice memo callback uses that name to find its memos.
    std::vector<StoreFile> storeFiles(const StoreLocation&) const override {
        if (refusal) throw *refusal;
        return {StoreFile{folder_ / "store.db", source_.id, false}};
    }
    // Returns a file next to the store, named as asked, only when it exists on disk. Otherwise it
    // returns nullopt.
    std::optional<StoreFile> companionFile(const std::string& name, const StoreFile& beside) const override {
        const fs::path file = beside.url.parent_path() / name;
        if (!fs::exists(file)) return std::nullopt;
        return StoreFile{file, name, false};
    }
    std::vector<StoreLocation::UnverifiedPlace> unverifiedFinds(const StoreLocation&) const override { return {}; }

    // When set, every storeFiles call throws this error, standing for a source that cannot be
    // read.
    std::optional<VantorError> refusal;
    fs::path folder() const { return folder_; }

private:
    VantorSource source_;
    fs::path folder_;
};

// An empty foundIn becomes just the item's own source.
RecoverableItem item(VantorAppID app, std::string key, ItemStatus status, std::string source,
                     std::vector<std::string> foundIn = {}) {
    RecoverableItem it;
    it.app = app;
    it.item.key = std::move(key);
    it.status = status;
    it.sourceID = source;
    it.foundIn = foundIn.empty() ? std::vector<std::string>{source} : std::move(foundIn);
    return it;
}

class RecoveryRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        RecoveryJournal::begin(dir / "journal");
        // The map's ascending id order (a-mac, b-backup, c-old) differs from this listing order,
        // which the progress checks below depend on.
        for (const auto& [id, title, kind] : {std::tuple{"b-backup", "iPhone backup", VantorSourceKind::iPhoneBackup},
                                              std::tuple{"a-mac", "Time Machine 2024", VantorSourceKind::timeMachine},
                                              std::tuple{"c-old", "Older backup", VantorSourceKind::iPhoneBackup}}) {
            auto access = std::make_shared<FakeAccess>(id, title, kind, dir / "sources" / id);
            accesses[id] = access;
            sources[id] = access;
        }
        // Progress text is collected in order. A fraction given here fails the test.
        control = std::make_unique<RunControl>([this](const std::string& text, std::optional<double> fraction) {
            progress.push_back(text);
            EXPECT_FALSE(fraction);
        });

        // Contacts: two per source, keyed by source.
        modules.contacts = Modules::Contacts{StoreLocation{}, [](const SourceAccess& access, const std::vector<StoreFile>&,
                                                                  RunControl&, bool photos, const Modules::Keys& only) {
                                                 // Contacts must be read with photos requested.
                                                 EXPECT_TRUE(photos);
                                                 std::vector<Modules::ContactItem> out;
                                                 for (const char* name : {"ann", "bob"}) {
                                                     const std::string key = "c:" + std::string(name);
                                                     // Only keys asked for come back, so c:gone is never
                                                     // returned and counts as not found.
                                                     if (!only.count(key)) continue;
                                                     Modules::ContactItem c;
                                                     c.key = key;
                                                     c.contact.uid = std::string(name) + "-uid";
                                                     // The display name carries the source id, so tests
                                                     // can see which source each card came from and in
                                                     // what order.
                                                     c.contact.displayName = std::string(name) + " from " + access.source().id;
                                                     out.push_back(c);
                                                 }
                                                 return out;
                                             }};
        modules.safari = Modules::Safari{StoreLocation{}, [](const SourceAccess&, const std::vector<StoreFile>&,
                                                             RunControl&, const Modules::Keys& keys) {
                                             Modules::SafariItems items;
                                             // Each key asked for yields one item. bm:bad gets a
                                             // javascript: URL.
                                             if (keys.count("bm:1")) items.bookmarks.push_back({"One", "https://one.example/", {}, false, {}});
                                             if (keys.count("bm:bad")) items.bookmarks.push_back({"Bad", "javascript:x", {}, false, {}});
                                             if (keys.count("tg:1")) items.tabGroups.push_back({"Group", std::nullopt, {}});
                                             return items;
                                         }};
        modules.calendar = Modules::Calendar{
            StoreLocation{},
            [this](const std::vector<StoreFile>&, RunControl&) {
                // Two Weekly events a week apart, one undated, and one with a NaN date. The first
                // has a fractional second, and its key truncates to event:weekly@1700000000.
                Modules::CalendarItems items;
                items.events.push_back({"Weekly", platform::Date::fromUnix(1700000000.9), {}});
                items.events.push_back({"Weekly", platform::Date::fromUnix(1700604800), {}});
                items.events.push_back({"Once", std::nullopt, {}});
                items.events.push_back({"Broken", platform::Date{NAN}, {}});
                items.reminders.push_back({"Rem-1", false, {}});
                // The second reminder has an rfp: id and true as its second field.
                items.reminders.push_back({"rfp:abc", true, {}});
                (void)this;
                return items;
            },
            [this](const std::vector<Modules::CalendarEvent>& events, const std::vector<Modules::Reminder>& reminders,
                   const RecoveryFolder& folder, RunControl&, platform::Date) {
                // Keeps the events and the reminder count for the test to check. An .ics file is
                // written only when there are events and an .md file only when there are
                // reminders, and one info note is added.
                writtenEvents = events;
                writtenReminders = reminders.size();
                RecoveryResult result;
                if (!events.empty()) result.files.push_back(folder.write("BEGIN:VCALENDAR\r\n", "Calendar - Home.ics"));
                if (!reminders.empty()) result.files.push_back(folder.write("# Reminders\n", "Reminders.md"));
                result.itemCount = static_cast<int>(events.size() + reminders.size());
                result.notes.push_back({RecoveryNote::Severity::info, std::nullopt, "calendar writer note"});
                return result;
            }};
        modules.voiceMemos = Modules::VoiceMemos{StoreLocation{}, [this](const SourceAccess&, const std::vector<StoreFile>& files, RunControl&) {
                                                     std::vector<Modules::MemoItem> out;
                                                     // The store file's name is the source id, so each
                                                     // source returns only its own memos, each pointing
                                                     // at that source's store file.
                                                     const std::string id = files.at(0).name;
                                                     for (const auto& [key, memo] : memos[id]) {
                                                         Modules::MemoItem m;
                                                         m.uid = key;
                                                         m.memo = memo;
                                                         m.memo.store = files[0];
                                                         out.push_back(m);
                                                     }
                                                     return out;
                                                 }};
    }
    void TearDown() override {
        setRecoverySeamHook({});
        RecoveryJournal::finish();
    }

    VoiceMemosWriter::Memo memoWithAudio(const std::string& source, const std::string& title, const std::string& audio,
                                         bool present) {
        VoiceMemosWriter::Memo memo;
        memo.title = title;
        memo.audioName = audio;
        // The audio is written beside that source's store only when present is true, so its
        // absence can be tested.
        if (present) testsupport::writeFile(accesses[source]->folder() / audio, "audio of " + title + " in " + source);
        return memo;
    }

    // Every run writes into dir/out. The fixed time 1715947389 falls on 2024-05-17, the date
    // expected in the contacts file name.
    RecoveryOutcome run(VantorAppID app, const std::vector<RecoverableItem>& items) {
        const RecoveryFolder folder(dir / "out", dir / "home");
        return VantorRecovery::recover(app, items, sources, folder, *control, platform::Date::fromUnix(1715947389), modules);
    }

    testsupport::TempDir dir{"run"};
    std::map<std::string, std::shared_ptr<FakeAccess>> accesses;
    SourceMap sources;
    std::unique_ptr<RunControl> control;
    std::vector<std::string> progress;
    Modules modules;
    std::map<std::string, std::vector<std::pair<std::string, VoiceMemosWriter::Memo>>> memos;
    std::vector<Modules::CalendarEvent> writtenEvents;
    std::size_t writtenReminders = 0;
};

TEST_F(RecoveryRunTest, ContactsAcrossSourcesWithOtherAppsIgnored) {
    // The Safari item is ignored because the run is for contacts, and c:gone is not returned by
    // the module, making notFound 1.
    const auto outcome = run(VantorAppID::contacts,
                             {item(VantorAppID::contacts, "c:ann", ItemStatus::missing, "b-backup"),
                              item(VantorAppID::safari, "bm:1", ItemStatus::missing, "b-backup"),
                              item(VantorAppID::contacts, "c:bob", ItemStatus::changed, "a-mac"),
                              item(VantorAppID::contacts, "c:gone", ItemStatus::missing, "a-mac")});
    EXPECT_EQ(outcome.app, VantorAppID::contacts);
    EXPECT_EQ(outcome.folder, dir / "out");
    EXPECT_EQ(outcome.notFound, 1);
    // Sources in ascending id order: a-mac first.
    EXPECT_EQ(progress, (std::vector<std::string>{"Reading Contacts from Time Machine 2024",
                                                  "Reading Contacts from iPhone backup", "Writing files"}));
    // The first file is the combined card file, which is also the only file handed off.
    ASSERT_EQ(outcome.result.files.size(), 3u);
    EXPECT_EQ(outcome.result.files[0], dir / "out/Recovered Contacts 2024-05-17.vcf");
    const std::string combined = testsupport::readFile(outcome.result.files[0]);
    EXPECT_EQ(combined.find("bob-uid"), std::string::npos);  // exists today: no uid
    EXPECT_NE(combined.find("UID:ann-uid"), std::string::npos);
    // Cards follow source order, so a-mac's bob comes before b-backup's ann.
    EXPECT_LT(combined.find("bob from a-mac"), combined.find("ann from b-backup"));
    ASSERT_GE(outcome.result.notes.size(), 3u);
    // bob comes from the Time Machine source, so the first note counts one card from a Mac copy.
    EXPECT_EQ(outcome.result.notes[0].message,
              "1 card(s) come from a Mac copy (Time Machine or a folder). Photos, notes and related names are not read "
              "from those copies yet, so these cards come back without them.");
    EXPECT_EQ(outcome.result.itemCount, 2);
    EXPECT_EQ(outcome.handoff.target, RecoveryHandoff::Target::contacts);
    EXPECT_EQ(outcome.handoff.files, std::vector<fs::path>{outcome.result.files[0]});
}

TEST_F(RecoveryRunTest, MissingAndUnreadableSources) {
    // Both a-mac items fail and are left out. z-unplugged is not in the source map, so its item
    // counts as from a backup that is no longer connected.
    accesses["a-mac"]->refusal = VantorError::permissionDenied("/Volumes/TM");
    const auto outcome = run(VantorAppID::contacts,
                             {item(VantorAppID::contacts, "c:ann", ItemStatus::missing, "a-mac"),
                              item(VantorAppID::contacts, "c:bob", ItemStatus::missing, "a-mac"),
                              item(VantorAppID::contacts, "c:ann", ItemStatus::missing, "b-backup"),
                              item(VantorAppID::contacts, "c:x", ItemStatus::missing, "z-unplugged")});
    // Two refused and one unplugged make 3 not found. Only b-backup's ann is recovered.
    EXPECT_EQ(outcome.notFound, 3);
    ASSERT_GE(outcome.result.notes.size(), 2u);
    EXPECT_EQ(outcome.result.notes[0].message, "2 item(s) could not be read again from Time Machine 2024 (" +
                                                   VantorError::permissionDenied("/Volumes/TM").message() +
                                                   "), so they were left out.");
    EXPECT_EQ(outcome.result.notes[1].message,
              "1 item(s) were found in a backup that is no longer connected, so they were left out.");
    EXPECT_EQ(outcome.result.itemCount, 1);

    // Every item unreadable: the backups are gone, and the folder made for the run is undone.
    const fs::path fresh = dir / "fresh/out";
    // The output folder's parent does not exist yet, so the run creates it.
    const RecoveryFolder folder(fresh, dir / "home");
    try {
        VantorRecovery::recover(VantorAppID::contacts, {item(VantorAppID::contacts, "c:x", ItemStatus::missing, "z-unplugged")},
                                sources, folder, *control, platform::Date{}, modules);
        ADD_FAILURE() << "no error";
    } catch (const RecoveryError& error) {
        EXPECT_EQ(error, RecoveryError::backupsGone());
    }
    // When nothing can be read, recover throws backupsGone and the folder it made is gone
    // afterwards.
    EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(RecoveryRunTest, NothingToWriteUndoesNothing) {
    const RecoveryFolder folder(dir / "kept", dir / "home");
    // notes has no module in the fixture, and the Safari run is given only a contacts item, so
    // each run ends with nothingToWrite.
    for (const VantorAppID app : {VantorAppID::notes, VantorAppID::safari}) {
        try {
            VantorRecovery::recover(app, {item(VantorAppID::contacts, "c:ann", ItemStatus::missing, "b-backup")},
                                    sources, folder, *control, platform::Date{}, modules);
            ADD_FAILURE();
        } catch (const RecoveryError& error) {
            EXPECT_EQ(error, RecoveryError::nothingToWrite());
        }
    }
    // Failing with nothingToWrite leaves the output folder in place.
    EXPECT_TRUE(fs::exists(dir / "kept"));
}

TEST_F(RecoveryRunTest, SafariCountsRefusedItems) {
    // All three Safari items count, the one with the javascript: URL included. Two files are
    // written, and none is handed off.
    const auto outcome = run(VantorAppID::safari, {item(VantorAppID::safari, "bm:1", ItemStatus::missing, "b-backup"),
                                                   item(VantorAppID::safari, "bm:bad", ItemStatus::missing, "b-backup"),
                                                   item(VantorAppID::safari, "tg:1", ItemStatus::missing, "b-backup")});
    EXPECT_EQ(outcome.result.itemCount, 3);
    EXPECT_EQ(outcome.notFound, 0);
    EXPECT_EQ(outcome.handoff.target, RecoveryHandoff::Target::safari);
    EXPECT_TRUE(outcome.handoff.files.empty());
    EXPECT_EQ(outcome.result.files.size(), 2u);
}

TEST_F(RecoveryRunTest, CalendarRecoveredUIDsAndRemindersOnly) {
    const std::string first = "event:weekly@1700000000", second = "event:weekly@1700604800";
    auto outcome = run(VantorAppID::calendarReminders,
                       {item(VantorAppID::calendarReminders, first, ItemStatus::same, "b-backup"),
                        item(VantorAppID::calendarReminders, second, ItemStatus::missing, "b-backup"),
                        item(VantorAppID::calendarReminders, "event:once", ItemStatus::missing, "b-backup"),
                        item(VantorAppID::calendarReminders, "reminder:rem-1", ItemStatus::missing, "b-backup")});
    // Both Weekly events are written, the one marked same included, with uid Weekly-recovered. The
    // undated event keeps its summary Once as its uid.
    ASSERT_EQ(writtenEvents.size(), 3u);
    EXPECT_EQ(writtenEvents[0].uid, "Weekly-recovered");
    EXPECT_EQ(writtenEvents[1].uid, "Weekly-recovered");
    EXPECT_EQ(writtenEvents[2].uid, "Once");
    // Only rem-1 was asked for, so one reminder is written.
    EXPECT_EQ(writtenReminders, 1u);
    // The writer's own note comes first, then a note on repeating reminders.
    ASSERT_EQ(outcome.result.notes.size(), 2u);
    EXPECT_EQ(outcome.result.notes[0].message, "calendar writer note");
    EXPECT_EQ(outcome.result.notes[1].message,
              "Reminders that repeated come back as one-time reminders: their repeat rule is not read from the backup.");
    EXPECT_EQ(outcome.handoff.target, RecoveryHandoff::Target::calendar);
    EXPECT_EQ(outcome.handoff.steps.size(), 4u);

    // With only the rfp: reminder there is no calendar handoff, and the last note is a warning.
    outcome = run(VantorAppID::calendarReminders, {item(VantorAppID::calendarReminders, "rfp:abc", ItemStatus::missing, "b-backup")});
    EXPECT_EQ(outcome.handoff.target, RecoveryHandoff::Target::none);
    EXPECT_EQ(outcome.result.notes.back().severity, RecoveryNote::Severity::warning);
}

TEST_F(RecoveryRunTest, VoiceMemosAudioFromAnOlderSource) {
    // m1's audio is in b-backup. m2's audio is missing there but present in c-old. m3's audio is
    // nowhere: z-unplugged is not connected and a-mac has no memos.
    memos["b-backup"] = {{"m1", memoWithAudio("b-backup", "Here", "here.m4a", true)},
                         {"m2", memoWithAudio("b-backup", "Elsewhere", "else.m4a", false)},
                         {"m3", memoWithAudio("b-backup", "Nowhere", "none.m4a", false)}};
    memos["c-old"] = {{"m2", memoWithAudio("c-old", "Elsewhere (old)", "else.m4a", true)}};
    const auto outcome = run(VantorAppID::voiceMemos,
                             {item(VantorAppID::voiceMemos, "memo:m1", ItemStatus::missing, "b-backup"),
                              item(VantorAppID::voiceMemos, "memo:m2", ItemStatus::missing, "b-backup",
                                   {"b-backup", "c-old"}),
                              item(VantorAppID::voiceMemos, "memo:m3", ItemStatus::missing, "b-backup",
                                   {"b-backup", "z-unplugged", "a-mac"})});
    // m3 has no audio anywhere and is not counted, leaving 2.
    EXPECT_EQ(outcome.result.itemCount, 2);
    // The older source's group comes first, then this source's own.
    ASSERT_EQ(outcome.result.files.size(), 4u);
    // c-old's group is written first. Its index takes the plain name, so the second index becomes
    // Voice Memos index 2.csv.
    EXPECT_EQ(outcome.result.files[0], dir / "out/Elsewhere (old).m4a");
    EXPECT_EQ(testsupport::readFile(outcome.result.files[0]), "audio of Elsewhere (old) in c-old");
    EXPECT_EQ(outcome.result.files[1], dir / "out/Voice Memos index.csv");
    EXPECT_EQ(outcome.result.files[2], dir / "out/Here.m4a");
    EXPECT_EQ(outcome.result.files[3], dir / "out/Voice Memos index 2.csv");
    ASSERT_FALSE(outcome.result.notes.empty());
    EXPECT_EQ(outcome.result.notes[0],
              (RecoveryNote{RecoveryNote::Severity::info, "Elsewhere", "The audio came from an older copy: Older backup."}));
    // Only the audio files are handed off, not the index files.
    EXPECT_EQ(outcome.handoff.files, (std::vector<fs::path>{outcome.result.files[0], outcome.result.files[2]}));
    EXPECT_NE(std::find(progress.begin(), progress.end(), "Looking for the audio in Older backup"), progress.end());
}

TEST_F(RecoveryRunTest, CancellationUndoesTheRun) {
    // Between sources: nothing is written, the run's folder is undone.
    control->cancel();
    // With the control already cancelled, the run throws a VantorError before writing, and the
    // folder made for it is removed.
    EXPECT_THROW(run(VantorAppID::contacts, {item(VantorAppID::contacts, "c:ann", ItemStatus::missing, "a-mac")}), VantorError);
    EXPECT_FALSE(fs::exists(dir / "out"));

    // Inside the Voice Memos writer, after a copy: the copies go again.
    control = std::make_unique<RunControl>();
    memos["b-backup"] = {{"m1", memoWithAudio("b-backup", "One", "one.m4a", true)},
                         {"m2", memoWithAudio("b-backup", "Two", "two.m4a", true)}};
    int copies = 0;
    setRecoverySeamHook([&](RecoverySeam seam) {
        // Cancels at the first half-done copy. A count of 1 afterwards shows no later copy
        // started.
        if (seam == RecoverySeam::copyHalfDone && ++copies == 1) control->cancel();
    });
    EXPECT_THROW(run(VantorAppID::voiceMemos, {item(VantorAppID::voiceMemos, "memo:m1", ItemStatus::missing, "b-backup"),
                                               item(VantorAppID::voiceMemos, "memo:m2", ItemStatus::missing, "b-backup")}),
                 VantorError);
    setRecoverySeamHook({});
    EXPECT_EQ(copies, 1);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(RecoveryRunTest, WriterFailureIsThrownUnchanged) {
    // The writer leaves a partial file and then throws a cannotWrite error.
    modules.calendar->write = [](const std::vector<Modules::CalendarEvent>&, const std::vector<Modules::Reminder>&,
                                 const RecoveryFolder& folder, RunControl&, platform::Date) -> RecoveryResult {
        (void)folder.write("partial", "Calendar - A.ics");
        throw RecoveryError::cannotWrite("/x/Calendar - B.ics", "No space left on device");
    };
    try {
        run(VantorAppID::calendarReminders, {item(VantorAppID::calendarReminders, "event:once", ItemStatus::missing, "b-backup")});
        ADD_FAILURE();
    } catch (const RecoveryError& error) {
        // The error reaches the caller unchanged, and the output folder with the partial file is
        // removed.
        EXPECT_EQ(error, RecoveryError::cannotWrite("/x/Calendar - B.ics", "No space left on device"));
    }
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(RecoveryRunKeysTest, Keys) {
    // eventKey lowercases the id. With a date it appends whole seconds truncated toward zero, so
    // -1.5 gives -1, and an infinite date gives no key.
    EXPECT_EQ(VantorRecovery::eventKey("AbC", std::nullopt), "event:abc");
    EXPECT_EQ(VantorRecovery::eventKey("AbC", platform::Date::fromUnix(-1.5)), "event:abc@-1");
    EXPECT_FALSE(VantorRecovery::eventKey("x", platform::Date{INFINITY}));
    // reminderKey lowercases and prefixes the id unless the second argument is true, in which case
    // the id comes back as given.
    EXPECT_EQ(VantorRecovery::reminderKey("ID-1", false), "reminder:id-1");
    EXPECT_EQ(VantorRecovery::reminderKey("rfp:AB", true), "rfp:AB");
    RecoveryModules::MemoItem memo;
    memo.uid = "UID";
    EXPECT_EQ(VantorRecovery::memoKey(memo), "memo:uid");
    // With an empty uid the key becomes a hash of the audio name, the whole seconds of the date
    // (100.7 gives 100) and the title.
    memo.uid = "";
    memo.memo.title = "T";
    memo.memo.audioName = "a.m4a";
    memo.memo.date = platform::Date::fromUnix(100.7);
    EXPECT_EQ(VantorRecovery::memoKey(memo), "memofp:" + VantorHash::contentHash({"a.m4a", "100", "T"}));
    // A NaN date leaves no fingerprint, so the memo gets no key.
    memo.memo.date = platform::Date{NAN};
    EXPECT_FALSE(VantorRecovery::memoKey(memo));
}

}  // namespace
}  // namespace vantor
