// The names of the exhibit bundle: safe names, the base name, the export
// folder and NFC names on disk.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <set>

#include "BundleTestTools.h"
#include "exhibit-engine/bundle/ExportError.h"
#include "exhibit-engine/bundle/ExportNames.h"
#include "platform/TextUnicode.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;
namespace bx = courtleaf::BundleExporter;

namespace {

// Concatenates n copies of piece, used to build names past the length limits.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// The raw names in a folder, as bytes.
std::set<std::string> listing(const fs::path& folder) {
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    // A missing or unreadable folder gives an empty set rather than failing here.
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Skipping . and .. makes the set size the count of real entries, which the 10,000-folder
        // case relies on.
        if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(dir);
    return names;
}

// Builds a message with only an id and a date, enough for the date span baseName derives.
Message messageAt(platform::Date date) {
    Message m;
    m.id = "m";
    m.date = date;
    return m;
}

}  // namespace

TEST(ExportNames, HostileNamesTable) {
    struct Case {
        std::string name;
        std::size_t maxBytes, maxUnits;
        std::string expected;
    };
    // The family emoji is one grapheme cluster: three four-byte code points joined by two
    // three-byte joiners, 18 bytes and 8 UTF-16 units, so a 20-byte limit fits exactly one copy.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    // Each U+6F22 is 3 bytes and 1 unit, so 42*3 + 5 for ".jpeg" = 131 bytes fits 132, while a
    // 43rd would need 134. Each U+1F600 is 4 bytes, so 31*4 + 5 = 129. An extension of 11
    // characters, or one with a space or hyphen, is cut as part of the stem. Device names match
    // case-insensitively on the whole stem only. For com1.abc, "com1_.abc" would be 9 bytes, so
    // the result is the 7-byte "com.abc".
    const std::vector<Case> cases{
        {"a/b:c*d?e", 132, 100, "a-b-cde"},
        {"say \"hi\" <now> |x\\y", 132, 100, "say 'hi' -now- -x-y"},
        {"a\tb\nc\u2028d\x01" "e\x7f" "f\u0085g", 132, 100, "a b c d e f g"},
        {"  a \u00A0\u3000  b  ", 132, 100, "a b"},
        {"...hidden. .", 132, 100, "hidden"},
        {"left\u202Eright", 132, 100, "left right"},
        {"zero\u200Bwidth", 132, 100, "zero width"},
        {family + ".jpg", 132, 100, family + ".jpg"},
        {"Cafe\u0301.txt", 132, 100, "Caf\u00E9.txt"},
        {"con", 132, 100, "con_"},
        {"CON.txt", 132, 100, "CON_.txt"},
        {"Com1.log", 132, 100, "Com1_.log"},
        {"lpt\u00B9", 132, 100, "lpt\u00B9_"},
        {"CONSOLE", 132, 100, "CONSOLE"},
        {"CON-1", 132, 100, "CON-1"},
        {"*?*", 132, 100, "F"},
        {". . .", 132, 100, "F"},
        {"", 132, 100, "F"},
        // Long names keep a plain extension and lose characters before it.
        {repeat("\u6F22", 300) + ".jpeg", 132, 100, repeat("\u6F22", 42) + ".jpeg"},
        {repeat("\U0001F600", 300) + ".jpeg", 132, 100, repeat("\U0001F600", 31) + ".jpeg"},
        {repeat("x", 30) + ".abcdefghijk", 20, 20, repeat("x", 20)},  // 11 characters: no extension
        {repeat("x", 30) + ".ab cd", 20, 20, repeat("x", 20)},
        {repeat("x", 30) + ".ab-cd", 20, 20, repeat("x", 20)},
        {"abcdefghijkl", 3, 3, "abcdefgh"},  // limits below 8 act as 8
        {repeat("\u540D", 100), 150, 120, repeat("\u540D", 50)},  // the byte limit binds first
        {"\u540D\u524D." + repeat("\u540D", 10), 8, 100, "F"},  // the suffix leaves no room
        {repeat(family, 10), 20, 100, family},  // a cluster is never split
        // The "_" of a device name fits within the limits too.
        {"NUL.\uFFFD\uFFFDz .-", 46, 10, "NUL_.\uFFFD\uFFFDz"},
        {"com1.abc", 8, 8, "com.abc"},
    };
    for (const auto& c : cases) {
        const std::string got = bx::safeFileName(c.name, "F", c.maxBytes, c.maxUnits);
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_LE(got.size(), std::max<std::size_t>(c.maxBytes, 8)) << c.name;
        EXPECT_LE(static_cast<std::size_t>(platform::text::utf16Length(got)), std::max<std::size_t>(c.maxUnits, 8)) << c.name;
    }
    // When every character is removed the fallback is returned as given, even an empty one.
    EXPECT_EQ(bx::safeFileName("??", "", 100, 100), "");
    EXPECT_EQ(bx::safeFileName("??", "a/b *", 100, 100), "a/b *");  // the fallback is not cleaned
    EXPECT_EQ(bx::reservedNames().size(), 30u);
    EXPECT_EQ(bx::trimDotsAndSpaces(". a.b ."), "a.b");
    EXPECT_EQ(bx::trimDotsAndSpaces(".\u0301x"), ".\u0301x");  // a dot with a mark is no plain dot
    // A name within both limits comes back unchanged.
    EXPECT_EQ(bx::truncateName("short", 8, 8, true), "short");
}

