/*
 * Checks ContactsModule against the sqlite3 shell on a real address book sample. The sample is
 * copied twice: the shell queries one copy for persons, phone and email values and the ids of
 * pictured records, and the module reads the other. Each record is compared by index with the
 * shell's rows in ROWID order. The test then checks that items() hands out the same keys, that no
 * warnings were raised, and that the copy the module read matches a snapshot taken before the
 * read.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "platform/ChildProcess.h"
#include "recovery-engine/sources/MacTreeAccess.h"
#include "recovery-engine/stores/ContactsModule.h"
#include "support/TempDir.h"
#include "support/TreeState.h"

using namespace vantor;
namespace fs = std::filesystem;

namespace {

// Returns an empty path when the sample directory is absent or cannot be checked. The test treats
// that as a skip, or as a failure under CI.
fs::path sample() {
    std::error_code ec;
    const fs::path p = fs::path(SNAPWARDEN_SHARED_DATA) / "addressbook-ios";
    return fs::is_directory(p, ec) ? p : fs::path();
}

// Rows of the sqlite3 shell, in its ASCII mode (fields split by 0x1F, rows by 0x1E).
std::vector<std::vector<std::string>> shellRows(const fs::path& database, const std::string& sql) {
    platform::RunOptions options;
    options.argv = {"sqlite3", "-batch", "-readonly", "-ascii", "-noheader", database.native(), sql};
    options.searchPath = true;
    options.captureStderr = true;
    // A failed run is recorded as a test failure, but its output is still parsed, so a failing
    // query usually yields no rows rather than stopping here.
    const auto result = platform::runProgram(options);
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
    std::vector<std::vector<std::string>> rows;
    std::size_t start = 0;
    while (start < result.out.size()) {
        std::size_t end = result.out.find('\x1e', start);
        // A last row with no trailing separator ends at the end of the output. When the separator
        // is present, start lands exactly on the size and the loop stops without adding an empty
        // row.
        if (end == std::string::npos) end = result.out.size();
        std::vector<std::string> fields;
        const std::string row = result.out.substr(start, end - start);
        std::size_t f = 0;
        while (true) {
            const std::size_t sep = row.find('\x1f', f);
            // Empty fields are kept. For example, a row of "7", separator, nothing, separator, "x"
            // gives {"7", "", "x"}, and a row with no separator gives one field.
            fields.push_back(row.substr(f, sep == std::string::npos ? std::string::npos : sep - f));
            if (sep == std::string::npos) break;
            f = sep + 1;
        }
        rows.push_back(std::move(fields));
        start = end + 1;
    }
    return rows;
}

// Passes the shell's label text through the same rule the reader applies, so the expected labels
// can compare equal to the module's.
std::string cleaned(const std::string& label) { return ContactRules::cleanLabel(label); }

}  // namespace

// The iOS 15 address book of a public forensic image, with its large -wal
// files: what the reader gives is what the sqlite3 shell shows.
TEST(ContactsRealData, IPhoneAddressBookMatchesTheShell) {
    const fs::path root = sample();
    if (root.empty()) {
        // Under CI a missing sample is a failure, so the comparison cannot be skipped silently
        // there.
        if (std::getenv("CI") != nullptr) FAIL() << "the address book sample is missing";
        GTEST_SKIP() << "no sample data";
    }
    if (!platform::programExists("sqlite3")) GTEST_SKIP() << "no sqlite3 shell";
    testsupport::TempDir dir;
    testsupport::copyTree(root, dir / "tree");
    testsupport::copyTree(root, dir / "shell");  // the shell's own copy: opening one may fold its -wal in
    const fs::path shellStore = dir / "shell" / "AddressBook.sqlitedb";
    const fs::path shellImages = dir / "shell" / "AddressBookImages.sqlitedb";

    // The IS NULL columns let a NULL name be told apart from an empty one, since ifnull turns both
    // into "".
    const auto persons = shellRows(shellStore,
                                   "SELECT ROWID, ifnull(First,''), ifnull(Last,''), First IS NULL, Last IS NULL "
                                   "FROM ABPerson ORDER BY ROWID");
    // Ordered by record and then by UID, so each person's values come out in the order in which
    // the record's lists are compared.
    const auto values = shellRows(shellStore,
                                  "SELECT m.record_id, m.property, ifnull(l.value,''), ifnull(m.value,'') FROM "
                                  "ABMultiValue m LEFT JOIN ABMultiValueLabel l ON l.ROWID = m.label WHERE "
                                  "m.property IN (3, 4) ORDER BY m.record_id, m.UID");
    // A picture counts only if its blob length is in this range and it starts with one of two
    // fixed byte signatures. The same filter applies to both image tables, and UNION merges their
    // record ids without repeats.
    const std::string acceptable =
        " WHERE length(data) BETWEEN 9 AND 19999999 AND (hex(substr(data, 1, 2)) = 'FFD8' OR "
        "hex(substr(data, 1, 4)) = '89504E47')";
    const auto pictured = shellRows(shellImages, "SELECT record_id FROM ABFullSizeImage" + acceptable +
                                                     " UNION SELECT record_id FROM ABThumbnailImage" + acceptable);
    ASSERT_FALSE(persons.empty());
    ASSERT_FALSE(pictured.empty());  // the picture tables exist only in the images database's -wal

    // Recorded before the module opens anything, so the last check also covers -wal files and
    // access times that the read could touch.
    const testsupport::TreeState before = testsupport::recordTree(dir / "tree");
    const auto source = std::make_shared<MacTreeAccess>(
        VantorSource{"folder-1", VantorSourceKind::folder, "Copied folder", std::nullopt, (dir / "tree").native(),
                     false, std::nullopt},
        dir / "tree", 10, false);
    const StoreFile file{dir / "tree" / "AddressBook.sqlitedb", "AddressBook.sqlitedb", false};
    const ContactsModule module;
    RunControl control;
    const auto records = module.read(*source, {file}, control, true, std::nullopt);
    ASSERT_EQ(records.size(), persons.size());

    std::set<std::string> withPicture;
    for (const auto& row : pictured) withPicture.insert(row.at(0));
    std::map<std::string, std::vector<ContactRecord::Value>> phones, emails;
    for (const auto& row : values)
        (row.at(1) == "3" ? phones : emails)[row.at(0)].push_back({cleaned(row.at(2)), row.at(3)});

    int photos = 0;
    // Pairing by index needs the module to return contacts in the same ROWID order as the shell
    // query.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& person = persons[i];
        const ContactRecord& record = records[i];
        SCOPED_TRACE(record.key);
        // A "1" in the IS NULL column means the name was NULL, and the record must then hold
        // nullopt rather than "".
        EXPECT_EQ(record.first, person.at(3) == "1" ? std::nullopt : std::optional<std::string>(person.at(1)));
        EXPECT_EQ(record.last, person.at(4) == "1" ? std::nullopt : std::optional<std::string>(person.at(2)));
        // operator[] yields an empty list for a person with no values, so the record must then
        // have none either.
        EXPECT_EQ(record.phones, phones[person.at(0)]);
        EXPECT_EQ(record.emails, emails[person.at(0)]);
        EXPECT_EQ(record.photo.has_value(), withPicture.count(person.at(0)) != 0);
        if (record.photo) ++photos;
        EXPECT_EQ(record.key.substr(0, 4), "uid:");
    }
    // Guards against the photo comparison passing only because neither side found any picture.
    EXPECT_GT(photos, 0);
    EXPECT_EQ(records[0].displayName, "This Is DFIR Two");
    EXPECT_EQ(records[0].phones.at(0).label, "Mobile");

    // A second read hands out the same keys; so does the scan's item list.
    const auto again = module.items(*source, {file}, control);
    ASSERT_EQ(again.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(again[i].key, records[i].key);
    EXPECT_TRUE(control.takeWarnings().empty());

    // The copy read stays as it was, -wal files and access times included.
    testsupport::expectTreeUnchanged(dir / "tree", before);
}
