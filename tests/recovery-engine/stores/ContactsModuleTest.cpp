/*
 * Runs ContactsModule end to end against SQLite address books that test builders write on disk.
 * Two layouts are covered: the Mac layout, with its main store and per-account stores under
 * Sources, and the iPhone layout, with a separate pictures database. Each test builds its stores
 * in a TempDir and exposes them through a MacTreeAccess folder source. It then calls read or items
 * with a RunControl, which carries cancellation and collects warnings that takeWarnings hands out.
 * The tests check field mapping, keys and their "#2" suffixes, picture choice, filtering by key
 * set, missing-table errors and cancellation. errorKind and missingNames turn a thrown VantorError
 * into its kind or its list of missing tables.
 */
#include <gtest/gtest.h>

#include <memory>

#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "platform/Calendar.h"
#include "recovery-engine/sources/MacTreeAccess.h"
#include "recovery-engine/sources/VantorError.h"
#include "recovery-engine/sources/VantorHash.h"
#include "recovery-engine/stores/ContactsModule.h"
#include "recovery-engine/stores/StandardModules.h"
#include "support/AddressBookBuilder.h"
#include "support/TempDir.h"

using namespace vantor;
using testsupport::SQLCell;
namespace fs = std::filesystem;

namespace {

// Paths under the source root where the Mac builders write; storeFiles finds the main store and
// one store under each account folder below Sources.
const std::string macStore = "Library/Application Support/AddressBook/AddressBook-v22.abcddb";
const std::string macSources = "Library/Application Support/AddressBook/Sources";

// Wraps a root folder in a folder source whose id also names it, so several sources can be told
// apart.
std::shared_ptr<MacTreeAccess> tree(const fs::path& root, const std::string& id = "live") {
    return std::make_shared<MacTreeAccess>(
        VantorSource{id, VantorSourceKind::folder, "Folder " + id, std::nullopt, root.native(), false, std::nullopt},
        root, 10, false);
}

// A store file handed over as a copied folder hands it: name relative to the root.
StoreFile looseFile(const fs::path& root, const std::string& name) { return StoreFile{root / name, name, false}; }

// Makes a literal into a std::string cell so the builders store it as text; numbers and nullptr
// are passed directly where another type or NULL is wanted.
SQLCell text(const char* t) { return std::string(t); }

double secondsOf(int year, int month, int day) {
    return platform::calendar::date({year, month, day, 0, 0, 0, 1}, "GMT").value().seconds;
}

// Returns the kind of the VantorError that the body throws. If nothing is thrown, the test fails
// and unreadable is returned only to give the function a value; other exception types are not
// caught.
VantorError::Kind errorKind(const std::function<void()>& body) {
    try {
        body();
    } catch (const VantorError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no VantorError";
    return VantorError::Kind::unreadable;
}

// Unlike errorKind, this adds no failure when nothing is thrown and returns an empty list, so
// callers always compare against a non-empty expected list.
std::vector<std::string> missingNames(const std::function<void()>& body) {
    try {
        body();
    } catch (const VantorError& e) {
        return e.tables();
    }
    return {};
}

}  // namespace

// The contacts module must come first in the standard module list.
TEST(ContactsModule, DeclaresItsPlaceAndOrder) {
    const ContactsModule module;
    EXPECT_EQ(module.app(), VantorAppID::contacts);
    EXPECT_EQ(module.storeLocation(), StandardLocations::contacts());
    const auto all = StandardModules::all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front()->app(), VantorAppID::contacts);
}

