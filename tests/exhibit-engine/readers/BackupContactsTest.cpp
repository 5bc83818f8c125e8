/*
 * Checks BackupContacts: how composeName builds a display name, how handles written differently
 * fall onto one key, and when a lookup is ambiguous. It also checks reading the ABPerson and
 * ABMultiValue tables of an address book database and cross-checks a real sample address book
 * against a separate python3 query. The last test extracts the database from a synthetic encrypted
 * backup. names returns every name filed under a handle, while name returns one only when it is
 * unique.
 */
#include "exhibit-engine/readers/BackupContacts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "exhibit-engine/backup/IPhoneBackup.h"
#include "support/BackupBuilder.h"
#include "support/SQLiteFixture.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using Strings = std::vector<std::string>;

namespace {

TEST(BackupContactsTest, NamesAndAmbiguity) {
    // Parts are trimmed and first and last names are joined with a space. The organization is used
    // only when both are blank, and nullopt comes back when everything is blank.
    EXPECT_EQ(BackupContacts::composeName(std::string("  Ann "), std::nullopt, std::nullopt), "Ann");
    EXPECT_EQ(BackupContacts::composeName(std::string(""), std::string(" "), std::string("  Acme\n")), "Acme");
    EXPECT_EQ(BackupContacts::composeName(std::string(" "), std::nullopt, std::string("")), std::nullopt);
    EXPECT_EQ(BackupContacts::composeName(std::string("Ann"), std::string("Lee"), std::string("Acme")), "Ann Lee");

    // (555) 123-4567 and 555-123-4567 share the key 5551234567, and the two e-mail spellings fold
    // into one, so count is 2. The blank handle files nothing, and namesByHandle keeps the first
    // name given for a key.
    const BackupContacts c({{"(555) 123-4567", "Ann Lee"}, {"555-123-4567", "Bob Lee"}, {"ann@x.com", "Ann Lee"},
                            {"ANN@X.COM", "Ann Lee"}, {"   ", "Nobody"}},
                           std::nullopt);
    EXPECT_EQ(c.namesByHandle.at("5551234567"), "Ann Lee");
    EXPECT_EQ(c.count(), 2u);
    EXPECT_EQ(c.names("5551234567"), (Strings{"Ann Lee", "Bob Lee"}));
    // Two people share this number, so name refuses to choose and returns nullopt.
    EXPECT_EQ(c.name("5551234567"), std::nullopt);
    // A mailto: prefix and letter case are ignored when looking up.
    EXPECT_EQ(c.name("mailto:Ann@X.com"), "Ann Lee");
    EXPECT_EQ(c.named(Participant{"ann@x.com", std::nullopt, false}).displayName, "Ann Lee");
    // A display name that is already set is kept, even when it is empty; only a missing one is
    // filled in.
    EXPECT_EQ(c.named(Participant{"ann@x.com", std::string(""), false}).displayName, "");

    // A ten-digit number found under +1 with or without a calling code, under
    // 1 + the digits only with the calling code 1.
    const BackupContacts us({{"(919) 888-7386", "Dee"}}, std::nullopt), withCode({{"(919) 888-7386", "Dee"}}, "1");
    EXPECT_EQ(us.name("+19198887386"), "Dee");
    EXPECT_EQ(withCode.name("+19198887386"), "Dee");
    // Without calling code 1, an eleven-digit number starting with 1 is not read as a ten-digit US
    // number.
    EXPECT_EQ(us.name("19198887386"), std::nullopt);
    EXPECT_EQ(withCode.name("19198887386"), "Dee");
}

TEST(BackupContactsTest, AddressBookDatabases) {
    testsupport::TempDir dir("ab");
    testsupport::makeDatabase(dir / "none.sqlitedb", "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY);");
    // A table with no name columns gives an empty book rather than an error.
    EXPECT_TRUE(BackupContacts::addressBookAt(dir / "none.sqlitedb").isEmpty());
    // Per the python query below, properties 3 and 4 hold phones and e-mails. The property 5 row,
    // the NULL value and person 3 (no name at all) all drop out, and the stored phone loses its
    // spaces.
    testsupport::makeDatabase(dir / "ab.sqlitedb",
                              "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First TEXT, Last TEXT, Organization TEXT);"
                              "CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER, value TEXT);"
                              "INSERT INTO ABPerson VALUES (1, ' Ann ', NULL, NULL), (2, '', '', ' Acme '), (3, NULL, NULL, NULL);"
                              "INSERT INTO ABMultiValue (record_id, property, value) VALUES (1, 3, '+44 7700 900123'),"
                              " (1, 5, 'not a handle'), (2, 4, 'info@acme.example'), (3, 3, '+15550000000'), (1, 4, NULL);");
    const BackupContacts c = BackupContacts::addressBookAt(dir / "ab.sqlitedb");
    EXPECT_EQ(c.namesByHandle, (std::map<std::string, std::string>{{"+447700900123", "Ann"}, {"info@acme.example", "Acme"}}));
    // A missing file throws instead of giving an empty book.
    EXPECT_THROW(BackupContacts::addressBookAt(dir / "missing.sqlitedb"), SQLiteReaderError);
}

// The shared iOS address book with its -wal: the pairs match an independent
// python3 query, and each handle written another way finds its name again.
TEST(BackupContactsTest, RealAddressBook) {
    std::error_code ec;
    fs::path folder = fs::path(SNAPWARDEN_SHARED_DATA) / "addressbook-ios";
    if (!fs::exists(folder / "AddressBook.sqlitedb", ec)) {
        if (std::getenv("CI")) FAIL() << "sample data missing";
        GTEST_SKIP() << "no sample data";
    }
    // Reads a copy in a temporary folder, so anything the read does to the database or its -wal
    // happens to the copy.
    testsupport::TempDir dir("realab");
    testsupport::copyTree(folder, dir / "ab");
    const BackupContacts contacts = BackupContacts::addressBookAt(dir / "ab" / "AddressBook.sqlitedb");
    // The query mirrors composeName: trimmed first and last names joined by a space, else the
    // trimmed organization. It prints one handle and name pair per line, separated by a tab, and
    // opens the file read-only.
    const std::string command =
        "python3 -c \"import sqlite3,sys\n"
        "c=sqlite3.connect('file:'+sys.argv[1]+'?mode=ro',uri=True)\n"
        "for f,l,o,v in c.execute('SELECT p.First,p.Last,p.Organization,m.value FROM ABMultiValue m JOIN ABPerson p "
        "ON p.ROWID=m.record_id WHERE m.property IN (3,4) AND m.value IS NOT NULL ORDER BY p.ROWID,m.UID'):\n"
        "  n=' '.join(x.strip() for x in (f,l) if x and x.strip()) or (o or '').strip()\n"
        "  if n: print(v+'\\t'+n)\" " + (dir / "ab" / "AddressBook.sqlitedb").string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::pair<std::string, std::string>> pairs;
    char line[1024];
    while (fgets(line, sizeof line, pipe)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        const auto tab = s.find('\t');
        pairs.emplace_back(s.substr(0, tab), s.substr(tab + 1));
    }
    // A non-zero exit means python3 failed, so the pairs may be incomplete.
    ASSERT_EQ(pclose(pipe), 0);
    // Requiring at least ten pairs keeps the comparison from passing on an empty result.
    ASSERT_GE(pairs.size(), 10u);
    for (const auto& [handle, name] : pairs) {
        const Strings names = contacts.names(handle);
        // The name only has to be among the results, because one handle can belong to several
        // people.
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << handle;
        std::string digits;
        for (char ch : handle)
            if (ch >= '0' && ch <= '9') digits.push_back(ch);
        // Each handle is tried with a tel: prefix, with padding, and (for ten-digit phone numbers)
        // as (xxx) xxx xxxx.
        std::vector<std::string> writings = {"tel:" + handle, " " + handle + " "};
        if (handle.find('@') == std::string::npos && digits.size() == 10)
            writings.push_back("(" + digits.substr(0, 3) + ") " + digits.substr(3, 3) + " " + digits.substr(6));
        for (const std::string& w : writings) {
            const auto found = contacts.name(w);
            // name must match when exactly one name is filed and must be nullopt otherwise.
            if (contacts.names(w).size() == 1) EXPECT_EQ(found, name) << w;
            else EXPECT_EQ(found, std::nullopt) << w;
        }
    }
}

// The address book of a synthetic encrypted backup, extracted and read.
TEST(BackupContactsTest, FromABackup) {
    testsupport::TempDir dir("backupcontacts");
    testsupport::makeDatabase(dir / "AddressBook.sqlitedb",
                              "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First TEXT, Last TEXT, Organization TEXT);"
                              "CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER, value TEXT);"
                              "INSERT INTO ABPerson VALUES (1, 'Ann', 'Lee', NULL);"
                              "INSERT INTO ABMultiValue (record_id, property, value) VALUES (1, 3, '+44 7700 900123');");
    testsupport::BackupBuilder b;
    // The backup is encrypted, so it can only be opened with the password passed below.
    b.options.encrypted = true;
    b.addFileFrom("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", dir / "AddressBook.sqlitedb");
    const std::filesystem::path folder = b.write(dir / "backup");
    auto backup = courtleaf::IPhoneBackup::open(folder, std::string_view("open sesame"));
    const courtleaf::BackupContacts contacts = courtleaf::BackupContacts::fromBackup(*backup);
    // The national form 07700 900123 finds the number stored as +44 7700 900123.
    EXPECT_EQ(contacts.name("07700 900123"), "Ann Lee");
    backup->close();
}

}  // namespace
