/*
 * Checks how raw album titles and photo file names become names that can be created on disk.
 * SafeNames cleans and shortens a name, splits and vets its extension, and builds the collision
 * key under which two names count as the same file. FolderNames and NameAllocator then hand out
 * unique names within one folder, adding " (n)" counters keyed by that collision key. The later
 * tests run names through the same chain the planner uses (nameAndExtension, safe, safeExtension,
 * allocate) and check every resulting name against the byte limit, UTF-8 validity, forbidden
 * characters and uniqueness.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "photo-engine/export/SafeNames.h"
#include "photo-engine/export/UniqueNames.h"
#include "platform/Text.h"
#include "support/ExportFixtures.h"

using namespace snapwarden;

namespace {

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Whether `prefix` ends at a grapheme boundary of `whole`.
bool endsAtCharacterBoundary(const std::string& whole, const std::string& prefix) {
    // The prefix must match byte for byte first; the boundary check then works in UTF-16 units,
    // which is why the offset is the prefix's own UnicodeString length rather than its byte size.
    if (whole.compare(0, prefix.size(), prefix) != 0) return false;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(whole);
    icu::UnicodeString p = icu::UnicodeString::fromUTF8(prefix);
    it->setText(u);
    return it->isBoundary(p.length());
}

// Each 漢 is 3 UTF-8 bytes, so 100 of them make 300 bytes.
const std::string cjk300 = repeat("漢", 100);                 // 300 bytes
// Three 4-byte emoji joined by two 3-byte zero-width joiners: 12 + 6 = 18 bytes.
const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character, 18 bytes
// 17 × 18 = 306 bytes.
const std::string emoji306 = repeat(family, 17);
const std::string cafeNFC = "Caf\u00E9";
const std::string cafeNFD = "Cafe\u0301";

}  // namespace

TEST(SafeNames, SafeFormsOfHostileNames) {
    struct Case {
        std::string name, fallback, expected;
    };
    // "  My:Album?  " is trimmed and its ':' and '?' become '-'. "../../etc/passwd" loses its
    // leading dots, then each slash becomes '-'. Controls and bidi marks become spaces, runs of
    // plain spaces collapse to one while no-break spaces stay, and spaces at the ends go.
    const std::vector<Case> cases = {
        {"  My:Album?  ", "Untitled Album", "My-Album-"},
        {"...", "Untitled", "Untitled"},
        {"  ", "Untitled", "Untitled"},
        {"", "Untitled Album", "Untitled Album"},
        {".hidden", "x", "hidden"},
        {". .x. .", "x", "x"},
        {"a/b\\c", "x", "a-b-c"},
        {"1<2>3|4\"5*6?7:8", "x", "1-2-3-4-5-6-7-8"},
        {"../../etc/passwd", "x", "-..-etc-passwd"},
        {"a\tb", "x", "a b"},
        {"a\nb\rc\x7f" "d", "x", "a b c d"},
        {"a\u202Eb", "x", "a b"},
        {"\u2067evil\u2069.jpg", "x", "evil .jpg"},
        {"\u202Egpj.exe", "x", "gpj.exe"},
        {"a  b", "x", "a b"},
        {"a\u00A0\u00A0b", "x", "a\u00A0\u00A0b"},
        {std::string("\x01\x1f", 2), "F", "F"},
        {"nul.jpg", "x", "_nul.jpg"},
        {"con.txt", "x", "_con.txt"},
        {"Lpt1", "x", "_Lpt1"},
        {"COM9.tar.gz", "x", "_COM9.tar.gz"},
        {"com10", "x", "com10"},
        {"CONSOLE", "x", "CONSOLE"},
        {"...", "aux", "_aux"},
        {cafeNFD, "x", cafeNFC},
        {"a\uFDD0b\U0010FFFF", "x", "a-b-"},
        {"a\uFFFEb", "x", "a-b"},
        {"a\u0378b", "x", "a-b"},  // unassigned
        {"\xff\xfe", "x", "\uFFFD\uFFFD"},
        {"\uE000private", "x", "\uE000private"},
    };
    // Device names such as nul, con, Lpt1 and COM9 get a leading underscore whatever their case or
    // extension, but com10 and CONSOLE do not. The fallback is cleaned too, so "aux" becomes
    // "_aux". NFD becomes NFC, noncharacters and unassigned code points become '-', invalid bytes
    // become U+FFFD, and private-use characters are kept.
    for (const auto& c : cases) {
        EXPECT_EQ(SafeNames::safe(c.name, c.fallback), c.expected) << "name: " << c.name;
    }
}

TEST(SafeNames, LongNamesAreCutAtCharacterBoundaries) {
    // safe keeps at most 180 bytes here: 60 of the 3-byte characters.
    const std::string cjk = SafeNames::safe(cjk300, "x");
    EXPECT_EQ(cjk, repeat("漢", 60));

    const std::string emoji = SafeNames::safe(emoji306, "x");
    // Ten 18-byte families make 180 bytes; an eleventh would reach 198, and the cut may not fall
    // inside a family.
    EXPECT_EQ(emoji, repeat(family, 10));
    EXPECT_TRUE(endsAtCharacterBoundary(emoji306, emoji));

    // A cut that ends in a dot or space loses them too.
    const std::string dotted = repeat("a", 178) + ". " + repeat("b", 40);
    EXPECT_EQ(SafeNames::safe(dotted, "x"), repeat("a", 178));

    // A base letter with many combining marks is one character: never split.
    const std::string stacked = "x" + repeat("\u0301", 100) + "y";
    EXPECT_EQ(SafeNames::safe(stacked, "x"), "Untitled");
}

TEST(SafeNames, Truncated) {
    EXPECT_EQ(SafeNames::truncated("ab", 1), "a");
    // é is two bytes, so a 1-byte limit leaves nothing and gives "Untitled".
    EXPECT_EQ(SafeNames::truncated("\u00E9", 1), "Untitled");
    EXPECT_EQ(SafeNames::truncated("a. ", 3), "a. ");  // within the limit: unchanged
    // "ab. c" cut to 4 bytes is "ab. ", whose trailing dot and space are then stripped.
    EXPECT_EQ(SafeNames::truncated("ab. c", 4), "ab");
    // Each regional indicator is 4 bytes and a pair forms one flag; 12 bytes hold the first 8-byte
    // flag but not half of the second.
    EXPECT_EQ(SafeNames::truncated("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 12), "\U0001F1E9\U0001F1EA");
}

TEST(SafeNames, CollisionKeys) {
    const auto key = SafeNames::collisionKey;
    // Case differences fold to one key.
    EXPECT_EQ(key("Trip"), key("TRIP"));
    EXPECT_EQ(key("Trip"), key("\uFF54\uFF52\uFF49\uFF50"));  // full-width
    // Accents are kept, so é and e differ, while the composed and decomposed forms of é match.
    EXPECT_NE(key(cafeNFC), key("Cafe"));
    EXPECT_EQ(key(cafeNFC), key(cafeNFD));
    EXPECT_EQ(key("\uFF21"), key("a"));
    EXPECT_NE(key("stra\u00DFe"), key("strasse"));  // not full case folding
    EXPECT_EQ(key("\uFF76\uFF9E"), key("\u30AC"));   // half-width katakana with voicing mark
    // Format characters such as the zero-width joiner, the left-to-right mark, the byte-order mark
    // and bidi embeddings are dropped before comparing.
    EXPECT_EQ(key("a\u200Db\u200E\uFEFF"), key("ab"));
    EXPECT_EQ(key("\u202Aab\u202C"), key("AB"));
    // Georgian: Asomtavruli, Nuskhuri, Mtavruli and Mkhedruli forms of one letter.
    EXPECT_EQ(key("\u10A0"), key("\u10D0"));
    EXPECT_EQ(key("\u2D00"), key("\u10D0"));
    EXPECT_EQ(key("\u1C90"), key("\u10D0"));
    EXPECT_EQ(key("\u10CD"), key("\u2D2D"));
    EXPECT_EQ(key("\u1CBD"), key("\u10FD"));
    // Old Cyrillic letter variants.
    EXPECT_EQ(key("\u1C80"), key("\u0412"));
    EXPECT_EQ(key("\u1C85"), key("\u1C84"));
    EXPECT_EQ(key("\u1C88"), key("\uA64A"));
}

TEST(SafeNames, ExtensionsAndTheDatRule) {
    using SE = SafeNames::StemAndExtension;
    // The name's own extension is kept when it is a spelling of the real type (JPG for jpeg, TIF
    // for tiff, jpe for JPG); otherwise it is replaced, so IMG_0001.HEIC of a JPEG becomes
    // IMG_0001 plus jpeg.
    EXPECT_EQ(SafeNames::nameAndExtension("IMG_0001.JPG", "jpeg"), (SE{"IMG_0001", "JPG"}));
    EXPECT_EQ(SafeNames::nameAndExtension("IMG_0001.HEIC", "jpeg"), (SE{"IMG_0001", "jpeg"}));
    EXPECT_EQ(SafeNames::nameAndExtension("scan.TIF", "tiff"), (SE{"scan", "TIF"}));
    EXPECT_EQ(SafeNames::nameAndExtension("a.jpe", "JPG"), (SE{"a", "jpe"}));
    // Without a dot the real type supplies the extension; with no real type the whole name stays
    // the stem.
    EXPECT_EQ(SafeNames::nameAndExtension("noext", "heic"), (SE{"noext", "heic"}));
    EXPECT_EQ(SafeNames::nameAndExtension("readme.txt", ""), (SE{"readme.txt", ""}));
    // Neither a leading dot nor a final dot starts an extension.
    EXPECT_EQ(SafeNames::nameAndExtension(".profile", "png"), (SE{".profile", "png"}));
    EXPECT_EQ(SafeNames::nameAndExtension("dots.", "png"), (SE{"dots.", "png"}));

    using X = SafeNames::SafeExtension;
    // Empty becomes dat and lowercase dat passes. Upper-case DAT, txt and xmp get ".dat" appended
    // with the flag set, as does j:pg after its colon becomes '-'. HEIC and m2ts pass unchanged.
    EXPECT_EQ(SafeNames::safeExtension(""), (X{"dat", false}));
    EXPECT_EQ(SafeNames::safeExtension("dat"), (X{"dat", false}));
    EXPECT_EQ(SafeNames::safeExtension("DAT"), (X{"DAT.dat", true}));
    EXPECT_EQ(SafeNames::safeExtension("txt"), (X{"txt.dat", true}));
    EXPECT_EQ(SafeNames::safeExtension("xmp"), (X{"xmp.dat", true}));
    EXPECT_EQ(SafeNames::safeExtension("HEIC"), (X{"HEIC", false}));
    EXPECT_EQ(SafeNames::safeExtension("m2ts"), (X{"m2ts", false}));
    EXPECT_EQ(SafeNames::safeExtension("j:pg"), (X{"j-pg.dat", true}));

    // Only the last component is searched, so the dot in the folder b.c yields nothing for IMG.
    EXPECT_EQ(SafeNames::pathExtension("/a/b.c/IMG.HEIC"), "HEIC");
    EXPECT_EQ(SafeNames::pathExtension("/a/b.c/IMG"), "");
    EXPECT_EQ(SafeNames::lastPathComponent("/a/b.c/IMG.HEIC"), "IMG.HEIC");
    // A trailing slash is ignored.
    EXPECT_EQ(SafeNames::lastPathComponent("/a/dir/"), "dir");
}

TEST(FolderNames, CountersAndMemo) {
    FolderNames names;
    // The first holder of a collision key keeps its name; later ones get " (2)", " (3)" and so on,
    // each keeping its own spelling.
    EXPECT_EQ(names.allocate("Trip"), "Trip");
    EXPECT_EQ(names.allocate("trip"), "trip (2)");
    EXPECT_EQ(names.allocate("Trip"), "Trip (3)");
    // next holds the counter to try next for the key: 4 after three names.
    EXPECT_EQ(names.next.at(SafeNames::collisionKey("Trip")), 4);

    FolderNames other;
    EXPECT_EQ(other.allocate("Trip (2)"), "Trip (2)");
    EXPECT_EQ(other.allocate("Trip"), "Trip");
    // Trip with a full-width T shares Trip's key, and " (2)" is already taken by "Trip (2)", so it
    // gets " (3)".
    EXPECT_EQ(other.allocate("\uFF34rip"), "\uFF34rip (3)");
    EXPECT_EQ(other.allocate(cafeNFD), cafeNFD);
    EXPECT_EQ(other.allocate(cafeNFC), cafeNFC + " (2)");
    // Cafe has its own key because the accent is kept.
    EXPECT_EQ(other.allocate("Cafe"), "Cafe");
}

TEST(NameAllocator, GroupsShareOneStem) {
    NameAllocator names;
    // The main file and its .xmp sidecar take the returned stem; companionNames are the
    // companions' full names.
    auto a = names.allocate("IMG_1", "HEIC", {"MOV"});
    EXPECT_EQ(a, (NameAllocator::Names{"IMG_1", {"IMG_1.MOV"}}));
    auto b = names.allocate("IMG_1", "HEIC", {"MOV"});
    EXPECT_EQ(b, (NameAllocator::Names{"IMG_1 (2)", {"IMG_1 (2).MOV"}}));
    // A different main extension does not free the stem, because the .xmp names of the first two
    // groups are taken.
    auto c = names.allocate("IMG_1", "jpg", {});
    EXPECT_EQ(c.stem, "IMG_1 (3)");
    auto d = names.allocate("img_1", "heic", {});
    // Same key as IMG_1.HEIC, so its memo says 3; IMG_1 (3).xmp is taken.
    EXPECT_EQ(d.stem, "img_1 (4)");

    // A companion with the main file's extension takes the second counter.
    auto e = names.allocate("Burst", "JPG", {"jpg", "JPG"});
    // The main file is Burst.JPG, so companion jpg collides with it and becomes "Burst (2).jpg",
    // then companion JPG becomes "Burst (3).JPG", while the stem stays Burst.
    EXPECT_EQ(e, (NameAllocator::Names{"Burst", {"Burst (2).jpg", "Burst (3).JPG"}}));
}

// Hostile and awkward names, as the planner turns them into files of one
// folder: every file name is unique by collision key, creatable, and within
// the file-name limit of the Linux file systems and exFAT.
TEST(NameAllocator, HostileNamesInOneFolder) {
    struct Photo {
        std::string name, realExt;
        std::vector<std::string> companions;
    };
    // A 200-byte extension means a name can only fit the limit if something is cut.
    const std::string longExt = repeat("e", 200);
    const std::vector<Photo> photos = {
        {"IMG_0001.HEIC", "heic", {"mov"}},
        {"img_0001.heic", "heic", {"mov"}},
        {"\uFF29\uFF2D\uFF27_0001.HEIC", "heic", {}},
        {"a/b:c.jpg", "jpg", {}},
        {"..hidden.png", "png", {}},
        {".", "jpg", {}},
        {"\x01\x02.jpg", "jpg", {}},
        {"\u202Egnp.exe", "png", {}},
        {"CON.jpg", "jpg", {}},
        {"con.jpg", "JPG", {}},
        {cafeNFC + ".jpg", "jpg", {}},
        {cafeNFD + ".jpg", "jpg", {}},
        {cjk300 + ".HEIC", "heic", {"mov"}},
        {cjk300 + ".HEIC", "heic", {"mov", "mov"}},
        {emoji306 + ".jpg", "jpg", {"aae"}},
        {emoji306 + ".jpg", "jpg", {"aae"}},
        {cjk300 + "." + longExt, longExt, {longExt, "mov"}},
        {cjk300 + "." + longExt, longExt, {longExt}},
        {"notes", "", {}},
        {"DATA.DAT", "DAT", {}},
        {"sidecar.xmp", "xmp", {}},
        {"trailing dot. ", "jpg", {}},
    };
    NameAllocator names;
    std::set<std::string> keys;
    // Each photo follows the planner's path: split off the extension, clean the stem with a
    // fallback, vet every extension, then allocate.
    for (const auto& p : photos) {
        auto split = SafeNames::nameAndExtension(p.name, p.realExt);
        std::string stem = SafeNames::safe(split.stem, "0F3C1D2E-UUID");
        std::string ext = SafeNames::safeExtension(split.ext).ext;
        std::vector<std::string> companionExts;
        for (const auto& c : p.companions) companionExts.push_back(SafeNames::safeExtension(c).ext);
        auto given = names.allocate(stem, ext, companionExts);

        // Every name the group occupies (main file, sidecar and companions) must be unique by
        // collision key across the whole folder.
        std::vector<std::string> files = {given.stem + "." + ext, given.stem + ".xmp"};
        files.insert(files.end(), given.companionNames.begin(), given.companionNames.end());
        for (const auto& f : files) {
            SCOPED_TRACE(p.name + " -> " + f);
            EXPECT_LE(f.size(), SafeNames::maxFileNameBytes);
            EXPECT_TRUE(platform::text::isValidUTF8(f));
            EXPECT_EQ(f.find('/'), std::string::npos);
            EXPECT_EQ(f.find('\0'), std::string::npos);
            EXPECT_NE(f.front(), '.');
            EXPECT_TRUE(keys.insert(SafeNames::collisionKey(f)).second) << "collides";
        }
        for (const auto& c : given.companionNames) EXPECT_TRUE(c.starts_with(given.stem)) << c;
    }
    // Spot checks of the documented forms.
    EXPECT_TRUE(keys.count(SafeNames::collisionKey("IMG_0001 (2).heic")));
    EXPECT_TRUE(keys.count(SafeNames::collisionKey("IMG_0001 (3).HEIC")));
    // CON.jpg gains an underscore, and con.jpg then collides with it and gets (2).
    EXPECT_TRUE(keys.count(SafeNames::collisionKey("_CON.jpg")));
    EXPECT_TRUE(keys.count(SafeNames::collisionKey("_con (2).JPG")));
    EXPECT_TRUE(keys.count(SafeNames::collisionKey(cafeNFC + " (2).jpg")));
    // notes has no type and so takes dat; DATA.DAT and sidecar.xmp are given ".dat" appended.
    EXPECT_TRUE(keys.count(SafeNames::collisionKey("notes.dat")));
    EXPECT_TRUE(keys.count(SafeNames::collisionKey("DATA.DAT.dat")));
    EXPECT_TRUE(keys.count(SafeNames::collisionKey("sidecar.xmp.dat")));
    // The stem's trailing dot and space are removed.
    EXPECT_TRUE(keys.count(SafeNames::collisionKey("trailing dot.jpg")));
}

TEST(NameAllocator, LongStemIsCutForCounterAndExtension) {
    NameAllocator names;
    const std::string stem = SafeNames::safe(cjk300, "x");  // 180 bytes
    const std::string ext = SafeNames::safeExtension(repeat("q", 200)).ext;  // 184 bytes
    // Twelve groups, each a main file plus two companions with the same long extension, every name
    // checked against maxFileNameBytes.
    for (int i = 0; i < 12; ++i) {
        auto given = names.allocate(stem, ext, {ext, ext});
        for (const auto& f : {given.stem + "." + ext, given.companionNames[0], given.companionNames[1]}) {
            EXPECT_LE(f.size(), SafeNames::maxFileNameBytes) << f;
            EXPECT_TRUE(platform::text::isValidUTF8(f));
        }
        // From the second group on, the counter must survive the cut at the end of the stem.
        if (i >= 1) {
            EXPECT_TRUE(given.stem.ends_with(" (" + std::to_string(i + 1) + ")")) << given.stem;
        }
    }
}

// Every hostile name of the shared table, twice over, as album folders of one
// parent and as photo files of one folder.
TEST(NameAllocator, SharedHostileTableStaysUniqueAndWithinLimits) {
    FolderNames folders;
    NameAllocator files;
    std::set<std::string> folderKeys, fileKeys;
    const std::vector<std::string> extensions = {"HEIC", "jpg", "", "txt", "DAT"};
    int round = 0;
    // Two passes, so every name of the second pass collides with one from the first.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& raw : testsupport::hostileExportNames()) {
            // Folder titles are repaired and trimmed before safe, while file names start from the
            // raw string.
            const std::string title = platform::text::trimWhitespaceAndNewlines(platform::text::repairUTF8(raw));
            std::string folder = folders.allocate(SafeNames::safe(title, "Untitled Album"));
            EXPECT_TRUE(folderKeys.insert(SafeNames::collisionKey(folder)).second) << folder;

            // Extensions rotate per name, including an empty one, txt and DAT, so the .dat rule is
            // reached for many names.
            const std::string& realExt = extensions[static_cast<std::size_t>(round++) % extensions.size()];
            // The real extension is appended to the raw name so that the split finds it.
            auto split = SafeNames::nameAndExtension(raw + (realExt.empty() ? "" : "." + realExt), realExt);
            std::string ext = SafeNames::safeExtension(split.ext).ext;
            auto given = files.allocate(SafeNames::safe(split.stem, "UUID"), ext, {"mov"});
            for (const auto& f : {folder, given.stem + "." + ext, given.stem + ".xmp", given.companionNames[0]}) {
                SCOPED_TRACE(f);
                EXPECT_LE(f.size(), SafeNames::maxFileNameBytes);
                EXPECT_TRUE(platform::text::isValidUTF8(f));
                // The explicit length 10 keeps the trailing NUL in the set of forbidden
                // characters.
                EXPECT_EQ(f.find_first_of(std::string("/\\:*?\"<>|\0", 10)), std::string::npos);
                EXPECT_NE(f.front(), '.');
                EXPECT_NE(f.back(), ' ');
            }
            // Folder keys are tracked apart from file keys; file uniqueness spans both passes.
            for (const auto& f : {given.stem + "." + ext, given.stem + ".xmp", given.companionNames[0]})
                EXPECT_TRUE(fileKeys.insert(SafeNames::collisionKey(f)).second) << f;
        }
    }
}