TEST(ContactsModule, ReadsTheMacStore) {
    testsupport::TempDir dir;
    {
        // The records are read in row order 1, 3, 4, 5, which the indexes into records below rely
        // on.
        testsupport::CoreDataAddressBookBuilder b(dir / macStore);
        // ZEXTERNALUUID wins over ZUNIQUEID for the key, and the organization does not reach the
        // display name because name parts are present.
        b.record(1, {{"ZFIRSTNAME", text("Ann")}, {"ZLASTNAME", text("Lee")}, {"ZTITLE", text("Dr.")},
                     {"ZEXTERNALUUID", text("ABC-123:ABPerson")}, {"ZUNIQUEID", text("ignored")},
                     {"ZBIRTHDAY", -425088000.0}, {"ZCREATIONDATE", 700000000.0},
                     {"ZORGANIZATION", text("Acme")}, {"ZDEPARTMENT", text("R&D")}, {"ZJOBTITLE", text("Chief")}});
        b.record(2, {{"ZORGANIZATION", text("Group")}}, 19);  // a group: left out by entity
        // Entity 23 is still read as a contact, unlike 19 on the line above.
        b.record(3, {{"ZUNIQUEID", text("U-3:ABPerson")}, {"ZBIRTHDAY", secondsOf(1604, 3, 15)}}, 23);
        // An empty external identifier is not replaced by ZUNIQUEID. The out-of-range birthday is
        // kept in unreadableBirthday, written as an integer, and raises one warning.
        b.record(4, {{"ZEXTERNALUUID", text("")}, {"ZUNIQUEID", text("U-4")}, {"ZBIRTHDAY", 1e11}});
        b.record(5, {{"ZUNIQUEID", text("U-5")}, {"ZBIRTHDAY", secondsOf(987, 7, 4)}});
        b.phone(1, text("_$!<Mobile>!$_"), text("+1 555 0100"));
        // A NULL label becomes "", and the entry is kept in insertion order after the labelled
        // one.
        b.phone(1, nullptr, text("222"));
        b.email(1, text("_$!<Work>!$_"), text("ann@example.com"));
        b.url(1, text("_$!<HomePage>!$_"), text("https://ann.example"));
        b.postal(1, text("_$!<Home>!$_"),
                 {{"ZSTREET", text("1 Main St")}, {"ZSUBLOCALITY", text("Old Town")}, {"ZCITY", text("Springfield")},
                  {"ZZIPCODE", text("12345")}, {"ZCOUNTRYNAME", text("USA")}});
        // An address whose only part is a sub-locality counts as empty and is dropped, since the
        // sub-locality is not one of the address fields (the first address loses its one too).
        b.postal(1, text("Other"), {{"ZSUBLOCALITY", text("only a sub-locality")}});
        b.messaging(1, text("_$!<Home>!$_"), text("Jabber"), text("ann@jabber"));
        // An instant message is stored as "instant message <label>", with the value "service user"
        // when a service is present and the user alone when it is NULL.
        b.messaging(1, nullptr, nullptr, text("ann2"));
        // A date goes to unsupported as "date <label>", with its number written out, here "100.5".
        b.date(1, text("_$!<Anniversary>!$_"), 100.5);
        // A phone with a NULL value is kept with an empty value.
        b.phone(4, text("Home"), nullptr);
    }
    const auto source = tree(dir.path());
    const ContactsModule module;
    const auto files = source->storeFiles(module.storeLocation());
    ASSERT_EQ(files.size(), 1u);
    RunControl control;
    // The fourth argument asks for pictures and the fifth is an optional set of keys to keep.
    const auto records = module.read(*source, files, control, true, std::nullopt);
    ASSERT_EQ(records.size(), 4u);

    const ContactRecord& ann = records[0];
    EXPECT_EQ(ann.key, "uid:abc-123");
    EXPECT_EQ(ann.uid, std::optional<std::string>("ABC-123"));
    EXPECT_EQ(ann.displayName, "Dr. Ann Lee");
    EXPECT_EQ(ann.birthday, std::optional<std::string>("1987-07-14"));
    EXPECT_EQ(ann.department, std::optional<std::string>("R&D"));
    EXPECT_EQ(ann.created, std::optional<platform::Date>(platform::Date{700000000.0}));
    EXPECT_EQ(ann.phones, (std::vector<ContactRecord::Value>{{"Mobile", "+1 555 0100"}, {"", "222"}}));
    EXPECT_EQ(ann.emails, (std::vector<ContactRecord::Value>{{"Work", "ann@example.com"}}));
    EXPECT_EQ(ann.urls, (std::vector<ContactRecord::Value>{{"HomePage", "https://ann.example"}}));
    EXPECT_EQ(ann.addresses,
              (std::vector<ContactRecord::Address>{{"Home", "1 Main St", "Springfield", "", "12345", "USA"}}));
    EXPECT_EQ(ann.unsupported, (std::vector<ContactRecord::Value>{{"instant message Home", "Jabber ann@jabber"},
                                                                  {"instant message ", "ann2"},
                                                                  {"date Anniversary", "100.5"}}));
    EXPECT_FALSE(ann.photo);  // a Mac store never has pictures
    EXPECT_FALSE(ann.note);

    // ZUNIQUEID gives the key when there is no external identifier, and its ":ABPerson" suffix is
    // cut from the uid.
    EXPECT_EQ(records[1].key, "uid:u-3");
    EXPECT_EQ(records[1].uid, std::optional<std::string>("U-3"));
    EXPECT_EQ(records[1].birthday, std::optional<std::string>("--03-15"));
    EXPECT_EQ(records[1].displayName, "");

    // An empty external identifier is used as it is and gives a fingerprint.
    EXPECT_EQ(records[2].key.substr(0, 3), "fp:");
    EXPECT_FALSE(records[2].uid);
    EXPECT_EQ(records[2].phones, (std::vector<ContactRecord::Value>{{"Home", ""}}));
    EXPECT_FALSE(records[2].birthday);
    EXPECT_EQ(records[2].unreadableBirthday, std::optional<std::string>("100000000000"));

    EXPECT_EQ(records[3].birthday, std::optional<std::string>("0987-07-04"));
    // Exactly one warning, for the single unreadable birthday; takeWarnings empties the list for
    // later reads.
    EXPECT_EQ(control.takeWarnings(), std::vector<std::string>{ContactsModule::unreadableBirthdayWarning(1)});
}

