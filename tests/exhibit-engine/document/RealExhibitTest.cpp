/*
 * Reads every chat of the sample Messages and WhatsApp databases, plus five WhatsApp text exports,
 * into exhibits, then renders each one at A4 and at Letter with a cover page, Bates labels, a
 * watermark and redactions. Each exhibit is rendered twice per size. A first render with no
 * messages yields the fixed text of the document, so that redaction words can be picked from
 * message text alone; the second, redacted render is then checked with the command-line PDF
 * clients. Last, the text appendix built from the same result must name, for each message and
 * event, a page and a label that appear on that page.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "PDFClients.h"
#include "PictureFixtures.h"
#include "exhibit-engine/bundle/ExportRedaction.h"
#include "exhibit-engine/bundle/TextAppendix.h"
#include "exhibit-engine/document/BatesLabels.h"
#include "exhibit-engine/document/ExhibitPDFRenderer.h"
#include "exhibit-engine/readers/MessagesDBSource.h"
#include "exhibit-engine/whatsapp/WhatsAppChatStore.h"
#include "exhibit-engine/whatsapp/WhatsAppParse.h"
#include "platform/Text.h"
#include "platform/TextUnicode.h"
#include "support/TempDir.h"
#include "support/WhatsAppChatText.h"

namespace fs = std::filesystem;
using namespace courtleaf;
using namespace documenttest;

namespace {

// The name starts with "mac-", "wa-" or "export-"; the test counts exhibits of each kind by that
// prefix.
struct Exhibit {
    std::string name;
    ExportSelection selection;
    std::vector<SourceInfo> sources;
};

// Returns the sample folder, not the file, and only when the file exists in it; an empty path
// means the sample is absent.
fs::path sample(const char* folder, const char* file) {
    std::error_code ec;
    const fs::path p = fs::path(SNAPWARDEN_SHARED_DATA) / folder;
    return fs::is_regular_file(p / file, ec) ? p : fs::path();
}

// Every chat of the real Messages and WhatsApp databases, and each of the five
// WhatsApp export styles, read through the readers.
std::vector<Exhibit> realExhibits(const fs::path& dir) {
    std::vector<Exhibit> out;
    // The readers open these copies in the temporary folder, never the shared sample files.
    testsupport::copyTree(sample("messages", "chat.db"), dir / "messages");
    testsupport::copyTree(sample("whatsapp", "ChatStorage.sqlite"), dir / "whatsapp");
    // The attachment locator below resolves Messages attachments under this home folder.
    fs::create_directories(dir / "home/Library/Messages/Attachments");
    const SourceInfo macInfo{SourceKind::macMessages, "This Mac", (dir / "messages/chat.db").string(), "Mac mini",
                             std::nullopt, platform::Date{7.3e8}, std::nullopt};
    auto mac = MessagesDBSource::open(dir / "messages/chat.db", macInfo, {},
                                      MessagesDBSource::defaultAttachmentLocator(dir / "home"));
    for (const Conversation& c : mac->conversations()) {
        auto contents = mac->contents(c.id, std::nullopt, std::nullopt);
        // Each conversation becomes one exhibit; its events come from the contents, not from the
        // conversation entry, so they are copied in separately.
        Exhibit e{"mac-" + c.id, {c, contents.messages, {}}, {macInfo}};
        e.selection.conversation.events = contents.events;
        out.push_back(std::move(e));
    }
    mac->close();

    SourceInfo waInfo;
    waInfo.kind = SourceKind::whatsAppBackup;
    waInfo.path = (dir / "whatsapp").string();
    // The callback answers false for every string it is given.
    WhatsAppChatStore store(dir / "whatsapp/ChatStorage.sqlite", waInfo, [](const std::string&) { return false; });
    for (const Conversation& c : store.conversations()) {
        auto contents = store.contents(c.id);
        Exhibit e{"wa-" + c.id, {c, contents.messages, {}}, {store.info()}};
        e.selection.conversation.events = contents.events;
        out.push_back(std::move(e));
    }
    store.close();

    const fs::path exports = testsupport::whatsAppSampleExports();
    // A photo beside one export, so that the exhibits embed a picture.
    const fs::path photo = dir / "IMG-0001.jpg";
    // A 64 x 48 JPEG of the quarter picture, written before the exports are read, so that the
    // attachment path exists when rendering.
    std::ofstream(photo, std::ios::binary) << picturetest::jpeg(picturetest::quarterPicture(64, 48), 64, 48);
    for (const char* file : {"ddmmyy_24hrs.txt", "mmddyy_24hrs.txt", "mmddyyyy_12hrs.txt", "yyyymmdd_24hrs.txt",
                             "bracketed_mmddyy_24hrs.txt"}) {
        WhatsAppReadControl control;
        // Pins "now" to a fixed instant, so that parsing does not depend on when the test runs.
        control.now = [] { return platform::Date::fromUnix(1749988800.0); };
        const auto raw = WhatsAppExportParser::readRawChat(testsupport::readFileNoAtime(exports / file), control);
        WhatsAppParseOptions options;
        options.timeZone = ZoneRef::named("Europe/Berlin");
        const auto chat = WhatsAppExportParser::parse(raw, options, {}, control);
        SourceInfo info{SourceKind::whatsAppExport, file, (exports / file).string(), std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt};
        Exhibit e{std::string("export-") + file, {}, {info}};
        e.selection.conversation.title = "Groupname";
        e.selection.conversation.isGroup = true;
        for (const auto& item : chat.items) {
            // System lines become conversation events, not messages; the appendix check at the end
            // counts both.
            if (item.kind.kind == WhatsAppLineKind::Case::system) {
                ConversationEvent event;
                event.id = "ev-" + std::to_string(item.index);
                event.date = item.date;
                event.source = SourceKind::whatsAppExport;
                event.systemText = std::string(item.text);
                e.selection.conversation.events.push_back(event);
                continue;
            }
            Message m;
            m.id = "x" + std::to_string(item.index);
            m.date = item.date;
            m.text = std::string(item.text);
            m.service = Service::whatsApp;
            // A message counts as sent by the exporter only when its sender is exactly this name.
            m.isFromMe = item.sender == std::string("John Doe");
            // A line with no sender gets an empty display name and no sender name.
            const std::optional<std::string> sender =
                item.sender ? std::optional<std::string>(std::string(*item.sender)) : std::nullopt;
            m.sender = Participant{sender.value_or(""), sender, m.isFromMe};
            e.selection.messages.push_back(m);
        }
        // Needs each export to parse into at least one non-system message. Only the first message
        // carries the photo, so each export exhibit embeds exactly one image, as checked below.
        e.selection.messages.front().attachments = {
            Attachment("photo-" + e.name, "IMG-0001.jpg", "image/jpeg", 1000, photo)};
        out.push_back(std::move(e));
    }
    return out;
}

std::string lower(const std::string& s) { return platform::text::lowercased(s); }

// The longest run of ASCII letters in a text.
std::string longestWord(const std::string& text) {
    // The appended space flushes the last run. Ties keep the earliest run, since only a strictly
    // longer run replaces it: "ab cd efg" gives "efg", "ab cd" gives "ab".
    std::string best, current;
    for (char c : text + " ") {
        if (std::isalpha(static_cast<unsigned char>(c))) {
            current += c;
        } else {
            if (current.size() > best.size()) best = current;
            current.clear();
        }
    }
    return best;
}

// The runs of ASCII letters and digits of a text, in order.
std::vector<std::string> asciiWords(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    for (char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            current += c;
        } else if (!current.empty()) {
            out.push_back(current);
            current.clear();
        }
    }
    return out;
}

}  // namespace

TEST(RealExhibits, EveryRealChatRenderedAndReadBackByTheClients) {
    // Without the samples the test fails when CI is set in the environment, and is skipped
    // otherwise.
    if (sample("messages", "chat.db").empty() || sample("whatsapp", "ChatStorage.sqlite").empty() ||
        testsupport::whatsAppSampleExports().empty()) {
        if (std::getenv("CI")) FAIL() << "sample data missing";
        GTEST_SKIP() << "no sample data";
    }
    testsupport::TempDir dir("realexhibits");
    const auto exhibits = realExhibits(dir.path());
    auto count = [&](const char* prefix) {
        // rfind from position 0 is a starts-with test.
        return std::count_if(exhibits.begin(), exhibits.end(),
                             [&](const Exhibit& e) { return e.name.rfind(prefix, 0) == 0; });
    };
    // The sample Messages database holds exactly seven chats.
    EXPECT_EQ(count("mac-"), 7);
    EXPECT_GE(count("wa-"), 1);
    EXPECT_EQ(count("export-"), 5);

    // Counts renders, so that the last check proves both sizes were rendered for every exhibit.
    int rendered = 0;
    for (const Exhibit& exhibit : exhibits) {
        for (ExhibitPageSize size : {ExhibitPageSize::a4, ExhibitPageSize::usLetter}) {
            SCOPED_TRACE(exhibit.name + (size == ExhibitPageSize::a4 ? " A4" : " Letter"));
            const auto& messages = exhibit.selection.messages;
            ExhibitPDFRenderer renderer;
            renderer.pageSize = size;
            renderer.exportDate = platform::Date::fromUnix(1750000000);
            renderer.scope.textAppendix = true;
            // These version fields reappear in the Creator entry checked below.
            renderer.version = CourtleafVersion{"2.3", "41"};
            ExhibitOptions options;
            options.timeZone = ZoneRef::named("Europe/London");
            options.includeCoverPage = true;
            // The prefix has a leading space; the page checks look for "EX-" followed by the Bates
            // number.
            options.batesPrefix = " EX-";
            options.batesStart = 1;
            options.exhibitLabel = "Exhibit 4";
            options.caseName = "Doe v. Roe";
            options.preparedBy = "Counsel for the claimant";
            options.watermark = "CONFIDENTIAL";

            // The fixed texts of an exhibit of these sources, so that the
            // redacted words are words of the messages only.
            ExportSelection none;
            // Same conversation, with no messages and no events: what this render prints is the
            // text common to every exhibit of these sources.
            none.conversation = exhibit.selection.conversation;
            none.conversation.events.clear();
            renderer.render(none, exhibit.sources, options, {}, RenderAttachments{}, dir / "fixed.pdf");
            const std::string fixed = lower(runClient({"pdftotext", (dir / "fixed.pdf").string(), "-"}).out);
            // A word also present in the fixed text or the title would still show after redaction
            // and fail the checks, so such words are rejected.
            auto usable = [&](const std::string& w, std::size_t minimum) {
                return w.size() >= minimum && fixed.find(lower(w)) == std::string::npos &&
                       lower(exhibit.selection.conversation.title).find(lower(w)) == std::string::npos;
            };
            // A redaction word everywhere, and a word of one message hidden by a range.
            std::string word = "Eireanne";
            for (const Message& m : messages) {
                const std::string w = longestWord(m.text);
                if (usable(w, 4)) {
                    word = w;
                    break;
                }
            }
            std::string rangeWord;
            std::optional<Redaction> range;
            // The range word needs at least five letters, must come from a message without the
            // redaction word, must not lie inside that word, and must occur in exactly one message
            // (counted including its own), so that only the range can hide it.
            for (const Message& m : messages) {
                const std::string candidate = longestWord(m.text);
                if (!usable(candidate, 5) || lower(m.text).find(lower(word)) != std::string::npos ||
                    lower(word).find(lower(candidate)) != std::string::npos) {
                    continue;
                }
                int elsewhere = 0;
                for (const Message& other : messages) elsewhere += lower(other.text).find(lower(candidate)) != std::string::npos;
                if (elsewhere != 1) continue;
                const auto at = m.text.find(candidate);
                // The range is measured in UTF-16 units. The start counts the text before the
                // word; the end adds the word's byte length, which matches its UTF-16 length
                // because the word is ASCII.
                const std::int64_t start = platform::text::utf16Length(m.text.substr(0, at));
                range = Redaction(m.id, {{start, start + static_cast<std::int64_t>(candidate.size())}}, true, false);
                rangeWord = candidate;
                break;
            }
            std::vector<Redaction> redactions;
            // The range message gets only its range; every other message gets a whole-word term
            // redaction. The range message was chosen not to contain the term.
            for (const Message& m : messages) {
                if (range && range->messageID == m.id) {
                    redactions.push_back(*range);
                    continue;
                }
                Redaction r(m.id, {}, false, false);
                r.terms = {word};
                r.wordsOnly = true;
                redactions.push_back(r);
            }
            renderer.redactionTerms = RedactionTerms({word});
            renderer.scope.redactionTermCount = 1;
            const fs::path pdf = dir / (exhibit.name + (size == ExhibitPageSize::a4 ? "-a4" : "-letter") + ".pdf");
            const RenderResult result =
                renderer.render(exhibit.selection, exhibit.sources, options, redactions, RenderAttachments{}, pdf);
            ++rendered;

            // qpdf and pdfinfo.
            const auto check = runClient({"qpdf", "--check", pdf.string()});
            EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
            auto info = pdfInfo(pdf);
            EXPECT_EQ(info["Pages"], std::to_string(result.pageCount));
            // Page sizes in points: A4 595.28 x 841.89, Letter 612 x 792.
            EXPECT_NE(info["Page size"].find(size == ExhibitPageSize::a4 ? "595.28 x 841.89" : "612 x 792"),
                      std::string::npos)
                << info["Page size"];
            EXPECT_EQ(info["Title"].rfind("Exhibit 4", 0), 0u);
            EXPECT_EQ(info["Creator"], "Courtleaf 2.3 (41)");
            EXPECT_EQ(info["Subject"].rfind("Messages: ", 0), 0u);
            EXPECT_EQ(info["Author"], "Counsel for the claimant");
            EXPECT_EQ(info["Keywords"], "Doe v. Roe");
            // No metadata value and no outline title, at either level, may carry the redacted
            // word.
            for (const auto& [key, value] : info) EXPECT_EQ(lower(value).find(lower(word)), std::string::npos) << key;
            for (const auto& entry : outline(pdf)) {
                EXPECT_EQ(lower(entry.title).find(lower(word)), std::string::npos);
                for (const auto& kid : entry.kids) EXPECT_EQ(lower(kid.title).find(lower(word)), std::string::npos);
            }

            // pdftotext, page by page: footer, Bates label, no redacted word.
            const auto pages = pageTexts(pdf);
            ASSERT_EQ(static_cast<int>(pages.size()), result.pageCount);
            std::string all;
            for (int i = 0; i < result.pageCount; ++i) {
                // Footer pages are 1-based; the Bates number is taken from start 1 and the 0-based
                // page index.
                EXPECT_NE(pages[i].find("Page " + std::to_string(i + 1) + " of " + std::to_string(result.pageCount)),
                          std::string::npos);
                EXPECT_NE(pages[i].find("EX-" + batesNumberText(1, i)), std::string::npos);
                all += folded(pages[i]) + " ";
            }
            // The term is checked without regard to case, the range word with case.
            EXPECT_EQ(lower(all).find(lower(word)), std::string::npos) << word;
            if (!rangeWord.empty()) {
                EXPECT_EQ(all.find(rangeWord), std::string::npos) << rangeWord;
            }
            bool wordUsed = !rangeWord.empty();
            for (const Message& m : messages) wordUsed = wordUsed || lower(m.text).find(lower(word)) != std::string::npos;
            // "[Redacted]" is only expected when something was actually hidden, that is, a range
            // exists or some message holds the term.
            if (wordUsed) {
                EXPECT_NE(all.find("[Redacted]"), std::string::npos);
            }
            // Each message's first word on (or just after) the page it is listed on.
            for (const Message& m : messages) {
                // The first ASCII word of at least four characters that is neither redacted word;
                // a message without one is skipped.
                std::string first;
                for (const std::string& w : asciiWords(m.text)) {
                    if (w.size() >= 4 && lower(w) != lower(word) && w != rangeWord) {
                        first = w;
                        break;
                    }
                }
                if (first.empty()) continue;
                const int page = result.messagePages.at(m.id);
                // messagePages is 1-based. The next page is accepted too, since a message listed
                // near the bottom of one page can have its first word on the next.
                const bool shown = folded(pages[page - 1]).find(first) != std::string::npos ||
                                   (page < result.pageCount && folded(pages[page]).find(first) != std::string::npos);
                EXPECT_TRUE(shown) << m.id << " " << first << " on page " << page << "\n" << m.text << "\n" << folded(pages[page - 1]);
            }

            // Every page rasterised; every embedded image listed.
            const fs::path raster = dir / "raster";
            fs::remove_all(raster);
            fs::create_directories(raster);
            // pdftoppm writes one PNG per page, so the file count must equal the page count.
            EXPECT_EQ(runClient({"pdftoppm", "-r", "20", "-png", pdf.string(), (raster / "p").string()}).exitStatus, 0);
            EXPECT_EQ(std::distance(fs::directory_iterator(raster), fs::directory_iterator()), result.pageCount);
            const std::string images = runClient({"pdfimages", "-list", pdf.string()}).out;
            // pdfimages -list prints two header lines, then one line per image.
            const auto lines = std::count(images.begin(), images.end(), '\n');
            EXPECT_EQ(lines - 2, result.embeddedImageCount);
            if (exhibit.name.rfind("export-", 0) == 0) {
                EXPECT_EQ(result.embeddedImageCount, 1);
            }

            // "Messages as text.txt" from the result: every page and label as printed on that page.
            ExportDocumentInfo docInfo;
            docInfo.scope = renderer.scope;
            docInfo.terms = renderer.redactionTerms;
            docInfo.version = renderer.version;
            docInfo.sources = exhibit.sources;
            // The appendix resolves the same per-message redactions as the PDF, so its labels and
            // pages must agree with the printed pages.
            const auto effective = ExportRedaction::resolve(ExportRedaction::byMessage(redactions), messages);
            const std::string text = TextAppendix::write(exhibit.selection, options, effective, result.messagePages,
                                                         result.messageBates, docInfo, renderer.exportDate);
            int entries = 0;
            // Each entry reads ", PDF page N, EX-label". The offset 11 skips ", PDF page ", and
            // the offset 2 skips ", " so that the label starts at "EX-" and ends at the next comma
            // or newline.
            for (std::size_t p = text.find(", PDF page "); p != std::string::npos; p = text.find(", PDF page ", p + 1)) {
                const int page = std::stoi(text.substr(p + 11));
                const std::size_t labelAt = text.find(", EX-", p + 11);
                ASSERT_NE(labelAt, std::string::npos);
                const std::string label = text.substr(labelAt + 2, text.find_first_of(",\n", labelAt + 2) - labelAt - 2);
                ASSERT_GE(page, 1);
                ASSERT_LE(page, result.pageCount);
                EXPECT_NE(pages[page - 1].find(label), std::string::npos) << label << " on page " << page;
                ++entries;
            }
            // One appendix entry per message and per event.
            EXPECT_EQ(entries, static_cast<int>(messages.size() + exhibit.selection.conversation.events.size()));
        }
    }
    EXPECT_EQ(rendered, 2 * static_cast<int>(exhibits.size()));
}