// Base names read "[exhibit - ]title - first day[ to last day]". The days come from the earliest
// and latest message dates in the given zone, in whatever order the messages arrive.
TEST(ExportNames, BaseNames) {
    const ZoneRef utc = ZoneRef::named("UTC");
    const auto day1 = bundletest::wallClock("UTC", 2024, 3, 1, 10, 15, 0);
    const auto day1Late = bundletest::wallClock("UTC", 2024, 3, 1, 23, 59, 59);
    const auto day9 = bundletest::wallClock("UTC", 2024, 3, 9, 8, 0, 0);
    const RedactionTerms none;
    EXPECT_EQ(bx::baseName(std::nullopt, "Family chat", {messageAt(day1), messageAt(day1Late)}, utc, day9, none),
              "Family chat - 2024-03-01");
    EXPECT_EQ(bx::baseName("Exhibit 4", "Family chat", {messageAt(day9), messageAt(day1)}, utc, day9, none),
              "Exhibit 4 - Family chat - 2024-03-01 to 2024-03-09");
    // The day is the zone's: 23:59:59 UTC is already the next day in Tokyo.
    EXPECT_EQ(bx::baseName(std::nullopt, "Chat", {messageAt(day1), messageAt(day1Late)}, ZoneRef::named("Asia/Tokyo"),
                           day9, none),
              "Chat - 2024-03-01 to 2024-03-02");
    // With no messages the day comes from the date argument and an empty title becomes "Messages".
    // A blank exhibit label is dropped, and a device-name title gets "_".
    EXPECT_EQ(bx::baseName(std::nullopt, "", {}, utc, day9, none), "Messages - 2024-03-09");
    EXPECT_EQ(bx::baseName("  ", "CON", {}, utc, day9, none), "CON_ - 2024-03-09");

    const std::string longName = bx::baseName(std::nullopt, repeat("a", 200), {messageAt(day1)}, utc, day9, none);
    // The title is cut to 58 characters plus an ellipsis: 58 + 1 + 13 for " - 2024-03-01" = 72
    // UTF-16 units, the bound checked next.
    EXPECT_EQ(longName, repeat("a", 58) + "\u2026 - 2024-03-01");
    EXPECT_EQ(platform::text::utf16Length(longName), 72);
    const std::string longCJK =
        bx::baseName(repeat("\u540D", 40), repeat("\u6F22", 200), {messageAt(day1)}, utc, day9, none);
    // With three-byte characters both the 140-byte and the 72-unit bound hold, and the ellipsis
    // still sits right before the date.
    EXPECT_LE(longCJK.size(), 140u);
    EXPECT_LE(platform::text::utf16Length(longCJK), 72);
    EXPECT_NE(longCJK.find("\u2026 - 2024-03-01"), std::string::npos) << longCJK;

    const RedactionTerms smith(std::vector<std::string>{"Smith"});
    // Terms match regardless of case, in the exhibit label as well as the title.
    EXPECT_EQ(bx::baseName("Exhibit SMITH", "Chat with Smith", {messageAt(day1)}, utc, day9, smith),
              "Exhibit [Redacted] - Chat with [Redacted] - 2024-03-01");
}