TEST(ContactsModule, MacStoreLayouts) {
    const ContactsModule module;
    {  // Missing columns are selected as NULL; the key comes from ZUNIQUEID.
        testsupport::TempDir dir;
        testsupport::CoreDataAddressBookBuilder::Options options;
        options.omitColumns = {"ZMIDDLENAME", "ZEXTERNALUUID"};
        // The URL and contact-date tables are optional, so leaving them out still gives a record.
        options.omitTables = {"ZABCDURLADDRESS", "ZABCDCONTACTDATE"};
        testsupport::CoreDataAddressBookBuilder(dir / macStore, options)
            .record(1, {{"ZFIRSTNAME", text("Bo")}, {"ZMIDDLENAME", text("x")}, {"ZUNIQUEID", text("Q:ABPerson")}})
            .close();
        const auto source = tree(dir.path());
        RunControl control;
        const auto records = module.read(*source, source->storeFiles(module.storeLocation()), control, false, {});
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].key, "uid:q");
        EXPECT_FALSE(records[0].middle);
    }
    struct Case {
        std::set<std::string> omitTables;
        std::map<std::string, std::int64_t> entities;
        std::vector<std::string> missing;
    };
    // Required tables that are missing are listed in the module's own order, not the sorted order
    // of the set. An entity table without ABCDContact is reported as that name missing.
    const Case cases[] = {
        {{"ZABCDEMAILADDRESS"}, {{"ABCDContact", 22}}, {"ZABCDEMAILADDRESS"}},
        {{"ZABCDPHONENUMBER", "Z_PRIMARYKEY"}, {{"ABCDContact", 22}}, {"Z_PRIMARYKEY", "ZABCDPHONENUMBER"}},
        {{}, {{"ABCDGroup", 19}}, {"ABCDContact"}},
    };
    for (const Case& c : cases) {
        testsupport::TempDir dir;
        testsupport::CoreDataAddressBookBuilder::Options options;
        options.omitTables = c.omitTables;
        options.entities = c.entities;
        testsupport::CoreDataAddressBookBuilder(dir / macStore, options).close();
        const auto source = tree(dir.path());
        RunControl control;
        const auto files = source->storeFiles(module.storeLocation());
        // Each call of the lambda runs a new read, so both helpers see the same failure.
        auto read = [&] { module.read(*source, files, control, false, std::nullopt); };
        EXPECT_EQ(errorKind(read), VantorError::Kind::missingTables);
        EXPECT_EQ(missingNames(read), c.missing);
    }
}

