/*
 * Renders message selections to a PDF and checks the result with outside tools. renderPDF drives
 * DocumentBuilder, PageStream and PageDrawer onto a cairo PDF surface and returns the page count.
 * checkWithClients runs qpdf, pdfinfo and pdftoppm on the file, and plainText reads its text back
 * through pdftotext. The first test combines copies of sample Messages and WhatsApp databases and
 * redacts one word throughout. The second builds right-to-left, emoji, override and over-long
 * messages by hand.
 */
#include <cairo-pdf.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "exhibit-engine/document/DocumentBuilder.h"
#include "exhibit-engine/document/PageDrawer.h"
#include "exhibit-engine/readers/MessagesDBSource.h"
#include "exhibit-engine/whatsapp/WhatsAppChatStore.h"
#include "platform/ChildProcess.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace courtleaf;

namespace {

// Runs a program found on PATH, capturing stderr, with a 120-second timeout.
platform::RunResult runTool(std::vector<std::string> argv) {
    platform::RunOptions options;
    options.argv = std::move(argv);
    options.searchPath = true;
    options.captureStderr = true;
    options.timeout = std::chrono::seconds(120);
    return platform::runProgram(options);
}

// Returns the folder that holds the file, not the file itself. It looks under
// SNAPWARDEN_SHARED_DATA first, then under testsupport::sharedDataDir() when that is set and holds
// the file. An empty path means neither place has it.
fs::path sample(const char* folder, const char* file) {
    std::error_code ec;
    fs::path p = fs::path(SNAPWARDEN_SHARED_DATA) / folder;
    if (fs::is_regular_file(p / file, ec)) return p;
    const fs::path shared = testsupport::sharedDataDir();
    return shared.empty() || !fs::exists(shared / folder / file) ? fs::path() : shared / folder;
}

// Own messages get an email sender flagged as own; others get a phone number with a display name.
// Every message is marked as iMessage.
Message synthetic(std::string id, double date, std::string text, bool own) {
    Message m;
    m.id = std::move(id);
    m.date = platform::Date{date};
    m.text = std::move(text);
    m.isFromMe = own;
    m.sender = own ? Participant{"me@example.com", std::nullopt, true} : Participant{"+972501234567", "\u05d3\u05e0\u05d4", false};
    m.service = Service::iMessage;
    return m;
}

// Lays the messages out with pango, paginates them and draws the pages.
int renderPDF(RenderInput input, const fs::path& pdf) {
    DocumentBuilder builder(std::move(input), PageGeometry::a4());
    // The collector appends each finished page to this shared vector, which the drawer reads once
    // streaming is done.
    auto pages = std::make_shared<std::vector<Page>>();
    PageStream stream(builder.g, PageStream::collector(pages));
    builder.tape.mode = LayoutTape::Mode::record;
    stream.startPage();
    // The double callback is ignored. Each batch of rows is moved into the stream's pending queue
    // and flushed right away, so pages fill as the messages arrive.
    builder.streamMessages([](double) {}, [&](std::vector<Row> rows) {
        for (Row& r : rows) stream.pending.push_back(std::move(r));
        stream.flush(false);
    });
    // The page count returned here is both the function's result and the total passed to every
    // drawPage call.
    const int count = stream.finish();
    // The PDF page size is taken from the A4 geometry the builder was given.
    cairo_surface_t* surface = cairo_pdf_surface_create(pdf.c_str(), builder.g.size.width, builder.g.size.height);
    cairo_t* cr = cairo_create(surface);
    PageDrawer drawer(cr, builder.g, builder.fonts, "Messages", std::nullopt, std::nullopt, std::nullopt);
    auto prepared = drawer.prepare(*pages);
    // Pages are numbered from 1, so the page at index i is drawn as page i + 1 of count.
    for (std::size_t i = 0; i < prepared.size(); ++i) drawer.drawPage(prepared[i], int(i) + 1, count, std::nullopt);
    cairo_destroy(cr);
    // Finishing the surface completes the PDF on disk; the external tools read it only after this
    // function returns.
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    return count;
}

void checkWithClients(const fs::path& pdf, int pages, const fs::path& dir) {
    // qpdf --check tests the file's structure; its stdout and stderr are shown on failure.
    const auto check = runTool({"qpdf", "--check", pdf.string()});
    EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
    const auto info = runTool({"pdfinfo", pdf.string()});
    const auto line = info.out.find("Pages:");
    ASSERT_NE(line, std::string::npos) << info.out;
    // line + 6 skips the six characters of "Pages:", and stoi skips the spaces that follow, so
    // "Pages:   3" reads as 3.
    EXPECT_EQ(std::stoi(info.out.substr(line + 6)), pages) << info.out;
    // pdftoppm writes one PNG per page at 30 dpi into dir. Counting .png files there assumes dir
    // held none before.
    const auto raster = runTool({"pdftoppm", "-r", "30", "-png", pdf.string(), (dir / "page").string()});
    EXPECT_EQ(raster.exitStatus, 0) << raster.err;
    int rendered = 0;
    for (const auto& entry : fs::directory_iterator(dir)) rendered += entry.path().extension() == ".png";
    EXPECT_EQ(rendered, pages);
}

// pdftotext output with its line breaks and runs of spaces folded to one space.
std::string plainText(const fs::path& pdf) {
    // Example: "a\n\n  b\f" becomes "a b ". This lets phrases split across lines or pages still
    // match with find.
    std::string text = runTool({"pdftotext", pdf.string(), "-"}).out;
    std::string out;
    for (char c : text) {
        const char d = (c == '\n' || c == '\f') ? ' ' : c;
        if (d == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(d);
    }
    return out;
}

}  // namespace

TEST(RealMessagePages, RealDatabasesDrawnAndReadBack) {
    const fs::path messages = sample("messages", "chat.db");
    const fs::path whatsapp = sample("whatsapp", "ChatStorage.sqlite");
    // Without the samples the test is skipped locally, but it fails when the CI variable is set.
    if (messages.empty() || whatsapp.empty()) {
        if (std::getenv("CI")) FAIL() << "sample data missing";
        GTEST_SKIP() << "no sample data";
    }
    testsupport::TempDir dir("realpages");
    // The samples are copied into the temporary directory. An empty attachments folder under a
    // fake home gives the attachment locator a place to look.
    testsupport::copyTree(messages, dir / "messages");
    testsupport::copyTree(whatsapp, dir / "whatsapp");
    fs::create_directories(dir / "home/Library/Messages/Attachments");

    RenderInput input;
    input.options.timeZone = ZoneRef::named("Europe/London");
    const SourceInfo macInfo{SourceKind::macMessages, "This Mac", (dir / "messages/chat.db").string(), std::nullopt,
                             std::nullopt, std::nullopt, std::nullopt};
    auto source = MessagesDBSource::open(dir / "messages/chat.db", macInfo, {},
                                         MessagesDBSource::defaultAttachmentLocator(dir / "home"));
    // Each conversation's messages are appended whole, with Messages first, so the selection
    // begins with Messages texts.
    for (const Conversation& c : source->conversations()) {
        auto contents = source->contents(c.id, std::nullopt, std::nullopt);
        input.selection.messages.insert(input.selection.messages.end(), contents.messages.begin(), contents.messages.end());
    }
    source->close();
    SourceInfo waInfo;
    waInfo.kind = SourceKind::whatsAppBackup;
    WhatsAppChatStore store(dir / "whatsapp/ChatStorage.sqlite", waInfo, [](const std::string&) { return false; });
    const auto chats = store.conversations();
    ASSERT_FALSE(chats.empty());
    const auto wa = store.contents(chats[0].id).messages;
    store.close();
    // The first WhatsApp chat's messages come after the Messages ones.
    input.selection.messages.insert(input.selection.messages.end(), wa.begin(), wa.end());
    // More than 20 messages keeps the ten-index loop below in range.
    ASSERT_GT(input.selection.messages.size(), 20u);
    // Redact a word of the first Messages text everywhere it stands.
    for (const Message& m : input.selection.messages) {
        // Each message gets its own term redaction, so the word is removed whichever source the
        // message came from.
        Redaction r(m.id, {}, false, false);
        r.terms = {"Eireanne"};
        r.wordsOnly = true;
        input.redactions.push_back(r);
    }
    input.terms = RedactionTerms({"Eireanne"});
    input.sources = {macInfo, store.info()};

    const fs::path pdf = dir / "real.pdf";
    const int pages = renderPDF(input, pdf);
    // At least two pages are required, so drawing across page breaks is tested.
    ASSERT_GE(pages, 2);
    checkWithClients(pdf, pages, dir.path());
    const std::string text = plainText(pdf);
    // The term must be absent from the extracted text, with at least one redaction mark present
    // instead.
    EXPECT_EQ(text.find("Eireanne"), std::string::npos);
    EXPECT_NE(text.find("[Redacted]"), std::string::npos);
    // Each Messages text's first words, in order.
    std::size_t at = 0;
    for (std::size_t i = 0; i < 10; ++i) {
        const std::string& t = input.selection.messages[i].text;
        // The probe is the text up to the first space at or after index 8, capped at 20 bytes.
        // "Hello there my friend" gives "Hello there". With no such space, find returns npos and
        // the cap of 20 applies.
        std::string words = t.substr(0, std::min<std::size_t>(t.find(' ', 8), 20));
        // Texts holding the redacted term are skipped, since their prefix may not survive
        // redaction.
        if (words.find("Eireanne") != std::string::npos) continue;
        const auto found = text.find(words, at);
        EXPECT_NE(found, std::string::npos) << words;
        // at moves to each match, so every later probe must be found at or after the earlier one;
        // this checks message order.
        if (found != std::string::npos) at = found;
    }
}

TEST(RealMessagePages, RightToLeftEmojiOverridesAndContinuedBubbles) {
    testsupport::TempDir dir("synthpages");
    RenderInput input;
    input.options.timeZone = ZoneRef::named("Asia/Jerusalem");
    std::string longText;
    // 700 numbered words make message 4 long enough to need the "(continued)" marker and at least
    // two pages.
    for (int i = 0; i < 700; ++i) longText += "word" + std::to_string(i) + " ";
    input.selection.messages = {
        synthetic("1", 7e8, "\u0645\u0631\u062d\u0628\u0627 \u0628\u0643 Hello \U0001F44D\U0001F3FD", false),
        synthetic("2", 7e8 + 60, "\u05e9\u05dc\u05d5\u05dd secret plan \u202Eevil\u202C done", true),
        synthetic("3", 7e8 + 120, "Family \U0001F468\u200D\U0001F469\u200D\U0001F467 flag \U0001F1EE\U0001F1F1", false),
        synthetic("4", 7e8 + 180, "start " + longText + "finish", false),
    };
    // A range redaction applies to message "2" alone. The checks below expect "secret" to be gone
    // and a mark to appear.
    input.redactions = {Redaction("2", {{6, 12}}, true, false)};
    const fs::path pdf = dir / "synthetic.pdf";
    const int pages = renderPDF(input, pdf);
    ASSERT_GE(pages, 2);
    checkWithClients(pdf, pages, dir.path());
    const std::string text = plainText(pdf);
    EXPECT_NE(text.find("Hello"), std::string::npos);
    // The override character must appear as its code point label; the first 2000 characters are
    // printed on failure.
    EXPECT_NE(text.find("[U+202E]"), std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(text.find("[Redacted]"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_NE(text.find("(continued)"), std::string::npos);
    // The long message's opening words must come before its closing ones, so continued bubbles
    // keep the text in order.
    EXPECT_LT(text.find("start word0"), text.find("word699 finish"));
}