TEST(ExportNames, MakeFolderTakesTheFirstFreeName) {
    testsupport::TempDir dir;
    // The plain name and "(2)" are taken, so the first free suffix is "(3)"; the new folder gives
    // the owner read, write and search.
    fs::create_directories(dir / "Chat - 2024-03-01");
    fs::create_directories(dir / "Chat - 2024-03-01 (2)");
    EXPECT_EQ(bx::makeFolder(dir.path(), "Chat - 2024-03-01"), dir / "Chat - 2024-03-01 (3)");
    EXPECT_EQ((fs::status(dir / "Chat - 2024-03-01 (3)").permissions() & fs::perms::owner_all), fs::perms::owner_all);
    // The folder name is stored in NFC.
    EXPECT_EQ(bx::makeFolder(dir.path(), "Cafe\u0301"), dir / "Caf\u00E9");

    {
        // 10,000 folders are removed in a blink from memory, but slowly from
        // some disks: in shared memory where there is one.
        std::string pattern = (fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm")
                                                                                                 : dir.path().string()) +
                              "/full-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, hence the mutable buffer. Remove deletes the tree
        // even if an assertion leaves the scope early.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        const fs::path full = pattern;
        struct Remove {
            fs::path path;
            ~Remove() { fs::remove_all(path); }
        } remove{full};
        fs::create_directories(full / "B");
        // With "B" and "B (2)" to "B (10000)" all present, makeFolder must name the last candidate
        // in its error and create nothing: 1 + 9,999 = 10,000 entries.
        for (int n = 2; n <= 10000; ++n) fs::create_directories(full / ("B (" + std::to_string(n) + ")"));
        try {
            bx::makeFolder(full, "B");
            ADD_FAILURE() << "no error";
        } catch (const ExportError& e) {
            EXPECT_EQ(e, ExportError::cannotCreateFolder((full / "B (10000)").string()));
            EXPECT_EQ(e.message(), "Could not create the export folder at " + (full / "B (10000)").string() + ".");
        }
        EXPECT_EQ(listing(full).size(), 10000u);  // nothing created
    }
    testsupport::writeFile(dir / "file", "x");
    // A regular file where the parent folder should be also gives an ExportError.
    EXPECT_THROW(bx::makeFolder(dir / "file", "B"), ExportError);
}

TEST(ExportNames, PrecomposeNameNeverReplacesASibling) {
    testsupport::TempDir dir;
    const std::string nfd = "Cafe\u0301.pdf", nfc = "Caf\u00E9.pdf";
    testsupport::writeFile(dir / nfd, "pdf");
    // The file is renamed to its NFC spelling, keeping its content.
    bx::precomposeName(dir / nfd);
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{nfc}));
    EXPECT_EQ(testsupport::readFile(dir / nfc), "pdf");
    bx::precomposeName(dir / nfc);  // already NFC: nothing happens
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{nfc}));

    // A different file that is spelled in NFC already: refused, both intact.
    testsupport::writeFile(dir / nfd, "other");
    try {
        // Renaming would replace the existing NFC file, so it throws with the NFD path and leaves
        // both files as they were.
        bx::precomposeName(dir / nfd);
        ADD_FAILURE() << "no error";
    } catch (const ExportError& e) {
        EXPECT_EQ(e, ExportError::fileNotWritten((dir / nfd).string()));
    }
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{nfc, nfd}));
    EXPECT_EQ(testsupport::readFile(dir / nfc), "pdf");
    EXPECT_EQ(testsupport::readFile(dir / nfd), "other");

    testsupport::writeFile(dir / "plain.pdf", "ascii");
    bx::precomposeName(dir / "plain.pdf");
    EXPECT_EQ(testsupport::readFile(dir / "plain.pdf"), "ascii");
    // A path that does not exist throws rather than being skipped.
    EXPECT_THROW(bx::precomposeName(dir / "gone\u0301"), ExportError);
}