TEST(ContactsModule, MacHomeWithAccountStores) {
    testsupport::TempDir dir;
    // The main store and account A hold uids that differ only by suffix and case, so both map to
    // "uid:same".
    testsupport::CoreDataAddressBookBuilder(dir / macStore).record(1, {{"ZUNIQUEID", text("Same")}}).close();
    testsupport::CoreDataAddressBookBuilder(dir / macSources / "A" / "AddressBook-v22.abcddb")
        .record(1, {{"ZUNIQUEID", text("same:ABPerson")}, {"ZFIRSTNAME", text("Twin")}})
        .close();
    testsupport::CoreDataAddressBookBuilder(dir / macSources / "B" / "AddressBook-v22.abcddb")
        .record(7, {{"ZUNIQUEID", text("other")}})
        .close();
    const auto source = tree(dir.path());
    const ContactsModule module;
    const auto files = source->storeFiles(module.storeLocation());
    ASSERT_EQ(files.size(), 3u);
    RunControl control;
    // Items follow file order: main store, then account A, then B. A key seen before gets "#2",
    // which is still a uid key, not a fallback.
    const auto items = module.items(*source, files, control);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].key, "uid:same");
    EXPECT_EQ(items[1].key, "uid:same#2");
    EXPECT_EQ(items[1].title, "Twin");
    EXPECT_FALSE(items[1].keyIsFallback);
    EXPECT_EQ(items[2].key, "uid:other");

    // The filter matches the suffixed key, and a Mac store gives no picture even when pictures are
    // asked for.
    const auto chosen = module.read(*source, files, control, true, std::set<std::string>{"uid:same#2"});
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].first, std::optional<std::string>("Twin"));
    EXPECT_FALSE(chosen[0].photo);
}

namespace {

// An iPhone store with every kind of value, and its pictures.
struct PhoneStore {
    // Holds AddressBook.sqlitedb and, when pictures are built, AddressBookImages.sqlitedb.
    testsupport::TempDir dir;
    // Row ids from person(), used to attach pictures and to name persons in tests.
    std::int64_t ann = 0, bob = 0, blank1 = 0, blank2 = 0, gif = 0, tiny = 0, huge = 0, thumbOnly = 0, png = 0;

