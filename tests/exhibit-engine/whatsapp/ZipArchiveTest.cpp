/*
 * Tests the ZIP reader used to import WhatsApp exports, building archives byte by byte with the
 * fixture builder so each header field can be set or broken. The archive is opened once: the
 * constructor reads the end record and central directory, sorts each entry into entries() or into
 * skipped() with a reason, and throws WhatsAppImportError when the archive as a whole is unusable.
 * read, data and extract then decompress one entry at a time under a size limit and an optional
 * stop check, and are checked for the exact error detail, how many bytes reach the caller before a
 * failure, what is left on disk, and use from several threads. The last test compares against
 * archives written by the zip tool and by Python.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/sqlite/SafeFile.h"
#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "exhibit-engine/whatsapp/ZipArchive.h"
#include "support/TempDir.h"
#include "support/ZipFixtureBuilder.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using testsupport::ZipFixtureEntry;
using testsupport::ZipFixtureOptions;

namespace {

// Returns the detail of the error the constructor throws, or an empty string when the archive
// opens; the archive is dropped at once.
std::string openingError(const fs::path& path) {
    try {
        WhatsAppZipArchive archive(path);
    } catch (const WhatsAppImportError& error) {
        return error.detail();
    }
    return "";
}

fs::path write(const testsupport::TempDir& dir, const std::string& bytes, const std::string& name = "a.zip") {
    testsupport::writeFile(dir / name, bytes);
    return dir / name;
}

// Reads the whole entry under the largest allowed limit with no stop check, and returns the error
// detail (empty on success) while reporting through delivered how many bytes the body received
// before the read ended.
std::string readError(const WhatsAppZipArchive& archive, const WhatsAppZipArchive::Entry& entry,
                      std::uint64_t* delivered = nullptr) {
    std::uint64_t count = 0;
    try {
        archive.read(entry, WhatsAppZipArchive::maxEntrySize, {},
                     [&](std::span<const std::uint8_t> chunk) { count += chunk.size(); });
    } catch (const WhatsAppImportError& error) {
        if (delivered) *delivered = count;
        return error.detail();
    }
    if (delivered) *delivered = count;
    return "";
}

std::string asString(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

TEST(ZipArchiveTest, NameRulesRefuseWithTheirReasons) {
    testsupport::TempDir dir("zipnames");
    struct Case {
        std::string name;
        std::string reason;  // empty: accepted
    };
    // Each name is placed in one archive; an empty reason means the entry must be kept and
    // readable. A drive letter, a leading "..a", "./" and doubled slashes are accepted, and 1024
    // bytes is the longest accepted name.
    const std::vector<Case> cases = {
        {"../x", "path that leaves the archive (..)"},
        {"a/../../b", "path that leaves the archive (..)"},
        {"/etc/x", "absolute path"},
        {"\\x", "absolute path"},
        {"a\\b", "name with a backslash"},
        {std::string("a\0b", 3), "name with a NUL character"},
        {"C:/x", ""},
        {"..a/b", ""},
        {"./c//d", ""},
        {"__MACOSX/._photo.jpg", ""},
        {std::string(1024, 'n'), ""},
        {std::string(1025, 'm'), "name too long"},
    };
    std::vector<ZipFixtureEntry> entries;
    for (const auto& c : cases) entries.push_back(ZipFixtureEntry::stored(c.name, "x"));
    WhatsAppZipArchive archive(write(dir, testsupport::buildZip(entries)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.substr(0, 20));
        if (c.reason.empty()) {
            ASSERT_NE(archive.entry(c.name), nullptr);
            EXPECT_EQ(asString(archive.data(*archive.entry(c.name), 10)), "x");
        } else {
            // A name with NUL is listed in skipped() with the NUL removed, so it is searched for
            // as "ab".
            const std::string listed = c.name.find('\0') != std::string::npos ? "ab" : c.name;
            EXPECT_NE(std::find(archive.skipped().begin(), archive.skipped().end(),
                                WhatsAppZipArchive::Skipped{listed, c.reason}),
                      archive.skipped().end());
        }
    }
    // Exactly the seven refused names are skipped; none of the accepted ones slips into the list.
    EXPECT_EQ(archive.skipped().size(), 7u);
}

TEST(ZipArchiveTest, EntryRulesLinksEncryptionMethodsRatiosDuplicates) {
    testsupport::TempDir dir("ziprules");
    std::vector<ZipFixtureEntry> e;
    auto link = ZipFixtureEntry::stored("link", "/etc/passwd");
    // The top 16 bits of the external attributes hold a Unix mode; 0xA000 is the symbolic-link
    // file type, with all permission bits set.
    link.externalAttributes = 0xA1FFu << 16;
    e.push_back(link);
    auto dosLink = ZipFixtureEntry::stored("dos", "y");  // same bits, host 0: an ordinary file
    dosLink.externalAttributes = 0xA1FFu << 16;
    // Host 0 is MS-DOS, so the Unix mode bits are ignored and the entry is kept as a plain file.
    dosLink.host = 0;
    e.push_back(dosLink);
    auto encrypted = ZipFixtureEntry::stored("secret", "z");
    // Bit 0 of the general-purpose flags marks an encrypted entry.
    encrypted.flags = 1;
    e.push_back(encrypted);
    auto encryptedFolder = ZipFixtureEntry::stored("../", "");
    // This folder entry is both encrypted and leaves the archive, yet it appears in neither
    // entries() nor skipped().
    encryptedFolder.flags = 1;
    e.push_back(encryptedFolder);
    auto method9 = ZipFixtureEntry::stored("m9", "w");
    method9.method = 9;
    e.push_back(method9);
    // Ratio: 250 passes, 251 fails, over 1 MiB.
    auto ratio250 = ZipFixtureEntry::stored("r250", std::string(8400, 'a'));
    // With 8400 stored bytes, declaring 250 times that (2,100,000 bytes) is accepted and 251 times
    // is refused; both declared sizes are over 1 MiB, which is where the ratio rule applies.
    ratio250.size = 8400ull * 250;
    e.push_back(ratio250);
    auto ratio251 = ZipFixtureEntry::stored("r251", std::string(8400, 'a'));
    ratio251.size = 8400ull * 251;
    e.push_back(ratio251);
    auto small = ZipFixtureEntry::stored("tiny", "q");
    // One byte declaring exactly 1 MiB is accepted whatever its ratio; one byte more (tiny2) is
    // refused.
    small.size = 1048576;
    e.push_back(small);
    auto bigTiny = ZipFixtureEntry::stored("tiny2", "q");
    bigTiny.size = 1048577;
    e.push_back(bigTiny);
    // Real deflated zeros compress far beyond 250:1 and are over 1 MiB, so they are refused
    // although their data is genuine.
    e.push_back(ZipFixtureEntry::deflated("zeros", std::string(1048577, '\0')));
    auto huge = ZipFixtureEntry::stored("huge", std::string(40000000 / 250, 'h'));
    huge.zip64 = true;
    // The compressed data is sized so that the size limit, not the ratio, is the reason given.
    huge.size = WhatsAppZipArchive::maxEntrySize + 1;
    e.push_back(huge);
    // Duplicates under canonical equivalence; a refused first record does not block.
    e.push_back(ZipFixtureEntry::stored("caf\xC3\xA9", "nfc"));
    e.push_back(ZipFixtureEntry::stored("cafe\xCC\x81", "nfd"));
    // The first "m9" was refused for its method, so it does not count as taken: this later record
    // with the same name is kept.
    e.push_back(ZipFixtureEntry::stored("m9", "later"));
    WhatsAppZipArchive archive(write(dir, testsupport::buildZip(e)));

    using S = WhatsAppZipArchive::Skipped;
    const std::vector<S> expected = {
        {"link", "symbolic link"},       {"secret", "encrypted entry"},
        {"m9", "unsupported compression"}, {"r251", "implausible compression ratio"},
        {"tiny2", "implausible compression ratio"}, {"zeros", "implausible compression ratio"},
        {"huge", "larger than the limit"},
        {"cafe\xCC\x81", "duplicate name"},
    };
    // Skipped entries are listed in directory order, each with the first reason that refused it.
    EXPECT_EQ(archive.skipped(), expected);
    std::vector<std::string> names;
    for (const auto& entry : archive.entries()) names.push_back(entry.name);
    // Kept entries keep directory order; the duplicate NFD name is not among them.
    EXPECT_EQ(names, (std::vector<std::string>{"dos", "r250", "tiny", "caf\xC3\xA9", "m9"}));
    ASSERT_NE(archive.entry("cafe\xCC\x81"), nullptr);
    // Lookup by the NFD spelling finds the NFC entry, so names are matched under canonical
    // equivalence.
    EXPECT_EQ(asString(archive.data(*archive.entry("cafe\xCC\x81"), 10)), "nfc");
    EXPECT_EQ(asString(archive.data(*archive.entry("m9"), 10)), "later");
    // The 250:1 entry lies about its size: reading it stops short.
    EXPECT_EQ(readError(archive, *archive.entry("r250")), "entry r250 is shorter than it declares");
}

TEST(ZipArchiveTest, NamesThatAreNotUTF8AreLatin1WhateverTheFlag) {
    testsupport::TempDir dir("ziplatin");
    for (std::uint16_t flags : {0, 0x800}) {
        auto latin = ZipFixtureEntry::stored("caf\xE9", "1");
        latin.flags = flags;
        auto utf8 = ZipFixtureEntry::stored("x/caf\xC3\xA9", "2");
        utf8.flags = flags;
        WhatsAppZipArchive archive(write(dir, testsupport::buildZip({latin, utf8}), "n" + std::to_string(flags)));
        ASSERT_EQ(archive.entries().size(), 2u);
        // The bytes are not valid UTF-8, so they are read as Latin-1 and stored converted, even
        // when flag 0x800 claims UTF-8; valid UTF-8 is left as it is.
        EXPECT_EQ(archive.entries()[0].name, "caf\xC3\xA9");
        // nameLength stays 4 while name now holds five UTF-8 bytes.
        EXPECT_EQ(archive.entries()[0].nameLength, 4);
        EXPECT_EQ(archive.entries()[1].name, "x/caf\xC3\xA9");
        EXPECT_EQ(archive.entries()[1].fileName(), "caf\xC3\xA9");
    }
}

TEST(ZipArchiveTest, OpeningErrors) {
    testsupport::TempDir dir("zipopen");
    EXPECT_EQ(openingError(dir / "missing.zip"), "the file could not be opened");
    fs::create_directory(dir / "folder.zip");
    EXPECT_EQ(openingError(dir / "folder.zip"), "the file could not be opened");
    // Twenty-one bytes cannot hold the 22-byte end record, so the file is refused before any
    // search.
    EXPECT_EQ(openingError(write(dir, std::string(21, 'P'))), "this is not a .zip file");
    // A file long enough but with no end-record signature gets the more specific detail.
    EXPECT_EQ(openingError(write(dir, std::string(100, 'P'))), "this is not a .zip file (no end record)");

    // A lone end record with no entries.
    {
        WhatsAppZipArchive empty(write(dir, testsupport::buildZip({})));
        EXPECT_TRUE(empty.entries().empty());
        EXPECT_TRUE(empty.skipped().empty());
        // An archive with no entries is exactly the 22-byte end record.
        EXPECT_EQ(empty.fileSize(), 22u);
    }
    // A comment that runs past the end is passed over; an earlier record wins.
    {
        std::string inner = testsupport::buildZip({ZipFixtureEntry::stored("a", "b")});
        ZipFixtureOptions bad;
        bad.commentLengthOverride = 500;
        std::string fake = testsupport::buildZip({}, bad);
        // The fake end record sits at the end and its comment length points 500 bytes past the
        // file, so it is passed over and the search goes on back to the real record inside inner.
        WhatsAppZipArchive archive(write(dir, inner + fake.substr(0, 22)));
        // The fake record's directory is empty, but it is skipped: the real one is found.
        ASSERT_EQ(archive.entries().size(), 1u);
    }
    // 0xFFFF records without ZIP64 are taken literally.
    {
        ZipFixtureOptions o;
        // 0xFFFF is the count that would normally send a reader to ZIP64; without a ZIP64 record
        // it is taken as the real count, which the one-entry directory cannot meet.
        o.endCount = 0xFFFF;
        EXPECT_EQ(openingError(write(dir, testsupport::buildZip({ZipFixtureEntry::stored("a", "b")}, o))),
                  "the archive directory is damaged");
    }
    // ZIP64 locator with a wrong record signature.
    {
        ZipFixtureOptions o;
        o.zip64End = true;
        std::string bytes = testsupport::buildZip({ZipFixtureEntry::stored("a", "b")}, o);
        const auto at = bytes.find("PK\x06\x06");
        // Changing the last byte of the ZIP64 end-record signature leaves the locator pointing at
        // a record that no longer matches.
        bytes[at + 3] = 0x09;
        EXPECT_EQ(openingError(write(dir, bytes)), "damaged ZIP64 end record");
    }
    // Directory outside the file.
    {
        ZipFixtureOptions o;
        // The directory size now runs past the end of the file.
        o.directorySizeOverride = 5000;
        EXPECT_EQ(openingError(write(dir, testsupport::buildZip({ZipFixtureEntry::stored("a", "b")}, o))),
                  "the archive directory is damaged");
    }
}

TEST(ZipArchiveTest, Zip64CountsAndDirectorySizeLimits) {
    testsupport::TempDir dir("zip64");
    {
        std::vector<ZipFixtureEntry> many;
        many.reserve(100000);
        for (int i = 0; i < 100000; ++i) many.push_back(ZipFixtureEntry::stored(std::to_string(i), ""));
        ZipFixtureOptions o;
        o.zip64End = true;
        // 100000 entries are accepted through the ZIP64 end record, and the last one is found and
        // reads empty under a limit of 0.
        WhatsAppZipArchive archive(write(dir, testsupport::buildZip(many, o)));
        EXPECT_EQ(archive.entries().size(), 100000u);
        EXPECT_TRUE(archive.skipped().empty());
        EXPECT_TRUE(archive.data(*archive.entry("99999"), 0).empty());
        // A count of 100001 is refused from the count alone, before the ten actual records are
        // checked.
        o.zip64Count = 100001;
        many.resize(10);
        EXPECT_EQ(openingError(write(dir, testsupport::buildZip(many, o))),
                  "the archive lists too many files (100001)");
    }
    {
        const auto entry = ZipFixtureEntry::stored("a", "b");
        // Each central-directory record has a 46-byte fixed part plus the name, here one byte
        // long.
        const std::uint64_t records = 46 + 1;
        ZipFixtureOptions o;
        // Padding fills the directory to exactly maxDirectorySize, which is accepted; one more
        // byte is refused as damaged.
        o.directoryPadding = WhatsAppZipArchive::maxDirectorySize - records;
        WhatsAppZipArchive archive(write(dir, testsupport::buildZip({entry}, o)));
        EXPECT_EQ(archive.entries().size(), 1u);
        o.directoryPadding += 1;
        EXPECT_EQ(openingError(write(dir, testsupport::buildZip({entry}, o))), "the archive directory is damaged");
    }
}

TEST(ZipArchiveTest, OverlappingEntriesAreRemovedAfterTheWalk) {
    testsupport::TempDir dir("zipoverlap");
    auto a = ZipFixtureEntry::deflated("a.txt", std::string(5000, 'x'));
    auto b = a;
    b.name = "b.txt";
    // b points at the local header of entry 0, so a and b claim the same bytes.
    b.sharesHeaderOf = 0;
    auto c = ZipFixtureEntry::stored("c.txt", "clean");
    auto bad = ZipFixtureEntry::stored("../evil", "e");
    WhatsAppZipArchive archive(write(dir, testsupport::buildZip({a, bad, b, c})));
    using S = WhatsAppZipArchive::Skipped;
    // The overlap reasons come after "../evil" even though a precedes it in the directory: overlap
    // is checked only once every record has been walked, and both entries of an overlapping pair
    // are removed.
    EXPECT_EQ(archive.skipped(), (std::vector<S>{{"../evil", "path that leaves the archive (..)"},
                                                 {"a.txt", "its data overlaps another entry"},
                                                 {"b.txt", "its data overlaps another entry"}}));
    ASSERT_EQ(archive.entries().size(), 1u);
    EXPECT_EQ(archive.entries()[0].name, "c.txt");
}

TEST(ZipArchiveTest, EnormousZip64CompressedSizeDoesNotWrapTheOverlapEnd) {
    testsupport::TempDir dir("zipwrap");
    auto a = ZipFixtureEntry::stored("a", "x");
    a.zip64 = true;
    // Offset plus this size would wrap past 2^64; the end is kept from wrapping, so a's data is
    // seen to cover b's and both are removed.
    a.compressedSize = ~0ull - 5;
    a.size = 10;
    auto b = ZipFixtureEntry::stored("b", "y");
    WhatsAppZipArchive archive(write(dir, testsupport::buildZip({a, b})));
    ASSERT_EQ(archive.skipped().size(), 2u);
    EXPECT_EQ(archive.skipped()[0].reason, "its data overlaps another entry");
}

TEST(ZipArchiveTest, ReadErrorsAndWhatTheyDeliver) {
    testsupport::TempDir dir("zipread");
    const std::string content = "hello, zip world";
    std::vector<ZipFixtureEntry> e;
    e.push_back(ZipFixtureEntry::stored("ok", content));
    auto badCRC = ZipFixtureEntry::stored("crc", content);
    // The stored checksum no longer matches the data.
    badCRC.crc = 1;
    e.push_back(badCRC);
    auto longer = ZipFixtureEntry::stored("longer", content);
    // The declared size is smaller than the stored data; shorter below declares more than the data
    // holds.
    longer.size = 4;  // data longer than declared
    e.push_back(longer);
    auto shorter = ZipFixtureEntry::stored("shorter", content);
    shorter.size = 40;
    e.push_back(shorter);
    auto emptyOK = ZipFixtureEntry::stored("empty", "");
    e.push_back(emptyOK);
    auto emptyCRC = ZipFixtureEntry::stored("emptycrc", "");
    emptyCRC.crc = 1;
    e.push_back(emptyCRC);
    auto emptyShort = ZipFixtureEntry::stored("emptyshort", "");
    emptyShort.size = 5;
    e.push_back(emptyShort);
    const std::string big(300000, 'z');
    auto cut = ZipFixtureEntry::deflated("cut", big);
    // Half of the deflate stream is cut, so decompression runs out of input.
    cut.data = cut.data.substr(0, cut.data.size() / 2);
    e.push_back(cut);
    auto after = ZipFixtureEntry::deflated("after", content);
    // Bytes after the end of a complete deflate stream are ignored, so this entry reads cleanly.
    after.data += "trailing garbage";
    e.push_back(after);
    auto damaged = ZipFixtureEntry::deflated("damaged", content);
    // Five 0xFF bytes are not a valid deflate stream.
    damaged.data = std::string("\xFF\xFF\xFF\xFF\xFF", 5);
    e.push_back(damaged);
    // Inflates to over 1 MiB while declaring 1000 bytes, so the read stops once output passes the
    // declared size.
    auto bomb = ZipFixtureEntry::deflated("bomb", std::string(1048577, '\0'));
    bomb.size = 1000;  // declares less than it inflates to
    e.push_back(bomb);
    auto deflatedLong = ZipFixtureEntry::deflated("dlong", big);
    deflatedLong.size = 1000;
    e.push_back(deflatedLong);
    auto truncated = ZipFixtureEntry::stored("trunc", content);
    // The compressed size reaches past the end of the file.
    truncated.compressedSize = 100000;  // runs past the end of the file
    e.push_back(truncated);
    WhatsAppZipArchive archive(write(dir, testsupport::buildZip(e)));
    // The constructor keeps every one of these; all their faults show up only when the data is
    // read.
    ASSERT_EQ(archive.entries().size(), e.size());

    struct Case {
        std::string name;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"ok", ""},
        {"crc", "entry crc failed its checksum"},
        {"longer", "entry longer is larger than it declares"},
        {"shorter", "entry shorter is shorter than it declares"},
        {"empty", ""},
        {"emptycrc", "entry emptycrc failed its checksum"},
        {"emptyshort", "entry emptyshort is shorter than it declares"},
        {"cut", "entry cut ends early"},
        {"after", ""},
        {"damaged", "entry damaged is damaged"},
        {"bomb", "entry bomb is larger than it declares"},
        {"dlong", "entry dlong is larger than it declares"},
        {"trunc", "entry trunc is truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* entry = archive.entry(c.name);
        ASSERT_NE(entry, nullptr);
        std::uint64_t delivered = 0;
        EXPECT_EQ(readError(archive, *entry, &delivered), c.error);
        // Whatever the failure, the body never receives more than the entry declares.
        EXPECT_LE(delivered, entry->size);
        // Extraction leaves no file behind on failure, the whole file on success.
        const fs::path target = dir / ("out-" + c.name);
        if (c.error.empty()) {
            archive.extract(*entry, target, entry->size);
            // Of the cases that read cleanly, only "ok" and "after" have content; "empty" gives an
            // empty file.
            EXPECT_EQ(testsupport::readFile(target), c.name == "after" || c.name == "ok" ? content : "");
            struct stat st {};
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            // Extracted files are created readable and writable by the owner only.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        } else {
            EXPECT_THROW(archive.extract(*entry, target, entry->size), WhatsAppImportError);
            EXPECT_FALSE(fs::exists(target));
        }
    }
    // An empty stored entry never calls the body nor asks the stop check.
    bool called = false;
    // A zero-byte stored entry finishes before the first chunk, so neither the stop check nor the
    // body is called.
    archive.read(*archive.entry("empty"), 0, [&] { return called = true; },
                 [&](std::span<const std::uint8_t>) { called = true; });
    EXPECT_FALSE(called);
}

TEST(ZipArchiveTest, LimitsStopCheckAndTruncation) {
    testsupport::TempDir dir("ziplimit");
    const std::string content(100000, 'c');
    auto stored = ZipFixtureEntry::stored("s", content);
    auto deflated = ZipFixtureEntry::deflated("d", content);
    std::string bytes = testsupport::buildZip({stored, deflated});
    WhatsAppZipArchive archive(write(dir, bytes));
    for (const char* name : {"s", "d"}) {
        const auto& entry = *archive.entry(name);
        EXPECT_EQ(asString(archive.data(entry, entry.size)), content);
        try {
            // A limit one byte under the entry size is refused, whether stored or deflated.
            archive.data(entry, entry.size - 1);
            ADD_FAILURE();
        } catch (const WhatsAppImportError& error) {
            EXPECT_EQ(error.errorCase(), WhatsAppImportError::Case::tooLarge);
            // The error carries the entry's size, 100000, as its number.
            EXPECT_EQ(error.number(), 100000);
        }
        bool delivered = false;
        // A stop check that answers true at once cancels before any chunk is delivered.
        EXPECT_THROW(archive.read(entry, entry.size, [] { return true; },
                                  [&](std::span<const std::uint8_t>) { delivered = true; }),
                     Cancelled);
        EXPECT_FALSE(delivered);
        const fs::path target = dir / (std::string("cancel-") + name);
        EXPECT_THROW(archive.extract(entry, target, entry.size, [] { return true; }), Cancelled);
        EXPECT_FALSE(fs::exists(target));
        // Failing the limit during extraction also leaves no file.
        EXPECT_THROW(archive.extract(entry, target, entry.size - 1), WhatsAppImportError);
        EXPECT_FALSE(fs::exists(target));
    }
    const auto& d = *archive.entry("d");
    {
        // The same directory, with the data claimed to lie further than the file.
        WhatsAppZipArchive whole(write(dir, bytes, "cut.zip"));
        // A copy of the entry is altered and read from an archive opened on the same bytes, to
        // reach offsets the directory check would have refused.
        auto moved = d;
        moved.headerOffset = whole.fileSize() - 10;
        // Ten bytes before the end is too little for a local header.
        EXPECT_EQ(readError(whole, moved), "the archive is truncated");
        moved.headerOffset = whole.fileSize() - 40;
        moved.compressedSize = 1000;
        const std::string error = readError(whole, moved);
        // Forty bytes from the end the local header is read from the trailing directory and
        // end-record bytes, so either a bad header or data running out is an accepted outcome.
        EXPECT_TRUE(error == "damaged entry d" || error == "entry d is truncated") << error;
    }
}

TEST(ZipArchiveTest, ExtractionNeverFollowsALink) {
    testsupport::TempDir dir("ziplink");
    WhatsAppZipArchive archive(write(dir, testsupport::buildZip({ZipFixtureEntry::stored("a", "payload")})));
    testsupport::writeFile(dir / "victim", "keep me");
    fs::create_symlink(dir / "victim", dir / "planted");
    // The target is a symbolic link, so extraction refuses it instead of writing through it to
    // victim.
    EXPECT_THROW(archive.extract(*archive.entry("a"), dir / "planted", 100), SafeFileError);
    EXPECT_EQ(testsupport::readFile(dir / "victim"), "keep me");
    EXPECT_TRUE(fs::is_symlink(dir / "planted"));
    // A regular file there is replaced.
    testsupport::writeFile(dir / "existing", "old contents that are longer");
    archive.extract(*archive.entry("a"), dir / "existing", 100);
    // The longer old contents leave no tail: the file is replaced, not overwritten in place.
    EXPECT_EQ(testsupport::readFile(dir / "existing"), "payload");
}

TEST(ZipArchiveTest, ConcurrentReadsAndExtractions) {
    testsupport::TempDir dir("zipthreads");
    std::string content;
    // The content is varied enough that the deflated copy is a real compressed stream and not a
    // trivial run.
    for (int i = 0; i < 200000; ++i) content += static_cast<char>('a' + i % 26 + (i / 7) % 3);
    WhatsAppZipArchive archive(write(dir, testsupport::buildZip({ZipFixtureEntry::deflated("d", content),
                                                                 ZipFixtureEntry::stored("s", content)})));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                // Even threads read the stored entry and odd threads the deflated one, all through
                // one shared archive object.
                const auto& entry = *archive.entry(t % 2 ? "d" : "s");
                if (round % 2) {
                    if (asString(archive.data(entry, entry.size)) != content) ++failures;
                } else {
                    // Each thread and round writes its own target, so extractions never share a
                    // path.
                    const fs::path target = dir / ("t" + std::to_string(t) + "-" + std::to_string(round));
                    archive.extract(entry, target, entry.size);
                    if (testsupport::readFile(target) != content) ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// Archives made by real writers read byte for byte as `unzip -p` gives them.
TEST(ZipArchiveTest, RealWritersMatchUnzip) {
    // Outside CI the test is skipped when the tools are missing; under CI their absence fails it.
    if (std::system("command -v zip >/dev/null && command -v unzip >/dev/null && command -v python3 >/dev/null") != 0) {
        if (std::getenv("CI")) FAIL() << "zip, unzip and python3 are needed";
        GTEST_SKIP() << "zip/unzip/python3 missing";
    }
    testsupport::TempDir dir("zipreal");
    fs::create_directories(dir / "src" / "__MACOSX");
    std::string big;
    for (long long i = 0; i < 300000; ++i) big += std::to_string(i * 7919 % 1000) + ' ';
    testsupport::writeFile(dir / "src" / "_chat.txt", "[01/02/2024, 10:00:00] Ann: hello\n");
    testsupport::writeFile(dir / "src" / "big.txt", big);
    testsupport::writeFile(dir / "src" / "__MACOSX" / "._big.txt", std::string("\0\5\26\7", 4));
    testsupport::writeFile(dir / "src" / "._chat.txt", "meta");
    const std::string src = (dir / "src").string();
    // info.zip holds the whole folder, including the __MACOSX and "._" metadata files; stored.zip
    // holds big.txt with no compression.
    ASSERT_EQ(std::system(("cd '" + src + "' && zip -q -r ../info.zip . && zip -q -0 ../stored.zip big.txt").c_str()), 0);
    // Python's force_zip64 writes each entry with ZIP64 local fields, which the zip tool would not
    // do for files this small.
    ASSERT_EQ(std::system(("cd '" + src + "' && python3 -c \"import zipfile\n"
                           "with zipfile.ZipFile('../py64.zip','w',zipfile.ZIP_DEFLATED) as z:\n"
                           "  for n in ['_chat.txt','big.txt','__MACOSX/._big.txt','._chat.txt']:\n"
                           "    with open(n,'rb') as f, z.open(n,'w',force_zip64=True) as w: w.write(f.read())\n\"")
                              .c_str()),
              0);
    for (const char* zipName : {"info.zip", "stored.zip", "py64.zip"}) {
        SCOPED_TRACE(zipName);
        WhatsAppZipArchive archive(dir / zipName);
        // Archives from these writers, metadata files included, must be kept entry for entry with
        // nothing skipped.
        EXPECT_TRUE(archive.skipped().empty());
        EXPECT_FALSE(archive.entries().empty());
        for (const auto& entry : archive.entries()) {
            const fs::path expectedPath = dir / "expected";
            // unzip -p writes the entry's bytes to the expected file, which serves as the
            // reference for data().
            ASSERT_EQ(std::system(("unzip -p '" + (dir / zipName).string() + "' '" + entry.name + "' > '" +
                                   expectedPath.string() + "'")
                                      .c_str()),
                      0);
            EXPECT_EQ(asString(archive.data(entry, entry.size)), testsupport::readFile(expectedPath)) << entry.name;
        }
    }
}
