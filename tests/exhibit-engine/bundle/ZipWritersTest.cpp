/*
 * Runs the same checks against the streaming ZipFileWriter and the in-memory ZipWriter through a
 * parameterised suite: entry name rules, duplicate and over-long names, the empty archive, header
 * fields, and entry-count and size limits. Archives are built through writeArchive or direct
 * calls. Each one is then read back by bundletest::readZip and also by the unzip, zipinfo and
 * Python zipfile programs, which bundletest::run and bundletest::python start as separate
 * processes. Tests after the suite cover the file writer alone: finishing twice, empty entries,
 * and how its constructor treats links, missing folders and existing files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "BundleTestTools.h"
#include "exhibit-engine/bundle/ExportCRC32.h"
#include "exhibit-engine/bundle/ExportError.h"
#include "exhibit-engine/bundle/ZipFileWriter.h"
#include "exhibit-engine/bundle/ZipWriter.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using bundletest::readZip;
using bundletest::succeeded;
using testsupport::TempDir;

namespace {

// One local wall-clock time is shared by every entry, so the DOS time and date fields expected
// below are constants.
const platform::Date when = bundletest::wallClock("Europe/Berlin", 2024, 3, 15, 13, 45, 31);

// Writes the same entries through either writer.
enum class Kind { file, memory };

// Name and full contents of one archive entry, kept in the order the entries are written.
struct Entry {
    std::string name;
    std::string data;
};

// Builds an archive from the entries with either writer and returns its bytes, leaving a copy at
// path in both cases so the external tools can read it. The file writer receives each entry in
// chunks of chunk bytes: a 65537-byte entry arrives as nine writes of 7000 bytes and one of 2537.
// The memory writer gets each entry whole, always with deflate requested.
std::string writeArchive(Kind kind, const std::vector<Entry>& entries, const fs::path& path,
                         std::size_t chunk = 7000) {
    if (kind == Kind::file) {
        ZipFileWriter zip(path, "Europe/Berlin");
        for (const auto& e : entries) {
            zip.beginEntry(e.name, when);
            for (std::size_t at = 0; at < e.data.size(); at += chunk)
                zip.write(std::string_view(e.data).substr(at, chunk));
            zip.finishEntry();
        }
        zip.finish();
        // The file writer's output exists only on disk, so it is read back to compare like with
        // like.
        return testsupport::readFile(path);
    }
    ZipWriter zip("Europe/Berlin");
    // Method::deflate is only a request; the read-back test shows this writer storing entries that
    // deflate would not shrink.
    for (const auto& e : entries) zip.add(e.name, e.data, ZipWriter::Method::deflate, when);
    std::string bytes = zip.finish();
    testsupport::writeFile(path, bytes);
    return bytes;
}

// Seeded Mersenne Twister output truncated to bytes gives data that does not compress yet is the
// same on every run for a given seed.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(random());
    return s;
}

// Repetitive text with a running counter, cut to exactly n bytes, so it compresses well and both
// writers deflate it.
std::string textBytes(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "The quick brown fox jumps over the lazy dog. " + std::to_string(s.size()) + "\n";
    s.resize(n);
    return s;
}

// What Python's zipfile reads back: per entry its name, flags, systems,
// versions, mode, method, size and SHA-256.
constexpr const char* zipfileReport = R"(
import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    out = {"bad": bad, "entries": []}
    for i in z.infolist():
        out["entries"].append({"name": i.filename, "flags": i.flag_bits, "system": i.create_system,
            "made": i.create_version, "needed": i.extract_version, "mode": i.external_attr >> 16,
            "method": i.compress_type, "size": i.file_size,
            "sha": hashlib.sha256(z.read(i)).hexdigest()})
    print(json.dumps(out))
)";

// Hashes through the sha256sum program so the expected digest comes from outside the code under
// test; the program's output starts with the 64 hex digits.
std::string sha256Of(const std::string& data) {
    auto r = bundletest::run({"sha256sum"}, data);
    return r.out.substr(0, 64);
}

// Parameterised over Kind, so each TEST_P runs once per writer.
class ZipWriters : public ::testing::TestWithParam<Kind> {};

}  // namespace

// An empty name, a '..' component, a leading slash or a backslash must be refused with
// invalidEntryName carrying the name; './a', 'a//b', 'a/', 'a/..b' and '...' must pass. For the
// file writer only beginEntry is called, so a refusal has to happen before any data is written.
TEST_P(ZipWriters, EntryNameRule) {
    const struct {
        const char* name;
        bool accepted;
    } cases[] = {
        {"a/../b", false}, {"../a", false}, {"/a", false}, {"a\\b", false}, {"", false}, {"..", false},
        {"a/..", false},   {"a/..b", true}, {"./a", true}, {"a//b", true},  {"a/", true}, {"...", true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // Each attempt builds a fresh writer, so earlier names cannot make a later one a
        // duplicate; the file writer reuses one path and is destroyed with its entry still open.
        auto attempt = [&] {
            if (GetParam() == Kind::file) {
                ZipFileWriter zip(dir / "names.zip", "UTC");
                zip.beginEntry(c.name, when);
            } else {
                ZipWriter zip("UTC");
                zip.add(c.name, "x", ZipWriter::Method::deflate, when);
            }
        };
        if (c.accepted) {
            EXPECT_NO_THROW(attempt()) << c.name;
        } else {
            // A throw of any type other than ExportError escapes and fails the test, and a return
            // without a throw is flagged explicitly.
            try {
                attempt();
                ADD_FAILURE() << "accepted " << c.name;
            } catch (const ExportError& error) {
                EXPECT_EQ(error, ExportError::invalidEntryName(c.name));
            }
        }
    }
}

// Duplicate detection is exact for letter case but canonical for Unicode, so a precomposed é
// clashes with e plus a combining accent. Names longer than 65535 bytes, the limit of the 16-bit
// name length field, are refused.
TEST_P(ZipWriters, UsedNamesAndLongNames) {
    TempDir dir;
    const std::string composed = "caf\u00E9.txt", decomposed = "cafe\u0301.txt";
    // Only one of the two pointers is set; add and the final read pick the writer by whichever is
    // non-null.
    std::unique_ptr<ZipFileWriter> fileZip;
    std::unique_ptr<ZipWriter> memoryZip;
    if (GetParam() == Kind::file) fileZip = std::make_unique<ZipFileWriter>(dir / "used.zip", "UTC");
    else memoryZip = std::make_unique<ZipWriter>("UTC");
    auto add = [&](const std::string& name) {
        if (fileZip) {
            fileZip->beginEntry(name, when);
            fileZip->finishEntry();
        } else {
            memoryZip->add(name, "", ZipWriter::Method::deflate, when);
        }
    };
    add("Notes.txt");
    EXPECT_NO_THROW(add("notes.txt"));  // letter case makes another name
    EXPECT_THROW(add("Notes.txt"), ExportError);
    add(decomposed);
    EXPECT_THROW(add(composed), ExportError);  // canonically the same name
    EXPECT_THROW(add(std::string(65536, 'n')), ExportError);
    EXPECT_NO_THROW(add(std::string(65535, 'n')));
    std::string bytes;
    if (fileZip) {
        fileZip->finish();
        bytes = testsupport::readFile(dir / "used.zip");
    } else {
        bytes = memoryZip->finish();
    }
    auto z = readZip(bytes);
    // The records are Notes.txt, notes.txt, the decomposed name and the 65535-byte name; the three
    // refused adds left nothing behind.
    ASSERT_EQ(z.records.size(), 4u);
    EXPECT_EQ(z.records[2].name, decomposed);  // the caller's bytes, not a normalised form
    EXPECT_EQ(z.records[3].name.size(), 65535u);
}

// With no entries the archive is only the 22-byte end-of-central-directory record: its signature
// followed by zeroed counts, directory size, offset and comment length.
TEST_P(ZipWriters, EmptyArchiveIsTheEndRecordAlone) {
    TempDir dir;
    std::string bytes = writeArchive(GetParam(), {}, dir / "empty.zip");
    EXPECT_EQ(bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    // unzip calls an empty archive a warning (status 1) but reads it; Python's zipfile finds no entries.
    auto test = bundletest::run({"unzip", "-t", (dir / "empty.zip").string()});
    EXPECT_EQ(test.exitStatus, 1);
    EXPECT_NE((test.out + test.err).find("zipfile is empty"), std::string::npos) << test.out << test.err;
    auto py = bundletest::python("import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))",
                                 {(dir / "empty.zip").string()});
    EXPECT_EQ(py.out, "0\n") << py.err;
}

// Sizes straddle 65536 for both text and random data, and a 1 MiB text entry and a non-ASCII name
// are added. Header fields, CRCs and contents are then checked against three independent readers.
TEST_P(ZipWriters, ReadBackByRealClients) {
    TempDir dir;
    std::vector<Entry> entries = {
        {"empty.txt", ""},
        {"a.txt", "hello\n"},
        {"folder/text-65535.txt", textBytes(65535)},
        {"folder/text-65536.txt", textBytes(65536)},
        {"folder/text-65537.txt", textBytes(65537)},
        {"random-65535.bin", randomBytes(65535, 1)},
        {"random-65536.bin", randomBytes(65536, 2)},
        {"random-65537.bin", randomBytes(65537, 3)},
        {"random-300000.bin", randomBytes(300000, 4)},
        {"text-1MB.txt", textBytes(1 << 20)},
        {"Ünïcödé/日本語 ملف 🙂.txt", "unicode\n"},
    };
    const fs::path path = dir / "mix.zip";
    std::string bytes = writeArchive(GetParam(), entries, path);

    // Our own reading of the records.
    auto z = readZip(bytes);
    ASSERT_EQ(z.records.size(), entries.size());
    EXPECT_EQ(z.countOnDisk, entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& r = z.records[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.name, entries[i].name);
        // High byte 3 means Unix and low byte 0x14 means version 2.0, matching what zipinfo and
        // Python report below.
        EXPECT_EQ(r.madeBy, 0x0314);
        EXPECT_EQ(r.neededCentral, 20);
        EXPECT_EQ(r.neededLocal, 20);
        // Bit 11 marks the name as UTF-8. No other flag is set in either header, the
        // data-descriptor bit included.
        EXPECT_EQ(r.flagsCentral, 0x0800);
        EXPECT_EQ(r.flagsLocal, 0x0800);
        // The upper 16 bits hold the Unix mode 0x81A4, which is 0100644: a regular file with
        // rw-r--r--.
        EXPECT_EQ(r.externalAttributes, 0x81A40000u);
        EXPECT_EQ(r.extraLocal + r.extraCentral + r.commentCentral, 0);
        // The local header equals the central one after the patch.
        EXPECT_EQ(r.crcLocal, r.crcCentral);
        EXPECT_EQ(r.compressedLocal, r.compressedCentral);
        EXPECT_EQ(r.sizeLocal, r.sizeCentral);
        EXPECT_EQ(r.methodLocal, r.methodCentral);
        EXPECT_EQ(r.timeLocal, r.timeCentral);
        EXPECT_EQ(r.dateLocal, r.dateCentral);
        EXPECT_EQ(r.timeCentral, 0x6DAF);  // 13:45:31 Berlin
        // DOS date (2024 − 1980) << 9 | 3 << 5 | 15 = 22528 + 96 + 15 = 0x586F; the time above is
        // 13 << 11 | 45 << 5 | 31 / 2 = 0x6DAF, with odd seconds rounded down.
        EXPECT_EQ(r.dateCentral, 0x586F);
        // The CRC is recomputed over the whole original data starting from 0, so the file writer
        // must chain its CRC correctly across chunks.
        EXPECT_EQ(r.crcCentral, ExportCRC32::update(entries[i].data, 0));
        EXPECT_EQ(r.sizeCentral, entries[i].data.size());
        if (GetParam() == Kind::file) {
            // The streaming writer always deflates, even empty and random entries.
            EXPECT_EQ(r.methodCentral, 8);
        } else {
            // Stored when deflate does not shrink it (random bytes, tiny or empty data).
            bool incompressible = entries[i].data.size() < 64 || r.name.starts_with("random");
            // a.txt, empty.txt and the 8-byte Unicode entry are under 64 bytes, so they are stored
            // along with the random entries.
            EXPECT_EQ(r.methodCentral, incompressible ? 0 : 8);
            if (incompressible) {
                EXPECT_EQ(r.compressedCentral, r.sizeCentral);
            }
        }
    }

    // unzip -t decompresses every entry and checks its CRC.
    auto test = bundletest::run({"unzip", "-t", path.string()});
    EXPECT_TRUE(succeeded(test)) << test.out << test.err;
    EXPECT_NE(test.out.find("No errors detected"), std::string::npos) << test.out;

    auto info = bundletest::run({"zipinfo", "-v", path.string()});
    ASSERT_TRUE(succeeded(info)) << info.err;
    // Counts how often one zipinfo line occurs in the verbose listing; each entry must produce
    // each line exactly once.
    auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = info.out.find(line); at != std::string::npos; at = info.out.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("file system or operating system of origin:      Unix"), entries.size());
    EXPECT_EQ(count("version of encoding software:                   2.0"), entries.size());
    EXPECT_EQ(count("minimum software version required to extract:   2.0"), entries.size());
    EXPECT_EQ(count("extended local header:                          no"), entries.size());
    EXPECT_EQ(count("Unix file attributes (100644 octal):            -rw-r--r--"), entries.size());
    // Every entry is either deflated or stored, never another method.
    EXPECT_EQ(count("compression method:                             deflated") +
                  count("compression method:                             none (stored)"),
              entries.size());

    // testzip returns the first bad member's name or None, which the report serialises as JSON
    // null.
    auto py = bundletest::python(zipfileReport, {path.string()});
    ASSERT_TRUE(succeeded(py)) << py.err;
    auto report = nlohmann::json::parse(py.out);
    EXPECT_TRUE(report["bad"].is_null());
    ASSERT_EQ(report["entries"].size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = report["entries"][i];
        EXPECT_EQ(e["name"], entries[i].name);
        EXPECT_EQ(e["flags"], 0x800);
        EXPECT_EQ(e["system"], 3);
        // Python reports only the low byte of the version fields, hence 20 where readZip sees
        // 0x0314.
        EXPECT_EQ(e["made"], 20);
        EXPECT_EQ(e["needed"], 20);
        EXPECT_EQ(e["mode"], 0100644);
        EXPECT_EQ(e["size"], entries[i].data.size());
        EXPECT_EQ(e["sha"], sha256Of(entries[i].data)) << entries[i].name;
    }
}

// 65535 is the most a 16-bit entry count can hold; one more add must throw, and the full archive
// must still open in unzip and Python.
TEST_P(ZipWriters, SixtyFiveThousandFiveHundredThirtyFiveEntries) {
    TempDir dir;
    const fs::path path = dir / "many.zip";
    auto name = [](int i) { return "e" + std::to_string(i); };
    if (GetParam() == Kind::file) {
        ZipFileWriter zip(path, "UTC");
        for (int i = 0; i < 65535; ++i) {
            zip.beginEntry(name(i), when);
            zip.write(std::string_view("x"));
            zip.finishEntry();
        }
        // The lambda yields the kind of the thrown ExportError, or invalidEntryName when nothing
        // is thrown, so a missing throw fails the comparison instead of passing.
        EXPECT_EQ(([&] {
                      try {
                          zip.beginEntry("one-too-many", when);
                      } catch (const ExportError& e) {
                          return e.kind();
                      }
                      return ExportError::Case::invalidEntryName;
                  }()),
                  ExportError::Case::tooManyEntries);
        zip.finish();
    } else {
        ZipWriter zip("UTC");
        for (int i = 0; i < 65535; ++i) zip.add(name(i), "x", ZipWriter::Method::stored, when);
        // For the memory writer only the exception type is checked, not its kind.
        EXPECT_THROW(zip.add("one-too-many", "x", ZipWriter::Method::stored, when), ExportError);
        testsupport::writeFile(path, zip.finish());
    }
    auto z = readZip(testsupport::readFile(path));
    EXPECT_EQ(z.countTotal, 65535);
    auto test = bundletest::run({"unzip", "-tq", path.string()});
    EXPECT_TRUE(succeeded(test)) << test.out << test.err;
    auto py = bundletest::python("import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print(len(z.infolist()))",
                                 {path.string()});
    EXPECT_EQ(py.out, "65535\n");
}

// Lowered ZipLimits must be enforced like the defaults: a third entry over maxEntries 2 is refused
// with tooManyEntries, and output past maxSize is refused with archiveTooLarge.
TEST_P(ZipWriters, LoweredLimits) {
    TempDir dir;
    ZipLimits fewEntries{.maxEntries = 2, .maxSize = 0xFFFFFFFEu};
    ZipLimits smallSize{.maxEntries = 65535, .maxSize = 5000};
    if (GetParam() == Kind::file) {
        {
            ZipFileWriter zip(dir / "few.zip", "UTC", fewEntries);
            zip.beginEntry("a", when);
            zip.beginEntry("b", when);  // finishes "a" first
            try {
                zip.beginEntry("c", when);
                ADD_FAILURE();
            } catch (const ExportError& e) {
                EXPECT_EQ(e, ExportError::tooManyEntries());
            }
        }
        ZipFileWriter zip(dir / "small.zip", "UTC", smallSize);
        zip.beginEntry("big", when);
        // The limit may be hit while the 6000 bytes are written or when the entry is closed;
        // either way archiveTooLarge must be thrown.
        try {
            zip.write(randomBytes(6000, 9));
            zip.finishEntry();
            ADD_FAILURE() << "no size limit";
        } catch (const ExportError& e) {
            EXPECT_EQ(e, ExportError::archiveTooLarge());
        }
    } else {
        ZipWriter few("UTC", fewEntries);
        few.add("a", "1", ZipWriter::Method::stored, when);
        few.add("b", "2", ZipWriter::Method::stored, when);
        EXPECT_THROW(few.add("c", "3", ZipWriter::Method::stored, when), ExportError);
        // 4500 plus the 1,024 noted below is 5524, over 5000, while the later 3900-byte entry
        // comes to 4924 and is accepted.
        ZipWriter small("UTC", smallSize);
        try {
            small.add("big", randomBytes(4500, 9), ZipWriter::Method::deflate, when);  // + 1,024 of room
            ADD_FAILURE();
        } catch (const ExportError& e) {
            EXPECT_EQ(e, ExportError::archiveTooLarge());
        }
        // This entry stays, so the directory written later must be counted on top of it.
        small.add("fits", randomBytes(3900, 9), ZipWriter::Method::deflate, when);
        try {
            // The directory pushes the archive over the limit at the end record.
            for (int i = 0; i < 30; ++i) small.add("n" + std::to_string(i), "", ZipWriter::Method::stored, when);
            small.finish();
            ADD_FAILURE();
        } catch (const ExportError& e) {
            EXPECT_EQ(e, ExportError::archiveTooLarge());
        }
        // Eleven bytes cannot fit a 10-byte limit whichever method is chosen.
        ZipWriter tooBig("UTC", ZipLimits{.maxEntries = 65535, .maxSize = 10});
        EXPECT_THROW(tooBig.add("data", std::string(11, 'a'), ZipWriter::Method::deflate, when), ExportError);
    }
}

// Names the two instances after the writer classes in the test output.
INSTANTIATE_TEST_SUITE_P(Both, ZipWriters, ::testing::Values(Kind::file, Kind::memory),
                         [](const auto& info) { return info.param == Kind::file ? "ZipFileWriter" : "ZipWriter"; });

// finish closes a still-open entry. A second finish, or a write or finishEntry after it, neither
// throws nor changes the file.
TEST(ZipFileWriter, FinishClosesAnOpenEntryOnce) {
    TempDir dir;
    ZipFileWriter zip(dir / "open.zip", "UTC");
    zip.beginEntry("left-open.txt", when);
    zip.write(std::string_view("data"));
    zip.finish();
    auto size = fs::file_size(dir / "open.zip");
    zip.finish();
    zip.write(std::string_view("ignored"));
    zip.finishEntry();
    EXPECT_EQ(fs::file_size(dir / "open.zip"), size);
    auto z = readZip(testsupport::readFile(dir / "open.zip"));
    ASSERT_EQ(z.records.size(), 1u);
    // Only the four bytes written before finish count; "ignored" was dropped.
    EXPECT_EQ(z.records[0].sizeLocal, 4u);
    EXPECT_TRUE(succeeded(bundletest::run({"unzip", "-t", (dir / "open.zip").string()})));
}

// An empty write leaves CRC 0 and size 0, but because this writer always deflates, the compressed
// size is still non-zero.
TEST(ZipFileWriter, EmptyEntryHasZeroCrcAndSize) {
    TempDir dir;
    ZipFileWriter zip(dir / "e.zip", "UTC");
    zip.beginEntry("e", when);
    zip.write(std::string_view());
    zip.finish();
    auto z = readZip(testsupport::readFile(dir / "e.zip"));
    ASSERT_EQ(z.records.size(), 1u);
    EXPECT_EQ(z.records[0].crcLocal, 0u);
    EXPECT_EQ(z.records[0].sizeLocal, 0u);
    EXPECT_GT(z.records[0].compressedLocal, 0u);  // the encoder's end of an empty stream
}

// Construction opens the target at once. A symlink is refused with fileNotWritten naming the path,
// and the link's target keeps its contents. A path in a missing folder throws, and an existing
// regular file is truncated before any entry is written.
TEST(ZipFileWriter, CreationRefusesLinksAndMissingFolders) {
    TempDir dir;
    testsupport::writeFile(dir / "target.txt", "precious");
    fs::create_symlink(dir / "target.txt", dir / "link.zip");
    try {
        ZipFileWriter zip(dir / "link.zip", "UTC");
        ADD_FAILURE() << "opened through a link";
    } catch (const ExportError& e) {
        EXPECT_EQ(e, ExportError::fileNotWritten((dir / "link.zip").string()));
    }
    EXPECT_EQ(testsupport::readFile(dir / "target.txt"), "precious");
    EXPECT_THROW(ZipFileWriter(dir / "missing" / "a.zip", "UTC"), ExportError);

    // An existing regular file is replaced by an empty one.
    testsupport::writeFile(dir / "old.zip", std::string(1000, 'o'));
    {
        ZipFileWriter zip(dir / "old.zip", "UTC");
        EXPECT_EQ(fs::file_size(dir / "old.zip"), 0u);
    }
}