    // Persons are added in the order read returns them, which the index checks in the tests rely
    // on. Going by the expected results, value types 3, 4, 5, 12, 13, 22, 23 and 46 read as phone,
    // email, address, date, instant message, URL, related name and social profile, and type 99 is
    // not read.
    explicit PhoneStore(bool withImages = true, testsupport::IPhoneAddressBookBuilder::Options options = {}) {
        testsupport::IPhoneAddressBookBuilder b(dir / "AddressBook.sqlitedb", options);
        ann = b.person({{"First", text("Ann")}, {"Last", text("Lee")}, {"ExternalUUID", text("AAA:ABPerson")},
                        {"Birthday", text("1987-07-14")}, {"Note", text("n1")}, {"CreationDate", std::int64_t{700000000}},
                        {"Nickname", text("Annie")}});
        b.value(ann, 3, "_$!<Mobile>!$_", text("+1 555 0100"));
        b.value(ann, 4, "_$!<Home>!$_", text("ann@example.com"));
        // The value of an address row is ignored; its parts come only from its entries.
        const auto address = b.value(ann, 5, "_$!<Work>!$_", text("ignored"));
        b.entry(address, "Street", text("1 Main St")).entry(address, "City", text("Springfield"));
        b.entry(address, "Country", text("US"));
        const auto streetOnly = b.value(ann, 5, "Other", nullptr);
        b.entry(streetOnly, "Street", text("2 Side St"));
        // An address row with no entries is dropped.
        b.value(ann, 5, "NoEntries", text("x"));
        b.value(ann, 12, "_$!<Anniversary>!$_", text("2001-01-01"));
        b.value(ann, 13, std::nullopt, text("ann@im"));
        b.value(ann, 22, "_$!<HomePage>!$_", text("https://ann.example"));
        b.value(ann, 23, "_$!<Mother>!$_", text("Mum"));
        b.value(ann, 46, "_$!<Twitter>!$_", text("@ann"));
        b.value(ann, 99, "?", text("not read"));
        // A bad birthday text is kept as it is in unreadableBirthday and counts toward the
        // warning.
        bob = b.person({{"First", text("Bob")}, {"ExternalUUID", text("BBB")}, {"Birthday", text("1987-13-01")}});
        blank1 = b.person({});
        blank2 = b.person({{"Birthday", text("   ")}});
        gif = b.person({{"ExternalUUID", text("gif")}});
        tiny = b.person({{"ExternalUUID", text("tiny")}});
        huge = b.person({{"ExternalUUID", text("huge")}});
        thumbOnly = b.person({{"ExternalUUID", text("thumb")}});
        // A numeric birthday text is read as seconds and gives "1987-07-14".
        png = b.person({{"ExternalUUID", text("png")}, {"Birthday", text("-425088000")}});
        b.close();
        if (!withImages) return;
        testsupport::IPhoneImagesBuilder images(dir / "AddressBookImages.sqlitedb");
        images.fullSize(ann, testsupport::jpegBytes(100)).thumbnail(ann, testsupport::pngBytes(50));
        // A GIF, an 8-byte picture and a 20,000,000-byte picture are all refused and give no
        // photo.
        images.fullSize(gif, testsupport::gifBytes(100));
        images.fullSize(tiny, testsupport::jpegBytes(8));
        images.fullSize(huge, testsupport::jpegBytes(20000000));
        images.thumbnail(thumbOnly, testsupport::jpegBytes(9));
        // Two full-size rows for one person: the first one written is kept.
        images.fullSize(png, testsupport::pngBytes(64)).fullSize(png, testsupport::jpegBytes(64));
        images.close();
    }
};

}  // namespace

