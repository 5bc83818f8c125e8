/*
 * Tests how voice memo recordings are read from SQLite stores and turned into records and store
 * items. Each test builds a database with VoiceMemosBuilder, then reads it back through readAll or
 * the module and checks titles, dates, folders, durations, keys and errors. Automatic titles and
 * fingerprint keys depend on the current calendar zone, so tests fix it with a scoped zone before
 * reading. The module test also checks that audio presence is judged from files found through a
 * tree source beside each store.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "platform/Calendar.h"
#include "recovery-engine/sources/MacTreeAccess.h"
#include "recovery-engine/sources/VantorError.h"
#include "recovery-engine/sources/VantorHash.h"
#include "recovery-engine/stores/StandardModules.h"
#include "recovery-engine/stores/VoiceMemosModule.h"
#include "support/TempDir.h"
#include "support/VoiceMemosBuilder.h"

using namespace vantor;
using testsupport::SQLCell;
namespace fs = std::filesystem;

namespace {

// Wraps a C string as std::string so builder rows can mix text cells with number and nullptr
// cells.
SQLCell text(const char* t) { return std::string(t); }

// Opens a copying reader, reads every recording with a fresh RunControl, and closes the reader
// before returning the records by value.
std::vector<VoiceMemoRecord> readAll(const fs::path& db) {
    auto reader = courtleaf::SQLiteReader::copying(db);
    RunControl control;
    auto records = VoiceMemosModule::readRecordings(*reader, control);
    reader->close();
    return records;
}

// Returns the VantorError that body throws; if nothing is thrown it records a test failure and
// returns a placeholder error so callers can still inspect it. Other exception types pass through.
VantorError errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const VantorError& e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return VantorError::unreadable("", "");
}

// Builds a folder source rooted at root so the module can look up audio files relative to the
// store paths.
std::shared_ptr<MacTreeAccess> tree(const fs::path& root) {
    return std::make_shared<MacTreeAccess>(
        VantorSource{"live", VantorSourceKind::folder, "Folder", std::nullopt, root.native(), false, std::nullopt}, root,
        10, false);
}

}  // namespace

TEST(VoiceMemos, RecordsFromTheDatabase) {
    // Automatic titles render the date in the current zone; every expected title below assumes
    // Paris.
    platform::calendar::ScopedCurrentZone zone("Europe/Paris");
    testsupport::TempDir dir;
    {
        // The builder sits in its own scope so it is destroyed before the database is read.
        testsupport::VoiceMemosBuilder b(dir / "CloudRecordings.db");
        // Three folders: a named one, an empty name and a null name; records pointing at 2 or 3
        // end up with no folder.
        b.folder(1, text("Interviews")).folder(2, text("")).folder(3, nullptr);
        // Custom label gives a non-automatic title, the path is cut to its last component, and the
        // unique id yields the lowercased key "memo:abc-1".
        b.recording({{"ZPATH", text("/var/mobile/Media/Recordings/20240101 101010.m4a")}, {"ZCUSTOMLABEL", text("Talk")},
                     {"ZDATE", 733622400.9}, {"ZDURATION", 245.5}, {"ZUNIQUEID", text("AbC-1")},
                     {"ZFOLDER", std::int64_t{1}}});
        // No label and no id: the title is "Recording" plus the date with the .9 floored away, and
        // the key falls back to a fingerprint.
        b.recording({{"ZPATH", text("b.m4a")}, {"ZDATE", 733622400.9}, {"ZFOLDER", std::int64_t{2}}});
        // The trailing slash is ignored; the title is the file name without extension, "Memo 1".
        b.recording({{"ZPATH", text("dir/Memo 1.m4a/")}, {"ZDURATION", 2678400.0}, {"ZFOLDER", std::int64_t{3}}});
        // No path and no date give the bare title "Recording"; this duration of 2678400.5 is not
        // kept, while 2678400.0 above is.
        b.recording({{"ZDURATION", 2678400.5}});
        // Empty path gives an empty title and no audio name; the negative duration is dropped.
        b.recording({{"ZPATH", text("")}, {"ZDURATION", -1.0}});
        // This evicted row with a local duration of 5 is not among the eight records read, so the
        // indexes below shift by one after it.
        b.recording({{"ZPATH", text("e.m4a")}, {"ZEVICTIONDATE", 700000000.0}, {"ZLOCALDURATION", 5.0}});
        // A ZDATE of 0 is kept as Date{0}, which the title shows as 2001-01-01 01:00:00 in Paris.
        b.recording({{"ZPATH", text("f.m4a")}, {"ZEVICTIONDATE", 700000000.0}, {"ZLOCALDURATION", 0.0},
                     {"ZDATE", 0.0}});
        // A negative fractional date is floored for the title, giving :19 rather than :20.
        b.recording({{"ZPATH", text("g.m4a")}, {"ZEVICTIONDATE", 700000000.0}, {"ZDATE", -1000000000.5}});
        // A date of 4e9 is not kept, so the title falls back to the path.
        b.recording({{"ZPATH", text("h")}, {"ZDATE", 4e9}});
    }
    const auto records = readAll(dir / "CloudRecordings.db");
    // Nine rows written, eight records read.
    ASSERT_EQ(records.size(), 8u);
    const VoiceMemoRecord& talk = records[0];
    EXPECT_EQ(talk.title, "Talk");
    EXPECT_FALSE(talk.titleIsAutomatic);
    EXPECT_EQ(talk.audioName, std::optional<std::string>("20240101 101010.m4a"));
    EXPECT_EQ(talk.folder, std::optional<std::string>("Interviews"));
    EXPECT_EQ(talk.duration, std::optional<double>(245.5));
    EXPECT_EQ(talk.itemKey(), "memo:abc-1");
    EXPECT_FALSE(talk.store);

    EXPECT_EQ(records[1].title, "Recording 2024-04-01 02:00:00");  // in the current zone, seconds floored
    EXPECT_TRUE(records[1].titleIsAutomatic);
    EXPECT_FALSE(records[1].folder);  // an empty folder name
    // Fingerprint parts are the stored path, the date as whole Unix seconds (1711929600, shown as
    // 02:00:00 in Paris), and the automatic title.
    EXPECT_EQ(records[1].itemKey(),
              "memofp:" + VantorHash::contentHash({"b.m4a", "1711929600", "Recording 2024-04-01 02:00:00"}));
    EXPECT_EQ(records[2].title, "Memo 1");
    EXPECT_EQ(records[2].audioName, std::optional<std::string>("Memo 1.m4a"));
    EXPECT_EQ(records[2].duration, std::optional<double>(2678400.0));
    EXPECT_FALSE(records[2].folder);
    EXPECT_EQ(records[3].title, "Recording");
    EXPECT_FALSE(records[3].duration);
    EXPECT_EQ(records[4].title, "");
    EXPECT_FALSE(records[4].audioName);
    EXPECT_FALSE(records[4].duration);
    EXPECT_TRUE(records[5].audioEvicted);  // f: evicted without local audio
    EXPECT_EQ(records[5].date, std::optional<platform::Date>(platform::Date{0}));
    EXPECT_EQ(records[5].title, "Recording 2001-01-01 01:00:00");
    EXPECT_EQ(records[6].title, "Recording 1969-04-24 23:13:19");  // before 1970, floored
    EXPECT_FALSE(records[7].date);
    EXPECT_EQ(records[7].title, "h");

    // Another zone, other automatic titles and other fingerprint keys.
    platform::calendar::ScopedCurrentZone tokyo("Asia/Tokyo");
    // Under Tokyo the same date titles seven hours later, so the fingerprint key changes while the
    // id-based key does not.
    const auto elsewhere = readAll(dir / "CloudRecordings.db");
    EXPECT_EQ(elsewhere[1].title, "Recording 2024-04-01 09:00:00");
    EXPECT_NE(elsewhere[1].itemKey(), records[1].itemKey());
    EXPECT_EQ(elsewhere[0].itemKey(), records[0].itemKey());

    // A JSON round trip must yield an equal record, and an unset store is left out of the JSON.
    const nlohmann::json j = talk;
    EXPECT_EQ(j.get<VoiceMemoRecord>(), talk);
    EXPECT_FALSE(j.contains("store"));
}

TEST(VoiceMemos, Layouts) {
    {  // The older database.
        testsupport::TempDir dir;
        testsupport::VoiceMemosBuilder::Options o;
        o.tables = {"ZRECORDING"};
        // Older layout: recordings in ZRECORDING and folder names in ZENCRYPTEDNAME, read as
        // stored.
        o.folderNameColumn = "ZENCRYPTEDNAME";
        testsupport::VoiceMemosBuilder b(dir / "Recordings.db", o);
        b.folder(4, text("Secret")).recording({{"ZPATH", text("x.m4a")}, {"ZFOLDER", std::int64_t{4}}}).close();
        const auto records = readAll(dir / "Recordings.db");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].folder, std::optional<std::string>("Secret"));
    }
    {  // Both tables: the current one is read; no folder table at all.
        testsupport::TempDir dir;
        testsupport::VoiceMemosBuilder::Options o;
        o.tables = {"ZCLOUDRECORDING", "ZRECORDING"};
        o.folderTable = false;
        testsupport::VoiceMemosBuilder b(dir / "CloudRecordings.db", o);
        // With both tables only ZCLOUDRECORDING is read; ZFOLDER 1 with no folder table gives no
        // folder rather than an error.
        b.recording({{"ZPATH", text("cloud.m4a")}, {"ZFOLDER", std::int64_t{1}}}, "ZCLOUDRECORDING");
        b.recording({{"ZPATH", text("old.m4a")}}, "ZRECORDING");
        b.close();
        const auto records = readAll(dir / "CloudRecordings.db");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].audioName, std::optional<std::string>("cloud.m4a"));
        EXPECT_FALSE(records[0].folder);
    }
    {  // No path column, but identifiers.
        testsupport::TempDir dir;
        testsupport::VoiceMemosBuilder::Options o;
        o.omitColumns = {"ZPATH", "ZLOCALDURATION"};
        testsupport::VoiceMemosBuilder b(dir / "CloudRecordings.db", o);
        // Without ZPATH a unique id is enough; with ZLOCALDURATION absent, the eviction date alone
        // marks the audio evicted.
        b.recording({{"ZUNIQUEID", text("U")}, {"ZEVICTIONDATE", 1.0}}).close();
        const auto records = readAll(dir / "CloudRecordings.db");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_FALSE(records[0].audioName);
        EXPECT_TRUE(records[0].audioEvicted);
    }
    struct Case {
        std::set<std::string> tables;
        std::set<std::string> omit;
        std::string missing;
    };
    // No recordings table reports ZCLOUDRECORDING; a table lacking both path and id reports that
    // table's ZPATH.
    const Case cases[] = {{{"ZOTHER"}, {}, "ZCLOUDRECORDING"},
                          {{"ZCLOUDRECORDING"}, {"ZPATH", "ZUNIQUEID"}, "ZCLOUDRECORDING.ZPATH"},
                          {{"ZRECORDING"}, {"ZPATH", "ZUNIQUEID"}, "ZRECORDING.ZPATH"}};
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        testsupport::VoiceMemosBuilder::Options o;
        o.tables = c.tables;
        o.omitColumns = c.omit;
        testsupport::VoiceMemosBuilder(dir / "CloudRecordings.db", o).close();
        const VantorError e = errorOf([&] { readAll(dir / "CloudRecordings.db"); });
        EXPECT_EQ(e.kind(), VantorError::Kind::missingTables);
        EXPECT_EQ(e.tables(), std::vector<std::string>{c.missing});
        EXPECT_EQ(e.app(), VantorAppID::voiceMemos);
    }
}

TEST(VoiceMemos, DurationsAndKeys) {
    // Durations round to the nearest second with halves up (59.5 gives 1:00); hours appear only
    // from 3600 on and never roll into days.
    const std::pair<double, const char*> cases[] = {{245.4, "4:05"}, {245.5, "4:06"}, {3723, "1:02:03"},
                                                    {0, "0:00"},     {59.5, "1:00"},  {3599.5, "1:00:00"},
                                                    {2678400, "744:00:00"}};
    for (const auto& [seconds, expected] : cases) EXPECT_EQ(VoiceMemosModule::durationText(seconds), expected);

    VoiceMemoRecord a;
    a.title = "T";
    a.audioName = "a.m4a";
    a.date = platform::Date{100.7};
    VoiceMemoRecord b = a;
    b.date = platform::Date{100.2};
    b.duration = 3;
    // Dates in the same whole second give the same fingerprint, and duration takes no part in it.
    EXPECT_EQ(a.itemKey(), b.itemKey());  // same whole second
    EXPECT_TRUE(StoreItem::isFallbackKey(a.itemKey()));
    // An empty uid counts as absent, so the fingerprint key is kept.
    a.uid = "";
    EXPECT_EQ(a.itemKey(), b.itemKey());
    a.uid = "MEMO-Uid";
    // A uid key is lowercased.
    EXPECT_EQ(a.itemKey(), "memo:memo-uid");
    VoiceMemoRecord before = b;
    before.date = platform::Date{-978307200.0 - 1.5};  // 1969-12-31 23:59:58.5, toward zero: -1
    // For the key, Unix seconds are truncated toward zero (-1.5 gives "-1"), unlike the floored
    // title.
    EXPECT_EQ(before.itemKey(), "memofp:" + VantorHash::contentHash({"a.m4a", "-1", "T"}));
}

TEST(VoiceMemos, ModuleReadsFilesAndAudio) {
    testsupport::TempDir dir;
    const std::string media = "Media/Recordings", group = "Group/Recordings";
    // Two stores hold the same first four ids; the group store adds "four".
    for (const std::string& folder : {media, group}) {
        testsupport::VoiceMemosBuilder b(dir / folder / "CloudRecordings.db");
        b.recording({{"ZPATH", text("one.m4a")}, {"ZUNIQUEID", text("ONE")}, {"ZDURATION", 61.0}});
        b.recording({{"ZPATH", text("two.m4a")}, {"ZUNIQUEID", text("TWO")}, {"ZEVICTIONDATE", 1.0}});
        b.recording({{"ZPATH", text("three.m4a")}, {"ZUNIQUEID", text("THREE")}});
        b.recording({{"ZPATH", text("..")}, {"ZUNIQUEID", text("DOTS")}});
        if (folder == group) b.recording({{"ZPATH", text("four.m4a")}, {"ZUNIQUEID", text("FOUR")}});
    }
    testsupport::writeFile(dir / media / "one.m4a", "audio");
    testsupport::writeFile(dir / media / "three.m4a", "");
    testsupport::writeFile(dir / group / "four.m4a", "audio");
    testsupport::writeFile(dir / group / "two.m4a", "audio");  // beside the second database only

    const auto source = tree(dir.path());
    const std::vector<StoreFile> files = {{dir / media / "CloudRecordings.db", media + "/CloudRecordings.db", false},
                                          {dir / group / "CloudRecordings.db", group + "/CloudRecordings.db", false}};
    const VoiceMemosModule module;
    RunControl control;
    const auto records = module.read(*source, files, control);
    // Group rows whose ids were already read from the media store are not returned again, so five
    // records remain.
    ASSERT_EQ(records.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(records[i].store, std::optional<StoreFile>(files[0]));
    EXPECT_EQ(records[4].store, std::optional<StoreFile>(files[1]));

    const auto items = module.items(*source, files, control);
    ASSERT_EQ(items.size(), 5u);
    struct Expect {
        std::string key;
        bool present;
        std::string note;
    };
    // two is evicted, so it counts as absent even though two.m4a lies beside the group store; the
    // empty three.m4a and the ".." path count as absent too.
    const Expect expected[] = {{"memo:one", true, "audio not in any backup"},
                               {"memo:two", false, "audio in iCloud only"},
                               {"memo:three", false, "audio not in any backup"},
                               {"memo:dots", false, "audio not in any backup"},
                               {"memo:four", true, "audio not in any backup"}};
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(expected[i].key);
        EXPECT_EQ(items[i].key, expected[i].key);
        EXPECT_EQ(items[i].payloadPresent, std::optional<bool>(expected[i].present));
        EXPECT_EQ(items[i].payloadMissingNote, std::optional<std::string>(expected[i].note));
        EXPECT_EQ(items[i].kind, "memo");
        EXPECT_FALSE(items[i].keyIsFallback);
    }
    // 61 seconds gives "1:01"; a record without duration has no subtitle.
    EXPECT_EQ(items[0].subtitle, std::optional<std::string>("1:01"));
    EXPECT_FALSE(items[1].subtitle);
    // Content hash parts in order: title, an empty slot, duration in seconds, audio name, an empty
    // slot.
    EXPECT_EQ(items[0].contentHash,
              VantorHash::contentHash({"one", std::nullopt, "61", "one.m4a", std::nullopt}));

    VoiceMemoRecord bare;
    bare.title = "x";
    // A record with no audio name and no store never counts as present.
    EXPECT_FALSE(VoiceMemosModule::audioPresent(bare, *source));

    RunControl cancelled;
    // A cancelled control makes read throw a cancelled error instead of returning records.
    cancelled.cancel();
    EXPECT_EQ(errorOf([&] { module.read(*source, files, cancelled); }).kind(), VantorError::Kind::cancelled);
    // The voice memos module comes last among the standard modules.
    const auto all = StandardModules::all();
    EXPECT_EQ(all.back()->app(), VantorAppID::voiceMemos);
}
