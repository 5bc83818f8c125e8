/*
 * Runs handle matching against real sample databases. Every handle stored in a Messages database
 * must match itself and its rewritten forms. Every address-book phone number or email must find
 * its owner's name through a HandleIdentity::Index. Sample data is located, copied into a
 * temporary directory and queried through the sqlite3 command-line shell, so both the data and the
 * shell must be present.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "exhibit-engine/model/HandleIdentity.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using courtleaf::HandleIdentity;

namespace {

// Prefers the folder under the compile-time SNAPWARDEN_SHARED_DATA path, then falls back to
// testsupport::sharedDataDir(), and returns an empty path when that is empty too.
fs::path sample(const char* folder) {
    std::error_code ec;
    fs::path p = fs::path(SNAPWARDEN_SHARED_DATA) / folder;
    if (fs::is_directory(p, ec)) return p;
    const fs::path shared = testsupport::sharedDataDir();
    return shared.empty() ? fs::path() : shared / folder;
}

// Rows of a query run by the sqlite3 shell on a private copy (tab-separated).
std::vector<std::vector<std::string>> shellRows(const fs::path& db, const std::string& sql) {
    // The SQL is wrapped in double quotes for the shell, so queries must use only single quotes
    // inside.
    const std::string command = "sqlite3 -readonly -separator '\t' '" + db.string() + "' \"" + sql + "\"";
    std::vector<std::vector<std::string>> rows;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return rows;
    char line[4096];
    while (fgets(line, sizeof line, pipe)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        std::vector<std::string> cells;
        std::size_t start = 0;
        for (std::size_t tab; (tab = s.find('\t', start)) != std::string::npos; start = tab + 1)
            cells.push_back(s.substr(start, tab - start));
        cells.push_back(s.substr(start));
        rows.push_back(cells);
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return rows;
}

// Other writings of a stored handle: a tel: link, spaces, brackets, dashes, "00" for "+".
std::vector<std::string> writings(const std::string& h) {
    // Every handle gets a tel: prefix and surrounding spaces; emails also get an upper-cased
    // mailto: form and nothing else.
    std::vector<std::string> out = {"tel:" + h, " " + h + " "};
    if (h.find('@') != std::string::npos) {
        std::string upper = h;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.push_back("mailto:" + upper);
        return out;
    }
    std::string digits;
    for (char c : h)
        if (std::isdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    // Handles with fewer than seven digits keep only the two generic writings.
    if (digits.size() < 7) return out;
    const bool plus = HandleIdentity::normalize(h).starts_with('+');
    const std::string lead = plus ? "+" : "";
    // Digits are regrouped as 3-3-rest, so "+15551234567" gives "+155 512 34567", "+(155)
    // 512-34567" and "+155-512-34567", and the 00 form below gives "0015 551234567".
    out.push_back(lead + digits.substr(0, 3) + " " + digits.substr(3, 3) + " " + digits.substr(6));
    out.push_back(lead + "(" + digits.substr(0, 3) + ") " + digits.substr(3, 3) + "-" + digits.substr(6));
    out.push_back(lead + digits.substr(0, 3) + "-" + digits.substr(3, 3) + "-" + digits.substr(6));
    if (plus) out.push_back("00" + digits.substr(0, 2) + " " + digits.substr(2));
    return out;
}

bool requireSample(const fs::path& p) {
    if (!p.empty() && fs::exists(p)) return true;
    // Missing data counts as a failure only when the CI variable is set; elsewhere the caller just
    // skips.
    if (std::getenv("CI")) ADD_FAILURE() << "sample data missing: " << p;
    return false;
}

TEST(RealHandlesTest, MessagesHandlesMatchTheirOtherWritings) {
    const fs::path folder = sample("messages");
    if (!requireSample(folder / "chat.db")) GTEST_SKIP() << "no sample data";
    testsupport::TempDir dir("handles");
    // Queries run on this copy, so sqlite3 opens only the copy and not the sample folder.
    testsupport::copyTree(folder, dir / "messages");
    const auto rows = shellRows(dir / "messages" / "chat.db", "SELECT id FROM handle");
    // The sample Messages database is expected to hold exactly seven handles.
    ASSERT_EQ(rows.size(), 7u);
    for (const auto& row : rows) {
        const std::string& h = row[0];
        EXPECT_TRUE(HandleIdentity::matches(h, h));
        for (const std::string& w : writings(h)) EXPECT_TRUE(HandleIdentity::matches(h, w)) << h << " / " << w;
    }
}

TEST(RealHandlesTest, AddressBookIndexFindsEachName) {
    const fs::path folder = sample("addressbook-ios");
    if (!requireSample(folder / "AddressBook.sqlitedb")) GTEST_SKIP() << "no sample data";
    testsupport::TempDir dir("addressbook");
    testsupport::copyTree(folder, dir / "ab");
    const auto rows = shellRows(dir / "ab" / "AddressBook.sqlitedb",
                                "SELECT trim(coalesce(p.First,'') || ' ' || coalesce(p.Last,'') || ' ' || "
                                "coalesce(p.Organization,'')), mv.value FROM ABMultiValue mv JOIN ABPerson p ON "
                                "p.ROWID = mv.record_id WHERE mv.property IN (3, 4) AND mv.value IS NOT NULL");
    ASSERT_GE(rows.size(), 10u);
    HandleIdentity::Index<std::string> index;
    // One value may be indexed under several names, so the check below only asks that the expected
    // name be among those returned.
    for (const auto& row : rows) index.insert(row[0], row[1]);
    for (const auto& row : rows) {
        const std::string& name = row[0];
        const std::string& h = row[1];
        for (const std::string& w : writings(h)) {
            // For handles that are neither phone numbers nor emails, only the padded and tel:
            // writings are checked and the digit regroupings are skipped.
            if (!HandleIdentity::isPhoneNumber(HandleIdentity::normalize(h)) && h.find('@') == std::string::npos &&
                w.starts_with(" ") == false && !w.starts_with("tel:"))
                continue;  // a lettered number ("1-800-MY-APPLE") is kept as text
            const auto found = index.values(w);
            EXPECT_NE(std::find(found.begin(), found.end(), name), found.end()) << name << " under " << w;
        }
    }
}

}  // namespace