TEST(ContactsModule, ReadsTheIPhoneStoreWithPictures) {
    PhoneStore store;
    const auto source = tree(store.dir.path());
    const ContactsModule module;
    RunControl control;
    const auto records = module.read(*source, {looseFile(store.dir.path(), "AddressBook.sqlitedb")}, control, true,
                                     std::nullopt);
    ASSERT_EQ(records.size(), 9u);
    const ContactRecord& ann = records[0];
    EXPECT_EQ(ann.key, "uid:aaa");
    EXPECT_EQ(ann.displayName, "Ann Lee");
    EXPECT_EQ(ann.note, std::optional<std::string>("n1"));
    EXPECT_EQ(ann.nickname, std::optional<std::string>("Annie"));
    EXPECT_EQ(ann.birthday, std::optional<std::string>("1987-07-14"));
    EXPECT_EQ(ann.phones, (std::vector<ContactRecord::Value>{{"Mobile", "+1 555 0100"}}));
    EXPECT_EQ(ann.emails, (std::vector<ContactRecord::Value>{{"Home", "ann@example.com"}}));
    EXPECT_EQ(ann.urls, (std::vector<ContactRecord::Value>{{"HomePage", "https://ann.example"}}));
    EXPECT_EQ(ann.related, (std::vector<ContactRecord::Value>{{"Mother", "Mum"}}));
    EXPECT_EQ(ann.addresses, (std::vector<ContactRecord::Address>{{"Work", "1 Main St", "Springfield", "", "", "US"},
                                                                  {"Other", "2 Side St", "", "", "", ""}}));
    EXPECT_EQ(ann.unsupported, (std::vector<ContactRecord::Value>{{"date Anniversary", "2001-01-01"},
                                                                  {"instant message ", "ann@im"},
                                                                  {"social profile Twitter", "@ann"}}));
    EXPECT_EQ(ann.photo, testsupport::jpegBytes(100));  // the full size picture wins

    EXPECT_EQ(records[1].unreadableBirthday, std::optional<std::string>("1987-13-01"));
    EXPECT_FALSE(records[1].photo);
    // Two blank persons: the same fingerprint, the second with "#2"; spaces are no birthday.
    EXPECT_EQ(records[2].key, "fp:" + VantorHash::contentHash({"", "", ""}));
    EXPECT_EQ(records[3].key, records[2].key + "#2");
    // A fingerprint key with "#2" is still marked as a fallback key.
    EXPECT_TRUE(ContactsModule::item(records[3]).keyIsFallback);
    EXPECT_FALSE(records[3].unreadableBirthday);
    EXPECT_FALSE(records[4].photo);  // GIF
    EXPECT_FALSE(records[5].photo);  // 8 bytes
    EXPECT_FALSE(records[6].photo);  // 20,000,000 bytes
    EXPECT_EQ(records[7].photo, testsupport::jpegBytes(9));  // a thumbnail when there is no full size
    EXPECT_EQ(records[8].photo, testsupport::pngBytes(64));   // the first row of a table wins
    EXPECT_EQ(records[8].birthday, std::optional<std::string>("1987-07-14"));
    // Only Bob's birthday warns; the all-blank birthday counts as none.
    EXPECT_EQ(control.takeWarnings(), std::vector<std::string>{ContactsModule::unreadableBirthdayWarning(1)});

    // The same keys without pictures, and a filtered read with the "#2" key.
    const auto plain = module.read(*source, {looseFile(store.dir.path(), "AddressBook.sqlitedb")}, control, false,
                                   std::nullopt);
    ASSERT_EQ(plain.size(), records.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i].key, records[i].key);
        EXPECT_FALSE(plain[i].photo);
    }
    // Results follow store order, not the sorted order of the filter set.
    const auto chosen = module.read(*source, {looseFile(store.dir.path(), "AddressBook.sqlitedb")}, control, true,
                                    std::set<std::string>{records[3].key, "uid:aaa"});
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].key, "uid:aaa");
    EXPECT_EQ(chosen[0].photo, testsupport::jpegBytes(100));
    EXPECT_EQ(chosen[1].key, records[3].key);
    // An empty filter keeps nothing; it does not mean "all".
    EXPECT_TRUE(module.read(*source, {looseFile(store.dir.path(), "AddressBook.sqlitedb")}, control, true,
                            std::set<std::string>{})
                    .empty());
}

TEST(ContactsModule, IPhoneStoreWithoutPicturesOrOptionalParts) {
    testsupport::IPhoneAddressBookBuilder::Options options;
    // Without the ExternalUUID column every key is a fingerprint. Without Nickname there is no
    // nickname, and without the entry-key table addresses have no parts.
    options.omitColumns = {"Nickname", "ExternalUUID"};
    options.omitTables = {"ABMultiValueEntryKey"};
    PhoneStore store(false, options);
    const auto source = tree(store.dir.path());
    RunControl control;
    const auto records = ContactsModule().read(*source, {looseFile(store.dir.path(), "AddressBook.sqlitedb")}, control,
                                               true, std::nullopt);
    ASSERT_EQ(records.size(), 9u);
    for (const auto& record : records) {
        EXPECT_EQ(record.key.substr(0, 3), "fp:");
        EXPECT_FALSE(record.photo);
        EXPECT_FALSE(record.nickname);
    }
    EXPECT_TRUE(records[0].addresses.empty());  // no entry keys: no address parts
}

