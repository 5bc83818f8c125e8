/*
 * Tests WhatsAppExportFile::open and its helpers on each form an export can take: a lone chat
 * text, a text with loose media files, a .zip and a folder. open picks one chat source from the
 * chosen paths, reads and analyses its text, and exposes the result through preview(), raw(),
 * provider() and attachmentIndex(). Failures arrive as WhatsAppImportError values whose case and
 * detail strings the tests match exactly. Fixtures are written into TempDir folders, zips are
 * built either in memory by zipOf or by external zip tools, and the real sample exports are used
 * only when they are present.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "exhibit-engine/whatsapp/WhatsAppExportFile.h"
#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "support/CommandOutput.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"
#include "support/WhatsAppChatText.h"
#include "support/XorShift.h"
#include "support/ZipFixtureBuilder.h"
#include "support/ZipTools.h"

using namespace courtleaf;
namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::writeFile;
using Case = WhatsAppImportError::Case;

namespace {

// Hex SHA-256 of a whole file. It is compared against preview hashes to show which bytes were
// hashed.
std::string sha256sum(const fs::path& path) { return testsupport::sha256sumOf(path); }

// Three dashed messages, so any source that opens this text reports headerCount 3. The third line
// names IMG-1.jpg as an attachment.
const std::string chat =
    "12/06/2025, 10:00 - Anna: Hello\n"
    "12/06/2025, 10:01 - Ben: Hi there\n"
    "12/06/2025, 10:02 - Anna: IMG-1.jpg (file attached)\n";

// Returns the error thrown by open. If open succeeds, ADD_FAILURE fails the test even when the
// returned noMessages error matches what the caller expects.
WhatsAppImportError openError(const std::vector<fs::path>& urls) {
    try {
        WhatsAppExportFile::open(urls);
    } catch (const WhatsAppImportError& e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return WhatsAppImportError::noMessages();
}

// Builds the zip bytes in memory, with each entry deflated and stored in the order given.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<testsupport::ZipFixtureEntry> entries;
    for (const auto& [name, data] : files) entries.push_back(testsupport::ZipFixtureEntry::deflated(name, data));
    return testsupport::buildZip(entries);
}

}  // namespace

// Every real sample export in every form WhatsApp hands it over.
TEST(WhatsAppExportFile, RealExportsInEveryForm) {
    // The sample folder is optional, so the test is skipped rather than failed when it is absent.
    const auto root = testsupport::whatsAppSampleExports();
    if (root.empty()) GTEST_SKIP() << "no sample data";
    // Sample exports in bracketed and dashed headers, with several date orders and both 12- and
    // 24-hour clocks.
    const char* names[] = {"bracketed_mmddyy_24hrs", "ddmmyy_24hrs", "mmddyy_24hrs", "mmddyyyy_12hrs",
                           "yyyymmdd_24hrs"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        TempDir dir("wa-real");
        const fs::path original = root / (std::string(name) + ".txt");
        const std::string text = testsupport::readFileNoAtime(original);
        // Arbitrary media bytes; only media2 is read back, from the zips.
        const std::string media1 = "\xFF\xD8 jpeg bytes", media2 = "opus bytes";
        const fs::path work = dir / "work";
        writeFile(work / "_chat.txt", text);
        writeFile(work / "IMG-20190101-WA0001.jpg", media1);
        writeFile(work / "PTT-20190101-WA0002.opus", media2);

        // The name follows the "WhatsApp Chat with" pattern, so the title is the part after it.
        const fs::path alone = dir / "alone" / "WhatsApp Chat with Anna Smith.txt";
        writeFile(alone, text);
        auto single = WhatsAppExportFile::open(alone);
        // This header count is the reference that every other form of the same text must
        // reproduce.
        const auto headers = single->preview().analysis.headerCount;
        EXPECT_GT(headers, 0);
        EXPECT_EQ(single->preview().title, "Anna Smith");
        EXPECT_EQ(single->preview().sha256, sha256sum(alone));
        // For a lone text, the whole-file hash and the chat-text hash cover the same bytes.
        EXPECT_EQ(single->preview().textSHA256, sha256sum(alone));
        EXPECT_FALSE(single->preview().isZip);
        // A lone text has no provider and no attachments, and its signature is the one taken
        // straight from the file.
        EXPECT_EQ(single->provider().kind, WhatsAppExportFile::Provider::Case::none);
        EXPECT_EQ(single->preview().attachmentFileCount, 0);
        EXPECT_EQ(single->signature(), WhatsAppFileSignature::of(alone));

        // Media chosen together with the text form a files provider, keyed by file name. The
        // attachment index then resolves the chat's file name to one of them.
        auto withMedia = WhatsAppExportFile::open(
            {alone, work / "IMG-20190101-WA0001.jpg", work / "PTT-20190101-WA0002.opus"});
        EXPECT_EQ(withMedia->provider().kind, WhatsAppExportFile::Provider::Case::files);
        EXPECT_EQ(withMedia->provider().files.size(), 2u);
        EXPECT_EQ(withMedia->preview().attachmentFileCount, 2);
        EXPECT_EQ(withMedia->preview().analysis.headerCount, headers);
        EXPECT_EQ(withMedia->attachmentIndex().resolve("IMG-20190101-WA0001.jpg").outcome,
                  WhatsAppAttachmentIndex::Resolution::Outcome::match);

        // Info-ZIP and python's zipfile, each with the media.
        const fs::path infoZip = dir / "WhatsApp Chat - John Doe.zip";
        const fs::path pyZip = dir / "WhatsApp Chat - Family (2).zip";
        const std::vector<std::string> files = {"_chat.txt", "IMG-20190101-WA0001.jpg", "PTT-20190101-WA0002.opus"};
        // Both external tools must succeed, because the loop below opens both zips.
        ASSERT_TRUE(testsupport::zipWithInfoZip(work, infoZip, files));
        ASSERT_TRUE(testsupport::zipWithPython(work, pyZip, files));
        struct ZipCase {
            fs::path path;
            std::string title;
        };
        // The " (2)" counter in the second zip's name is dropped from its title.
        for (const ZipCase& zc : {ZipCase{infoZip, "John Doe"}, ZipCase{pyZip, "Family"}}) {
            auto file = WhatsAppExportFile::open(zc.path);
            EXPECT_TRUE(file->preview().isZip);
            EXPECT_EQ(file->preview().fileName, zc.path.filename().string());
            EXPECT_EQ(file->preview().title, zc.title);
            EXPECT_EQ(file->preview().sha256, sha256sum(zc.path));
            // sha256 covers the zip itself, while textSHA256 equals the lone file's hash, so the
            // chat text comes out of the archive byte for byte.
            EXPECT_EQ(file->preview().textSHA256, sha256sum(alone));
            EXPECT_EQ(file->preview().analysis.headerCount, headers);
            EXPECT_EQ(file->preview().attachmentFileCount, 2);
            ASSERT_EQ(file->provider().kind, WhatsAppExportFile::Provider::Case::zip);
            const auto* entry = file->provider().archive->entry("PTT-20190101-WA0002.opus");
            ASSERT_NE(entry, nullptr);
            // Reads the voice note back out of the archive and compares it with the bytes written,
            // so media can be extracted from both tools' zips.
            auto bytes = file->provider().archive->data(*entry, 1000);
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), media2);
        }

        // A folder, with "_chat.txt" and with the chat under its own name.
        auto folder = WhatsAppExportFile::open(work);
        // For a folder, the chat file itself is reported and hashed, so its hash matches the lone
        // file's.
        EXPECT_EQ(folder->preview().fileName, "_chat.txt");
        EXPECT_EQ(folder->preview().title, "_chat");
        EXPECT_EQ(folder->chatFileURL(), work / "_chat.txt");
        EXPECT_EQ(folder->preview().sha256, sha256sum(alone));
        EXPECT_EQ(folder->preview().attachmentFileCount, 2);
        EXPECT_EQ(folder->provider().kind, WhatsAppExportFile::Provider::Case::folder);
        EXPECT_EQ(folder->preview().analysis.headerCount, headers);

        const fs::path named = dir / "named";
        writeFile(named / "WhatsApp Chat with John Doe.txt", text);
        writeFile(named / "notes.txt", "just a few words of prose\n");
        writeFile(named / ".hidden.jpg", "x");
        // The folder holds two .txt files, and open picks the one with the chat in it.
        auto own = WhatsAppExportFile::open(named);
        EXPECT_EQ(own->preview().fileName, "WhatsApp Chat with John Doe.txt");
        EXPECT_EQ(own->preview().title, "John Doe");
        EXPECT_EQ(own->preview().attachmentFileCount, 1);  // notes.txt; hidden files never count
        EXPECT_EQ(own->preview().analysis.headerCount, headers);
    }
}

// Which of the chosen files is opened, and the refusals.
TEST(WhatsAppExportFile, ChoosingWhatWasHandedOver) {
    TempDir dir("wa-choose");
    writeFile(dir / "z" / "_chat.txt", chat);
    const std::string zipBytes = zipOf({{"_chat.txt", chat}});
    writeFile(dir / "chat.zip", zipBytes);
    writeFile(dir / "folder" / "_chat.txt", chat);
    writeFile(dir / "a.txt", chat);
    writeFile(dir / "b.txt", chat);
    writeFile(dir / "chat.log", chat);
    writeFile(dir / "other.log", chat);
    writeFile(dir / "IMG-1.jpg", "1");
    writeFile(dir / "IMG-2.jpg", "2");
    writeFile(dir / "VID-3.mp4", "3");
    // A dangling symlink, used below as a path that exists but is not a regular file.
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    // A .zip is preferred over both a folder and a .txt in the same choice.
    EXPECT_TRUE(WhatsAppExportFile::open({dir / "folder", dir / "chat.zip", dir / "a.txt"})->preview().isZip);
    // A folder is preferred over a .txt, and url() then reports the folder.
    EXPECT_EQ(WhatsAppExportFile::open({dir / "a.txt", dir / "folder"})->url(), dir / "folder");
    // A non-.txt text is accepted when it is the only file chosen.
    EXPECT_EQ(WhatsAppExportFile::open({dir / "chat.log"})->preview().fileName, "chat.log");
    // One text with three media gives a files provider holding the three media, keyed by file
    // name.
    auto three = WhatsAppExportFile::open({dir / "IMG-1.jpg", dir / "a.txt", dir / "IMG-2.jpg", dir / "VID-3.mp4"});
    EXPECT_EQ(three->provider().kind, WhatsAppExportFile::Provider::Case::files);
    EXPECT_EQ(three->provider().files.size(), 3u);
    EXPECT_EQ(three->provider().files.at("VID-3.mp4"), dir / "VID-3.mp4");
    // With two .txt files, the first is opened and no provider is made, so the chosen image is not
    // attached.
    auto two = WhatsAppExportFile::open({dir / "a.txt", dir / "b.txt", dir / "IMG-1.jpg"});
    EXPECT_EQ(two->chatFileURL(), dir / "a.txt");
    EXPECT_EQ(two->provider().kind, WhatsAppExportFile::Provider::Case::none);

    struct Refusal {
        std::vector<fs::path> urls;
        std::string detail;
    };
    // Two .log files, or images alone, are refused with the same detail as each other.
    const Refusal refusals[] = {
        {{}, "nothing was chosen"},
        {{dir / "missing.txt"}, "the file does not exist"},
        {{dir / "dangling"}, "not a regular file"},
        {{"/dev/null"}, "not a regular file"},
        {{dir / "chat.log", dir / "other.log"}, "choose a .txt or .zip from Export Chat"},
        {{dir / "IMG-1.jpg", dir / "IMG-2.jpg"}, "choose a .txt or .zip from Export Chat"},
    };
    // Every refusal has the notReadable case; only the detail tells them apart.
    for (const auto& r : refusals) {
        auto e = openError(r.urls);
        EXPECT_EQ(e.errorCase(), Case::notReadable);
        EXPECT_EQ(e.detail(), r.detail);
    }

    // Without permission (CI runs as root: an unprivileged child tries).
    const fs::path locked = dir / "locked" / "chat.txt";
    // The locked folder allows only its owner, while the temp folder stays open to others. An
    // unprivileged child can therefore reach the folder but not read the chat inside.
    writeFile(locked, chat);
    ::chmod((dir / "locked").c_str(), 0700);
    ::chmod(dir.path().c_str(), 0755);
    // Exit codes: 0 for the expected refusal, 1 when nothing was thrown, 2 for a wrong case or
    // detail, 3 for any other exception.
    auto result = testsupport::runUnprivileged([&] {
        try {
            WhatsAppExportFile::open(locked);
        } catch (const WhatsAppImportError& e) {
            return e.errorCase() == Case::notReadable && e.detail() == "no permission to read it" ? 0 : 2;
        } catch (...) {
            return 3;
        }
        return 1;
    });
    // The exit code is checked only after this macro has handled a child that could not be run.
    SNAP_RUN_UNPRIVILEGED_OR_SKIP(result);
    EXPECT_EQ(result.exitCode, 0);
}

// Finding the chat text inside a .zip.
TEST(WhatsAppExportFile, ChatTextInsideZip) {
    TempDir dir("wa-zip");
    const std::string prose = "Dear diary, nothing happened today at all.\n";
    // Each helper writes the zip under its own name, because the zip's name takes part in choosing
    // between candidates.
    const auto openZip = [&](const std::string& name, const std::string& bytes) {
        writeFile(dir / name, bytes);
        return WhatsAppExportFile::open(dir / name);
    };
    const auto zipError = [&](const std::string& name, const std::string& bytes) {
        writeFile(dir / name, bytes);
        try {
            WhatsAppExportFile::open(dir / name);
        } catch (const WhatsAppImportError& e) {
            return e;
        }
        ADD_FAILURE() << name;
        return WhatsAppImportError::noMessages();
    };
    // Least depth wins without reading: the deeper one is prose and not even read.
    EXPECT_EQ(openZip("a.zip", zipOf({{"Chat/_chat.txt", prose}, {"_chat.txt", chat}}))->raw().analysis.headerCount, 3);
    // Two candidates, both plausible: the one named like the .zip.
    auto stem = openZip("family.zip", zipOf({{"other.txt", chat}, {"Family.txt", chat + chat}}));
    // Family.txt matches the stem of family.zip regardless of case, and holds the text twice,
    // giving 6 headers. The other .txt becomes the one attachment file.
    EXPECT_EQ(stem->raw().analysis.headerCount, 6);
    EXPECT_EQ(stem->preview().attachmentFileCount, 1);
    // Neither name matches "c", so open refuses, and list() names both candidates with Alpha
    // first.
    auto several = zipError("c.zip", zipOf({{"zeta.txt", chat}, {"Alpha.txt", chat}}));
    EXPECT_EQ(several.errorCase(), Case::severalChatFiles);
    EXPECT_EQ(several.list(), (std::vector<std::string>{"Alpha.txt", "zeta.txt"}));
    // Only one plausible; none plausible gives the larger (which then has no messages).
    EXPECT_EQ(openZip("d.zip", zipOf({{"notes.txt", prose + prose}, {"log.txt", chat}}))->raw().analysis.headerCount,
              3);
    // Both texts are prose, so the larger one is read and then has no messages.
    EXPECT_EQ(zipError("e.zip", zipOf({{"small.txt", "a\n"}, {"big.txt", prose}})).errorCase(), Case::noMessages);
    // macOS companions are never the chat.
    auto mac = openZip("f.zip", zipOf({{"__MACOSX/._chat.txt", prose}, {"._WhatsApp.txt", prose}, {"x.txt", chat}}));
    // The preview is named after the zip, not the entry x.txt inside it.
    EXPECT_EQ(mac->preview().fileName, "f.zip");
    EXPECT_EQ(mac->raw().analysis.headerCount, 3);
    // An archive without any .txt has no chat to offer.
    EXPECT_EQ(zipError("g.zip", zipOf({{"IMG-1.jpg", "x"}})).errorCase(), Case::noChatInArchive);
    // The only .txt refused for its compression ratio.
    const std::string zeros(4 * 1048576, '0');
    // 4 MiB of one repeated character deflate to very few bytes, so the ratio alone refuses the
    // entry. The detail and title strings are checked exactly.
    auto ratio = zipError("h.zip", zipOf({{"_chat.txt", zeros}}));
    EXPECT_EQ(ratio.errorCase(), Case::zipProblem);
    EXPECT_EQ(ratio.detail(), "the chat text is not plausible");
    EXPECT_EQ(ratio.title(), "This .zip cannot be opened safely");
}

// Size limits, unreadable dates and prose.
TEST(WhatsAppExportFile, LimitsAndUnreadableTexts) {
    TempDir dir("wa-limits");
    const auto sparse = [](const fs::path& path, std::int64_t size) {
        writeFile(path, "");
        ASSERT_EQ(::truncate(path.c_str(), size), 0);
    };
    sparse(dir / "big.txt", 300000001);
    sparse(dir / "folder" / "_chat.txt", 300000001);
    for (const auto& path : {dir / "big.txt", dir / "folder"}) {
        SCOPED_TRACE(path.string());
        auto e = openError({path});
        EXPECT_EQ(e.errorCase(), Case::tooLarge);
        EXPECT_EQ(e.number(), 300000001);
    }
    // Exactly the limit is read whole, with the signature taken before reading.
    sparse(dir / "limit.txt", 300000000);
    {
        // readChatText returns the bytes together with an optional signature, which is taken
        // before the read.
        auto [bytes, signature] = WhatsAppExportFile::readChatText(dir / "limit.txt");
        EXPECT_EQ(bytes.size(), 300000000u);
        ASSERT_TRUE(signature);
        EXPECT_EQ(signature->size, 300000000);
    }
    writeFile(dir / "prose.txt", "Dear diary, nothing happened today.\n");
    EXPECT_EQ(openError({dir / "prose.txt"}).errorCase(), Case::noMessages);
    // These lines have a header-like shape, but their dates cannot be read. This gives
    // unreadableFormat rather than noMessages. what() is printed on failure.
    writeFile(dir / "odd.txt", "Dec 31 - Ann: hi\nDec 31 - Bob: x\n");
    auto odd = openError({dir / "odd.txt"});
    EXPECT_EQ(odd.errorCase(), Case::unreadableFormat) << odd.what();
    // A folder without any .txt.
    writeFile(dir / "empty" / "IMG-1.jpg", "x");
    // A folder counts as an archive here, so the missing .txt gives the same case as in an empty
    // zip.
    EXPECT_EQ(openError({dir / "empty"}).errorCase(), Case::noChatInArchive);
}

// A long chat text is read in pieces on several threads: every byte comes
// back in place, around the pieces' size and with a last piece cut short.
TEST(WhatsAppExportFile, LongTextReadInPiecesWhole) {
    TempDir dir;
    WhatsAppReadControl control;
    // Three threads, with parallel reading allowed from one byte, so even tiny files go through
    // the multi-piece path.
    control.threads = 3;
    control.parallelFromBytes = 1;
    // 8 << 20 = 8,388,608 bytes. The largest size, 2 * piece + 12345, makes two full pieces and a
    // 12,345-byte remainder.
    constexpr std::size_t piece = std::size_t{8} << 20;
    // A fixed seed gives the same random bytes on every run, so a failure can be reproduced.
    testsupport::XorShift random{0x9E3779B97F4A7C15ull};
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, piece - 1, piece, piece + 1, 2 * piece + 12345}) {
        SCOPED_TRACE(size);
        // Random bytes, including zeros and invalid UTF-8, make any misplaced or lost piece show
        // up in the byte comparison.
        std::string text(size, '\0');
        for (char& c : text) c = static_cast<char>(random());
        writeFile(dir / "long.txt", text);
        const auto [bytes, signature] = WhatsAppExportFile::readChatText(dir / "long.txt", control);
        ASSERT_TRUE(signature);
        EXPECT_EQ(signature->size, static_cast<std::int64_t>(size));
        // Compared with == rather than EXPECT_EQ, so a mismatch does not print strings of
        // megabytes.
        EXPECT_TRUE(bytes == text);
    }
}

TEST(WhatsAppExportFile, TitlesAndOwner) {
    const std::pair<const char*, const char*> titles[] = {
        {"WhatsApp Chat with Anna Smith.txt", "Anna Smith"},
        {"WhatsApp Chat - Family (2).zip", "Family"},
        {"Anna ile WhatsApp Sohbeti.txt", "Anna"},
        {"WhatsApp Chat Anna.txt", "Anna"},
        {"WhatsApp.txt", "WhatsApp"},
        {"notes.txt", "notes"},
        {"WHATSAPP CHAT WITH Ben.txt", "Ben"},
        {"WhatsApp \xD0\xA7\xD0\xB0\xD1\x82 \xD0\xA1 Olga.txt", "Olga"},
        {"WhatsApp Chat \xE2\x80\x94 Team.txt", "Team"},
        {"WhatsApp Unterhaltungsverlauf Anna.txt", "WhatsApp Unterhaltungsverlauf Anna"},
        {".txt", ".txt"},
    };
    // Only recognised prefixes are stripped. The "Unterhaltungsverlauf" name keeps its prefix, and
    // ".txt" stays whole instead of becoming empty.
    for (const auto& [file, title] : titles) EXPECT_EQ(WhatsAppExportFile::chatTitle(file), title) << file;
    // A name that is only a counter keeps it, whereas "Family (2)" loses its counter.
    EXPECT_EQ(WhatsAppExportFile::chatTitle("(1).txt"), "(1)");
    // Of two senders, the one equal to the first argument, ignoring case, is excluded and the
    // other is suggested. No match, three senders, or two senders that both match gives nullopt.
    EXPECT_EQ(WhatsAppExportFile::suggestedOwner("anna", {"Anna", "Ben"}), "Ben");
    EXPECT_EQ(WhatsAppExportFile::suggestedOwner("Carl", {"Anna", "Ben"}), std::nullopt);
    EXPECT_EQ(WhatsAppExportFile::suggestedOwner("Anna", {"Anna", "Ben", "Carl"}), std::nullopt);
    EXPECT_EQ(WhatsAppExportFile::suggestedOwner("Anna", {"anna", "ANNA"}), std::nullopt);
}

TEST(WhatsAppExportFile, AttachmentIndexResolves) {
    using Outcome = WhatsAppAttachmentIndex::Resolution::Outcome;
    // Both entries match "IMG-1.JPG" only when case is ignored. The top-level name wins, and
    // ignoredCase records that case was ignored.
    WhatsAppAttachmentIndex both({"Media/img-1.jpg", "img-1.jpg"});
    auto r = both.resolve("IMG-1.JPG");
    EXPECT_EQ(r.outcome, Outcome::match);
    EXPECT_EQ(r.name, "img-1.jpg");
    EXPECT_TRUE(r.ignoredCase);
    // Two exact matches in different folders cannot be told apart.
    EXPECT_EQ(WhatsAppAttachmentIndex({"A/IMG-1.JPG", "B/IMG-1.JPG"}).resolve("IMG-1.JPG").outcome, Outcome::ambiguous);
    auto media = WhatsAppAttachmentIndex({"Media/IMG-1.JPG"}).resolve("IMG-1.JPG");
    EXPECT_EQ(media.outcome, Outcome::match);
    EXPECT_EQ(media.name, "Media/IMG-1.JPG");
    EXPECT_FALSE(media.ignoredCase);
    EXPECT_EQ(both.resolve("other.jpg").outcome, Outcome::missing);
    // A decomposed name is found from its composed form, and both forms are listed.
    WhatsAppAttachmentIndex nfd({"Cafe\xCC\x81.jpg", "Cafe\xCC\x81.jpg"});
    // The two identical decomposed names count as one attachment.
    EXPECT_EQ(nfd.count(), 1);
    EXPECT_EQ(nfd.resolve("Caf\xC3\xA9.jpg").name, "Cafe\xCC\x81.jpg");
    EXPECT_EQ(nfd.attachmentNames(), (std::set<std::string>{"Cafe\xCC\x81.jpg", "Caf\xC3\xA9.jpg"}));
}

TEST(WhatsAppExportFile, SignatureComparesAbsentAsEqual) {
    TempDir dir("wa-sig");
    writeFile(dir / "a.txt", "abc");
    // of returns an optional that is empty for a path that does not exist.
    auto a = WhatsAppFileSignature::of(dir / "a.txt");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size, 3);
    // Two missing files compare equal as empty signatures, while a present file differs from a
    // missing one.
    EXPECT_EQ(WhatsAppFileSignature::of(dir / "none"), WhatsAppFileSignature::of(dir / "none2"));
    EXPECT_NE(a, WhatsAppFileSignature::of(dir / "none"));
}
