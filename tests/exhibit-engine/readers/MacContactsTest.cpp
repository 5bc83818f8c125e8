/*
 * Checks MacContacts and MessagesHandleNormalizer. Covered are the keys made from a handle, how
 * Mac address book databases are found in a folder and its Sources subfolders, and how names load
 * from them without changing any file. Lookups must return every name for a handle, and nameLookup
 * must return a name only when one is unique. The last test fills a HandleIdentity::Index pair by
 * pair from readEntries and requires the loaded index to match it in every count and lookup.
 */
#include <gtest/gtest.h>

#include "exhibit-engine/readers/MacContacts.h"
#include "support/MacAddressBookBuilder.h"
#include "support/TempDir.h"
#include "support/TreeState.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using testsupport::MacAddressBookBuilder;
using Strings = std::vector<std::string>;

namespace {

TEST(MacContactsTest, HandleKeys) {
    struct Case {
        std::string in, key;
        std::optional<std::string> suffix;
    } cases[] = {
        {" +1 (555) 123-4567 ", "+15551234567", "51234567"},
        {"0044 7700 900 123", "+447700900123", "00900123"},
        {"00", "+", std::nullopt},
        {"Ann@Example.COM", "ann@example.com", std::nullopt},
        {"Ann 123", "123", std::nullopt},
        {"Ann", "ann", std::nullopt},
        {"1234567", "1234567", std::nullopt},
        {"12345678", "12345678", "12345678"},
        {"\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669", "\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669",
         "\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessagesHandleNormalizer::normalize(c.in), c.key) << c.in;
        EXPECT_EQ(MessagesHandleNormalizer::suffixKey(c.in), c.suffix) << c.in;
    }
}

TEST(MacContactsTest, FoldersAndDatabases) {
    testsupport::TempDir dir("mac");
    const fs::path folder = dir / "AddressBook";
    {
        MacAddressBookBuilder own(folder / "AddressBook-v22.abcddb");
        const auto ann = own.addRecord(std::string(" Ann\n"), std::nullopt, std::nullopt);
        own.addPhone(ann, "+44 7700 900123");
        const auto acme = own.addRecord(std::string("  "), std::nullopt, std::string("  Acme  "));
        own.addEmail(acme, "info@acme.example");
        own.addPhone(acme, "(555) 123-4567");
        const auto nobody = own.addRecord(std::nullopt, std::nullopt, std::nullopt);
        own.addPhone(nobody, "+15550000000");
        own.addPhone(ann, "no digits @ all but at");
        MacAddressBookBuilder b(folder / "Sources/B/AddressBook-v22.abcddb", {.organizationColumn = false});
        const auto bob = b.addRecord(std::string("Bob"), std::string("Lee"), std::nullopt);
        b.addPhone(bob, "+44 7700 900999");
        MacAddressBookBuilder a(folder / "Sources/A/AddressBook-v22.abcddb", {.emailAddressColumn = false});
        const auto cara = a.addRecord(std::string("Cara"), std::nullopt, std::string("Org"));
        a.addPhone(cara, "+44 7700 900123");  // the same number as Ann
        a.addEmail(cara, "cara@x");
    }
    testsupport::writeFile(folder / "Sources/C/AddressBook-v22.abcddb", "not a database");
    fs::create_directories(folder / "Sources/D");
    testsupport::writeFile(folder / "Sources/notes.txt", "x");

    // The root database comes first, then one per Sources subfolder in name order. C is included
    // though it is not a database, while the empty folder D and the stray text file are left out.
    const auto urls = MacContacts::databaseURLs(folder);
    ASSERT_EQ(urls.size(), 4u);
    EXPECT_EQ(urls[0], folder / "AddressBook-v22.abcddb");
    EXPECT_EQ(urls[1], folder / "Sources/A/AddressBook-v22.abcddb");
    EXPECT_EQ(urls[2], folder / "Sources/B/AddressBook-v22.abcddb");
    EXPECT_EQ(urls[3], folder / "Sources/C/AddressBook-v22.abcddb");

    // The folder's state is recorded before loading and compared after, so loading must not
    // create, change or remove any file.
    const testsupport::TreeState before = testsupport::recordTree(folder);
    const MacContacts contacts = MacContacts::load(folder, std::string("1"));
    testsupport::expectTreeUnchanged(folder, before);
    // The first pair wins in `names`; lookups see both names for Ann's number.
    EXPECT_EQ(contacts.names.at("+447700900123"), "Ann\n");
    EXPECT_EQ(contacts.names.at("info@acme.example"), "  Acme  ");
    EXPECT_EQ(contacts.names.at("+447700900999"), "Bob Lee");
    EXPECT_EQ(contacts.names.count("+15550000000"), 0u);
    EXPECT_EQ(contacts.names.count("cara@x"), 0u);  // that database has no ZADDRESS
    EXPECT_EQ(contacts.namesFor("07700 900123"), (Strings{"Ann\n", "Cara"}));  // the stored number's own code decides
    EXPECT_EQ(contacts.namesFor("+447700900123"), (Strings{"Ann\n", "Cara"}));
    // Two names share this number, so the single-name lookup gives nullopt.
    EXPECT_EQ(contacts.nameLookup()("+447700900123"), std::nullopt);
    // The ten-digit form and the +1 form both reach the number stored as (555) 123-4567.
    EXPECT_EQ(contacts.nameLookup()("5551234567"), "  Acme  ");
    EXPECT_EQ(contacts.nameLookup()("+1 555 123 4567"), "  Acme  ");
    EXPECT_EQ(contacts.namesLookup()("tel:+447700900999"), Strings{"Bob Lee"});

    // Nothing there at all.
    EXPECT_TRUE(MacContacts::load(dir / "nowhere", std::nullopt).names.empty());
    // From a table, in handle order.
    const MacContacts table(std::map<std::string, std::string>{{"b@x", "B"}, {"a@x", "A"}}, std::nullopt);
    // A table built directly is looked up with the same case folding as a loaded one.
    EXPECT_EQ(table.namesFor("A@X"), Strings{"A"});
}

// Handles in many writings, loaded from a database, are found as an index
// filled pair by pair from the same rows finds them.
TEST(MacContactsTest, LoadedIndexAgreesWithPlainFiling) {
    testsupport::TempDir dir("mac-writings");
    const fs::path folder = dir / "AddressBook";
    // Odd writings of handles, including prefixes, letters, non-Latin digits, a direction mark,
    // service codes and blanks. Handles containing @ are stored as e-mails and the rest as phones.
    const std::vector<std::string> handles = {
        "+44 7700 900123", "07700 900123", "0044 7700 900124", "(555) 123-4567", "+1 555.123.4567",
        "5551234567", "00123", "0012345", "+12", " 12/34 56 ", "tel:+447700900123", "TEL:07700900125",
        "e:ann@example.com", "Ann@Example.COM", " ann@example.com\n", "mailto:Bob@x", "1-800-MY-APPLE",
        "(+44) 7700 900126", "7700+900127", "+\u0664\u0664 7700", "caf\u00E9@x", "\u200E+44 7700 900123",
        "12345", "1234", "+1234", "p:+447700900128", "#31#", "**21*", "  ", "ann@x:1"};
    {
        MacAddressBookBuilder book(folder / "AddressBook-v22.abcddb");
        for (std::size_t i = 0; i < handles.size(); ++i) {
            // Names repeat every seven records, so several handles share a name.
            const auto pk = book.addRecord("Name" + std::to_string(i % 7), std::nullopt, std::nullopt);
            if (handles[i].find('@') != std::string::npos)
                book.addEmail(pk, handles[i]);
            else
                book.addPhone(pk, handles[i]);
        }
    }
    // Both cases run with no calling code and with 44, since the code changes how numbers are
    // filed.
    for (const std::optional<std::string>& code : {std::optional<std::string>(), std::optional<std::string>("44")}) {
        const MacContacts contacts = MacContacts::load(folder, code);
        HandleIdentity::Index<std::string> plain(code);
        {
            // The reader is scoped so it is closed before the comparisons below.
            auto reader = SQLiteReader::copying(folder / "AddressBook-v22.abcddb", 3);
            for (const auto& [handle, name] : MacContacts::readEntries(*reader)) plain.insert(name, handle);
        }
        EXPECT_EQ(contacts.index.size(), plain.size());
        EXPECT_EQ(contacts.index.handleCount(), plain.handleCount());
        EXPECT_EQ(contacts.index.filingCount(), plain.filingCount());
        for (const std::string& h : handles) {
            // Each handle is also tried with tel:, with padding and with +44 in front, and the
            // loaded index must give the same names as the plain one.
            for (const std::string& w : {h, "tel:" + h, " " + h + " ", std::string("+44") + h})
                EXPECT_EQ(contacts.namesFor(w), plain.values(w)) << w;
        }
    }
}

}  // namespace