// 401 persons is one more than the chunk size in the test name, so picture lookups must span more
// than one query and still find the last id.
TEST(ContactsModule, PicturesInChunksOf400) {
    testsupport::TempDir dir;
    std::set<std::int64_t> ids;
    {
        testsupport::IPhoneAddressBookBuilder b(dir / "AddressBook.sqlitedb");
        b.db().exec("BEGIN");
        // The inserts are wrapped in one transaction to keep building fast.
        for (int i = 0; i < 401; ++i) ids.insert(b.person({{"ExternalUUID", std::string("p") + std::to_string(i)}}));
        b.db().exec("COMMIT");
        b.close();
        testsupport::IPhoneImagesBuilder images(dir / "AddressBookImages.sqlitedb");
        images.db().exec("BEGIN");
        // Each thumbnail is built with its own id as the second argument, so a picture given to
        // the wrong person would fail the comparison.
        for (const auto id : ids) images.thumbnail(id, testsupport::jpegBytes(16, static_cast<std::uint8_t>(id)));
        images.db().exec("COMMIT");
        images.close();
    }
    auto reader = courtleaf::SQLiteReader::copying(dir / "AddressBookImages.sqlitedb");
    const auto photos = ContactsModule::readPhotos(*reader, ids);
    EXPECT_EQ(photos.size(), 401u);
    EXPECT_EQ(photos.at(*ids.rbegin()), testsupport::jpegBytes(16, static_cast<std::uint8_t>(*ids.rbegin())));
    // An empty id set gives an empty map.
    EXPECT_TRUE(ContactsModule::readPhotos(*reader, {}).empty());
    reader->close();

    const auto source = tree(dir.path());
    RunControl control;
    const auto records =
        ContactsModule().read(*source, {looseFile(dir.path(), "AddressBook.sqlitedb")}, control, true, std::nullopt);
    ASSERT_EQ(records.size(), 401u);
    for (const auto& record : records) EXPECT_TRUE(record.photo) << record.key;
}

TEST(ContactsModule, StoreLayoutsAndFailures) {
    const ContactsModule module;
    RunControl control;
    {  // Neither layout.
        testsupport::TempDir dir;
        // A database with neither layout reports both key tables as missing.
        testsupport::makeDatabase(dir / "AddressBook.sqlitedb", "CREATE TABLE other (x)");
        const auto source = tree(dir.path());
        auto read = [&] { module.read(*source, {looseFile(dir.path(), "AddressBook.sqlitedb")}, control, false, {}); };
        EXPECT_EQ(missingNames(read), (std::vector<std::string>{"ABPerson", "ZABCDRECORD"}));
        // An empty filter still fails on an unreadable store.
        auto filtered = [&] {
            module.read(*source, {looseFile(dir.path(), "AddressBook.sqlitedb")}, control, false,
                        std::set<std::string>{});
        };
        EXPECT_EQ(errorKind(filtered), VantorError::Kind::missingTables);
    }
    {  // Both layouts: read as person tables.
        testsupport::TempDir dir;
        {
            // A store with both layouts is read as person tables.
            testsupport::IPhoneAddressBookBuilder b(dir / "AddressBook.sqlitedb");
            b.person({{"First", text("Phone")}});
            b.db().exec("CREATE TABLE ZABCDRECORD (Z_PK INTEGER PRIMARY KEY)");
        }
        const auto source = tree(dir.path());
        const auto records = module.read(*source, {looseFile(dir.path(), "AddressBook.sqlitedb")}, control, false, {});
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].displayName, "Phone");
    }
    {  // Person tables without ABMultiValueLabel.
        testsupport::TempDir dir;
        testsupport::IPhoneAddressBookBuilder::Options options;
        options.omitTables = {"ABMultiValueLabel"};
        // ABMultiValueLabel is required for person tables.
        testsupport::IPhoneAddressBookBuilder(dir / "AddressBook.sqlitedb", options).close();
        const auto source = tree(dir.path());
        auto read = [&] { module.read(*source, {looseFile(dir.path(), "AddressBook.sqlitedb")}, control, false, {}); };
        EXPECT_EQ(missingNames(read), std::vector<std::string>{"ABMultiValueLabel"});
    }
    {  // A file that is not a database at all.
        testsupport::TempDir dir;
        // A file that is not a database throws the reader's own error, not a VantorError.
        testsupport::writeFile(dir / "AddressBook.sqlitedb", std::string(4096, 'x'));
        const auto source = tree(dir.path());
        EXPECT_THROW(module.read(*source, {looseFile(dir.path(), "AddressBook.sqlitedb")}, control, false, {}),
                     courtleaf::SQLiteReaderError);
    }
    {  // Cancelled before the file, and while reading 300 persons.
        PhoneStore store(false);
        const auto source = tree(store.dir.path());
        // A control cancelled before the read stops it before any store is opened.
        RunControl cancelled;
        cancelled.cancel();
        auto read = [&] {
            module.read(*source, {looseFile(store.dir.path(), "AddressBook.sqlitedb")}, cancelled, false, {});
        };
        EXPECT_EQ(errorKind(read), VantorError::Kind::cancelled);
    }
    {
        testsupport::TempDir dir;
        {
            testsupport::IPhoneAddressBookBuilder b(dir / "AddressBook.sqlitedb");
            b.db().exec("BEGIN");
            // 300 persons, so cancellation is checked while rows are still coming in.
            for (int i = 0; i < 300; ++i) b.person({{"First", std::string("P") + std::to_string(i)}});
            b.db().exec("COMMIT");
        }
        auto reader = courtleaf::SQLiteReader::copying(dir / "AddressBook.sqlitedb");
        // The readers check the control at the first row and after the query.
        RunControl cancelled;
        cancelled.cancel();
        EXPECT_EQ(errorKind([&] { ContactsModule::readPersonTables(*reader, cancelled); }),
                  VantorError::Kind::cancelled);
        reader->close();
    }
}

TEST(ContactsModule, Items) {
    ContactRecord record("uid:a", "");
    // An empty display name gives the title "(no name)", no subtitle and no payload.
    EXPECT_EQ(ContactsModule::item(record).title, "(no name)");
    EXPECT_FALSE(ContactsModule::item(record).subtitle);
    EXPECT_EQ(ContactsModule::item(record).kind, "contact");
    EXPECT_FALSE(ContactsModule::item(record).payloadPresent);

    record.displayName = "Ann";
    record.phones = {{"Mobile", ""}, {"Home", "2"}};
    record.emails = {{"", "a@b"}};
    record.created = platform::Date{5};
    const StoreItem base = ContactsModule::item(record);
    // With an email present the subtitle is the first email's value, though a phone also has a
    // value.
    EXPECT_EQ(base.subtitle, std::optional<std::string>("a@b"));
    EXPECT_EQ(base.date, record.created);
    // The hash covers ten optional name and work fields, then one "phone|label|value" or
    // "email|label|value" string for each entry.
    EXPECT_EQ(base.contentHash,
              VantorHash::contentHash({std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       "phone|Mobile|", "phone|Home|2", "email||a@b"}));

    ContactRecord other = record;
    other.note = "changed";
    other.photo = testsupport::jpegBytes(10);
    other.created = platform::Date{6};
    other.unsupported = {{"date ", "1"}};
    // The note, photo, creation date and unsupported values do not change the hash.
    EXPECT_EQ(ContactsModule::item(other).contentHash, base.contentHash);
    other = record;
    other.phones[0].label = "Work";
    EXPECT_NE(ContactsModule::item(other).contentHash, base.contentHash);
    other = record;
    other.first = "";  // an empty part is not an absent one
    // An empty first name and an absent one hash differently.
    EXPECT_NE(ContactsModule::item(other).contentHash, base.contentHash);
}
