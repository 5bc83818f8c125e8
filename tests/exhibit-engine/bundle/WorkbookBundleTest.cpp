// The bundle run with the exhibit workbook, read back by the programs people
// open it with: openpyxl, LibreOffice and unzip; and the export of real chats.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "BundleTestTools.h"
#include "exhibit-engine/bundle/BundleExport.h"
#include "exhibit-engine/bundle/ExhibitWorkbook.h"
#include "exhibit-engine/whatsapp/WhatsAppChatStore.h"
#include "exhibit-engine/whatsapp/WhatsAppExportFile.h"
#include "exhibit-engine/whatsapp/WhatsAppExportSource.h"
#include "exhibit-engine/whatsapp/WhatsAppParse.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "platform/ChildProcess.h"
#include "platform/Text.h"
#include "support/TempDir.h"
#include "support/WhatsAppChatText.h"

namespace fs = std::filesystem;
using namespace courtleaf;
namespace bx = courtleaf::BundleExporter;
using nlohmann::json;

namespace {

// A minimal PDF with a catalog and an empty page tree, enough for the bundle to write and checksum
// a PDF file.
const std::string smallPDF =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

// Writes a small PDF and gives every message a page and a Bates label.
bx::RenderClosure stubRender(const std::vector<Message>& messages) {
    // The messages are copied into the closure, so it stays usable after the caller's vector is
    // gone. Message i goes on page 1 + i / 20, so indexes 0–19 land on page 1 and index 20 on page
    // 2, and it gets Bates label EX-(1000 + i), so the first is EX-1000. pageCount is 2 whatever
    // the count.
    return [messages](const PDFRenderContext& context) {
        testsupport::writeFile(context.pdfURL, smallPDF);
        PDFRenderOutput out;
        out.pageCount = 2;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            out.messagePages[messages[i].id] = 1 + static_cast<int>(i / 20);
            out.messageBates[messages[i].id] = "EX-" + std::to_string(1000 + i);
        }
        return out;
    };
}

// The workbook as openpyxl reads it: sheet names, properties and every row's values.
json readWorkbook(const fs::path& file) {
    // The Python script prints one JSON object with the sheet names, the title and creator
    // properties, and each sheet's max_row, max_column and row values. Cells that are not None,
    // text or numbers, such as dates, are turned into strings so json.dumps can write them.
    const auto r = bundletest::python(
        "import openpyxl,sys,json\n"
        "wb=openpyxl.load_workbook(sys.argv[1])\n"
        "out={'names':wb.sheetnames,'title':wb.properties.title,'creator':wb.properties.creator,'sheets':{}}\n"
        "for ws in wb.worksheets:\n"
        "  out['sheets'][ws.title]={'max_row':ws.max_row,'max_column':ws.max_column,\n"
        "    'rows':[[c if c is None or isinstance(c,(str,int,float)) else str(c) for c in r]\n"
        "            for r in ws.iter_rows(values_only=True)]}\n"
        "print(json.dumps(out,ensure_ascii=False))\n",
        {file.string()});
    EXPECT_TRUE(bundletest::succeeded(r)) << r.err;
    // On failure an empty object is returned, so callers assert contains("sheets") before
    // indexing.
    if (!bundletest::succeeded(r)) return json::object();
    return json::parse(r.out);
}

std::vector<std::string> titles(const std::vector<XLSXColumn>& columns) {
    std::vector<std::string> out;
    for (const auto& c : columns) out.push_back(c.title);
    return out;
}

// sha256sum -c inside the folder, and unzip -t on the workbook.
void verifyFolder(const BundleResult& result) {
    // The folder path goes in as positional argument $1, after "sh" as $0, so spaces or quotes in
    // it need no escaping inside the script. --strict also fails on badly formatted lines.
    const auto check =
        bundletest::run({"sh", "-c", "cd \"$1\" && sha256sum -c --strict SHA256SUMS.txt", "sh", result.folderURL.string()});
    EXPECT_TRUE(bundletest::succeeded(check)) << check.out << check.err;
    // unzip -t tests every member of the workbook's ZIP container; both the exit status and the
    // "No errors detected" line are checked.
    const auto unzip = bundletest::run({"unzip", "-t", result.xlsxURL.string()});
    EXPECT_TRUE(bundletest::succeeded(unzip)) << unzip.out << unzip.err;
    EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
}

// Every text of every sheet, for leak checks.
std::string allCellText(const json& book) {
    std::string all;
    if (!book.contains("sheets")) return all;
    // Only string cells are collected, each followed by LF; numbers and empty cells are skipped,
    // and a book without "sheets" yields the empty string.
    for (const auto& [name, sheet] : book["sheets"].items())
        for (const auto& row : sheet["rows"])
            for (const auto& c : row)
                if (c.is_string()) all += c.get<std::string>() + "\n";
    return all;
}

// Every sheet converted to CSV by LibreOffice, headless: the sheet name to its
// text; empty when LibreOffice is missing outside CI.
std::map<std::string, std::string> libreOfficeCSV(const fs::path& xlsx, const fs::path& work) {
    std::map<std::string, std::string> sheets;
    // Without soffice the map stays empty and callers skip their CSV checks, unless a CI variable
    // is set, which turns the absence into a failure.
    if (!platform::programExists("soffice")) {
        if (std::getenv("CI")) ADD_FAILURE() << "soffice is missing";
        return sheets;
    }
    fs::create_directories(work);
    fs::copy_file(xlsx, work / "book.xlsx");
    // The profile directory inside work keeps this conversion away from the user's own LibreOffice
    // profile. The filter string is passed as given, and 240 is the runner's limit argument.
    const auto lo = bundletest::run({"soffice", "-env:UserInstallation=file://" + (work / "profile").string(),
                                     "--headless", "--convert-to",
                                     "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1",
                                     "--outdir", (work / "csv").string(), (work / "book.xlsx").string()},
                                    std::nullopt, 240);
    EXPECT_TRUE(bundletest::succeeded(lo)) << lo.out << lo.err;
    // LibreOffice is expected to write one book-<sheet>.csv per sheet; a sheet whose file is
    // missing is left out of the map.
    for (const char* name : {"Summary", "Messages", "Calls", "Attachments"}) {
        const fs::path csv = work / "csv" / (std::string("book-") + name + ".csv");
        EXPECT_TRUE(fs::exists(csv)) << csv;
        if (fs::exists(csv)) sheets[name] = testsupport::readFile(csv);
    }
    return sheets;
}

Message message(std::string id, platform::Date date, std::string text, Participant sender,
                std::vector<Attachment> attachments = {}) {
    Message m;
    m.id = id;
    // The guid is "G-" plus the id, which is the form replyToGUID points at.
    m.guid = "G-" + id;
    m.date = date;
    m.text = std::move(text);
    m.sender = std::move(sender);
    m.service = Service::iMessage;
    m.source = SourceKind::iPhoneBackup;
    m.attachments = std::move(attachments);
    return m;
}

}  // namespace

TEST(WorkbookBundle, ReadBackByOpenpyxlLibreOfficeAndUnzip) {
    testsupport::TempDir dir("wbbundle");
    fs::create_directories(dir / "src");
    testsupport::writeFile(dir / "src/a.jpg", "jpeg bytes");
    // d1 is 10:15 UTC, which is 11:15 in Berlin in winter time; d2 is eight days later.
    const auto d1 = bundletest::wallClock("UTC", 2024, 3, 1, 10, 15, 0);
    const auto d2 = bundletest::wallClock("UTC", 2024, 3, 9, 9, 0, 0);

    BundleRequest request;
    request.selection.conversation.title = "Zed family chat";
    // The display name starts with the redaction term, so every later expectation shows it as
    // "[Redacted]" followed by the rest of the name.
    request.selection.conversation.participants = {{"+15550100", "Zed Zulu", false}};
    auto m1 = message("m1", d1, "Photo for you", {"+15550100", "Zed Zulu", false},
                      {Attachment("a", "Zed photo.jpg", "image/jpeg", 10, dir / "src/a.jpg", true),
                       Attachment("b", "gone.mov", "video/quicktime", 99, dir / "src/gone.mov", true)});
    auto m2 = message("m2", d2, "Thanks!", {"me@example.com", std::nullopt, true});
    m2.isFromMe = true;
    // The reply link is m1's guid, so m2's reply-to cell quotes m1's sender, Berlin time, Bates
    // label and text.
    m2.replyToGUID = "G-m1";
    request.selection.messages = {m1, m2};
    ConversationEvent e;
    e.id = "e1";
    e.date = d1 + 60;
    e.kind = ConversationEvent::Kind::system;
    e.systemText = "Zed changed the subject";
    e.source = SourceKind::iPhoneBackup;
    request.selection.conversation.events = {e};
    // 3723 seconds is 1 h 2 min 3 s, which the Calls CSV shows as 1:02:03.
    request.selection.calls = {Call{"c1", d1 + 30, 3723, CallDirection::outgoing, {"+15550100", "Zed Zulu", false}, "Phone"}};
    request.options.exhibitLabel = "Exhibit 4";
    request.options.timeZone = ZoneRef::named("Europe/Berlin");
    request.destination = dir / "out";
    request.exportDate = d2 + 3600;
    // The term is checked against every cell, every file name and the checksum list below;
    // redactionTermCount feeds the "1 redacted word(s)" summary.
    request.info.terms = RedactionTerms({"Zed"});
    request.info.scope.redactionTermCount = 1;
    request.info.scope.textAppendix = true;
    request.info.version = CourtleafVersion{"1.2", "77"};
    request.info.sources = {SourceInfo{SourceKind::iPhoneBackup, "", "/backups/ABC", "iPhone", "17.2", d2, "me@example.com"}};

    const auto result = bx::exportBundle(request, stubRender(request.selection.messages));
    verifyFolder(result);
    // The expected name is the label, the redacted title, and the first and last message dates in
    // the Berlin zone.
    const std::string base = "Exhibit 4 - [Redacted] family chat - 2024-03-01 to 2024-03-09";
    EXPECT_EQ(result.xlsxURL.filename(), base + ".xlsx");

    const json book = readWorkbook(result.xlsxURL);
    ASSERT_TRUE(book.contains("sheets"));
    EXPECT_EQ(book["names"], json({"Summary", "Messages", "Calls", "Attachments"}));
    EXPECT_EQ(book["title"], "Exhibit 4: [Redacted] family chat");
    EXPECT_EQ(book["creator"], "Courtleaf 1.2 (77)");
    const json& messages = book["sheets"]["Messages"];
    const json& calls = book["sheets"]["Calls"];
    const json& attachments = book["sheets"]["Attachments"];
    const json& summary = book["sheets"]["Summary"];
    EXPECT_EQ(messages["max_row"], 4);  // header, m1, the event, m2
    // Twenty columns, matching the twenty titles in the CSV header below.
    EXPECT_EQ(messages["max_column"], 20);
    EXPECT_EQ(calls["max_row"], 2);
    // The header plus the two attachments of m1.
    EXPECT_EQ(attachments["max_row"], 3);
    EXPECT_EQ(messages["rows"][0], json(titles(ExhibitWorkbook::messageColumns())));
    EXPECT_EQ(calls["rows"][0], json(titles(ExhibitWorkbook::callColumns())));
    EXPECT_EQ(attachments["rows"][0], json(titles(ExhibitWorkbook::attachmentColumns())));
    EXPECT_EQ(summary["rows"][0], json({"Item", "Value"}));

    const json& r1 = messages["rows"][1];
    // Column indexes follow the CSV header order: 2 time zone, 3 sender, 5 direction, 7 text, 16
    // PDF page, 17 Bates, 18 type. The offset is UTC+01:00 because d1 falls in Berlin winter time.
    EXPECT_EQ(r1[2], "Europe/Berlin (UTC+01:00)");
    EXPECT_EQ(r1[3], "[Redacted] Zulu");
    EXPECT_EQ(r1[5], "Received");
    EXPECT_EQ(r1[7], "Photo for you");
    // m1 is index 0 for stubRender, so it gets page 1 and EX-1000.
    EXPECT_EQ(r1[16], 1);
    EXPECT_EQ(r1[17], "EX-1000");
    EXPECT_EQ(r1[18], "Message");
    // The event at d1 + 60 sorts between the two messages, and its text is redacted like any other
    // cell.
    EXPECT_EQ(messages["rows"][2][5], "Event");
    EXPECT_EQ(messages["rows"][2][7], "[Redacted] changed the subject");
    EXPECT_EQ(messages["rows"][2][18], "Group event");
    const json& r2 = messages["rows"][3];
    EXPECT_EQ(r2[3], "Me");
    EXPECT_EQ(r2[4], "me@example.com");
    // Column 9 (Reply to) holds the quoted message's sender, its Berlin time, its Bates label in
    // parentheses and its text.
    EXPECT_EQ(r2[9], "[Redacted] Zulu, 2024-03-01 11:15:00 GMT+1 (EX-1000): Photo for you");
    EXPECT_EQ(calls["rows"][1][3], "Outgoing");
    EXPECT_EQ(calls["rows"][1][4], "[Redacted] Zulu");
    const json& a1 = attachments["rows"][1];
    EXPECT_EQ(a1[0], "2024-03-01 11:15:00");  // the wall clock in Berlin
    // The display name, size, SHA-256 and relative path cells must match what the export reports
    // for the copied file.
    EXPECT_EQ(a1[3], result.attachments[0].displayName);
    EXPECT_EQ(a1[5], 10);
    EXPECT_EQ(a1[6], result.attachments[0].sha256.value());
    EXPECT_EQ(a1[7], result.attachments[0].relativePath.value());
    EXPECT_EQ(attachments["rows"][2][7], "Missing (file not available in the source)");
    EXPECT_EQ(attachments["rows"][2][5], 99);

    std::map<std::string, std::string> pairs;
    // Summary rows map Item to Value, with non-text values read as empty. The header row itself
    // enters the map, which is why max_row equals the map's size.
    for (const auto& row : summary["rows"]) pairs[row[0].get<std::string>()] = row[1].is_string() ? row[1].get<std::string>() : "";
    // "2 pages" comes from the stub's fixed pageCount.
    EXPECT_EQ(pairs["PDF"], base + ".pdf (2 pages)");
    EXPECT_EQ(pairs["Messages"], "2");
    EXPECT_EQ(pairs["Conversation"], "[Redacted] family chat");
    EXPECT_EQ(pairs["Text copy"], "Messages as text.txt: the message text in reading order, for search and copy.");
    EXPECT_EQ(pairs["Redactions"], "None; 1 redacted word(s) removed everywhere");
    EXPECT_EQ(summary["max_row"], static_cast<int>(pairs.size()));  // the header row included

    // Not one redacted word in any cell, any name or the checksum list.
    const std::string all = allCellText(book);
    EXPECT_EQ(all.find("Zed"), std::string::npos) << all;
    // Every file and folder name under the bundle is searched, not only the workbook's cells.
    for (const auto& entry : fs::recursive_directory_iterator(result.folderURL))
        EXPECT_EQ(entry.path().filename().string().find("Zed"), std::string::npos) << entry.path();
    EXPECT_EQ(testsupport::readFile(result.checksumsURL).find("Zed"), std::string::npos);

    // LibreOffice converts every sheet to CSV.
    const auto csv = libreOfficeCSV(result.xlsxURL, dir / "lo");
    // Without LibreOffice the remaining checks are skipped.
    if (csv.empty()) return;
    const std::string messagesCSV = csv.at("Messages");
    EXPECT_EQ(messagesCSV.substr(0, messagesCSV.find('\n')),
              "Date,Time,Time zone,Sender,Handle,Direction,Service,Text,Attachments,Reply to,Edited at,"
              "Earlier versions,Unsent at,Reactions,Source,Excerpt,PDF page,Bates,Type,Note");
    EXPECT_NE(messagesCSV.find("2024-03-01,11:15:00,Europe/Berlin (UTC+01:00),[Redacted] Zulu,+15550100,Received,"
                               "iMessage,Photo for you,"),
              std::string::npos)
        << messagesCSV;
    // The call row as LibreOffice reads it: direction, redacted name, handle, the 3723 s duration
    // as 1:02:03, and service.
    EXPECT_NE(csv.at("Calls").find("Outgoing,[Redacted] Zulu,+15550100,1:02:03,Phone"), std::string::npos)
        << csv.at("Calls");
    // rfind at position 0 checks that the Summary CSV starts with its header line.
    EXPECT_EQ(csv.at("Summary").rfind("Item,Value\n", 0), 0u);
    EXPECT_NE(csv.at("Attachments").find("Missing (file not available in the source)"), std::string::npos);
}

TEST(WorkbookBundle, ExportsARealWhatsAppDatabaseChat) {
    const fs::path sample = bundletest::whatsAppDatabaseSample();
    // The sample database is optional outside CI; in CI its absence fails the test.
    if (sample.empty() || !fs::exists(sample / "ChatStorage.sqlite")) {
        if (std::getenv("CI")) FAIL() << "sample data missing";
        GTEST_SKIP() << "no sample data";
    }
    testsupport::TempDir dir("wbreal");
    testsupport::copyTree(sample, dir / "whatsapp");
    SourceInfo info;
    info.kind = SourceKind::whatsAppBackup;
    info.path = (dir / "whatsapp").string();
    info.systemVersion = "15.1";
    // The store reads the copy, not the sample; the third argument is a callback on a string that
    // here always returns false.
    WhatsAppChatStore store(dir / "whatsapp/ChatStorage.sqlite", info, [](const std::string&) { return false; });
    const auto conversations = store.conversations();
    ASSERT_FALSE(conversations.empty());

    BundleRequest request;
    request.selection.conversation = conversations[0];
    const auto contents = store.contents(conversations[0].id);
    request.selection.messages = contents.messages;
    request.selection.conversation.events = contents.events;
    request.info.sources = {store.info()};
    // The store is closed after messages, events and info have been read, before the export runs.
    store.close();
    ASSERT_FALSE(request.selection.messages.empty());
    // The fingerprint hashes the database file; the summary is expected to quote that same hash
    // under "Source 1".
    request.info.fingerprints = SourceFingerprint::make(info.path, {dir / "whatsapp/ChatStorage.sqlite"});
    request.options.timeZone = ZoneRef::named("America/New_York");
    request.destination = dir / "out";
    request.exportDate = platform::Date::fromUnix(1700000000);
    request.info.scope.textAppendix = true;

    const auto result = bx::exportBundle(request, stubRender(request.selection.messages));
    verifyFolder(result);
    std::size_t attachmentCount = 0;
    for (const Message& m : request.selection.messages) attachmentCount += m.attachments.size();
    // Each attachment gets one result entry even when its file cannot be copied.
    EXPECT_EQ(result.attachments.size(), attachmentCount);
    for (const auto& a : result.attachments) EXPECT_FALSE(a.relativePath);  // the media are not in the sample

    const json book = readWorkbook(result.xlsxURL);
    ASSERT_TRUE(book.contains("sheets"));
    EXPECT_EQ(book["names"], json({"Summary", "Messages", "Calls", "Attachments"}));
    const json& rows = book["sheets"]["Messages"]["rows"];
    // One row per message and per event plus the header; the type column (18) tells them apart.
    EXPECT_EQ(rows.size(), 1 + request.selection.messages.size() + request.selection.conversation.events.size());
    std::size_t messageRows = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (rows[i][18] == "Message") {
            ++messageRows;
            EXPECT_EQ(rows[i][6], "WhatsApp");
            // Service is column 6 and source is column 14.
            EXPECT_EQ(rows[i][14], "WhatsApp (iPhone backup)");
        }
    }
    EXPECT_EQ(messageRows, request.selection.messages.size());
    // One Attachments row per attachment plus the header, copied or not.
    EXPECT_EQ(book["sheets"]["Attachments"]["rows"].size(), 1 + attachmentCount);
    std::map<std::string, std::string> pairs;
    for (const auto& row : book["sheets"]["Summary"]["rows"])
        pairs[row[0].get<std::string>()] = row[1].is_string() ? row[1].get<std::string>() : "";
    EXPECT_EQ(pairs["Messages"], std::to_string(request.selection.messages.size()));
    EXPECT_NE(pairs["Participants"].find("Me (owner of the sources): +19195794674"), std::string::npos);
    EXPECT_NE(pairs["Source 1"].find("iOS 15.1"), std::string::npos) << pairs["Source 1"];
    EXPECT_EQ(pairs["Source database SHA-256"], "ChatStorage.sqlite, Source 1: " + request.info.fingerprints[0].sha256);

    const auto csv = libreOfficeCSV(result.xlsxURL, dir / "lo");
    if (!csv.empty()) {
        EXPECT_NE(csv.at("Messages").find(",WhatsApp,"), std::string::npos);
        EXPECT_NE(csv.at("Messages").find("WhatsApp (iPhone backup)"), std::string::npos);
        EXPECT_NE(csv.at("Summary").find("ChatStorage.sqlite, Source 1: "), std::string::npos);
    }
}

TEST(WorkbookBundle, ExportsRealWhatsAppExportFiles) {
    const fs::path root = testsupport::whatsAppSampleExports();
    if (root.empty()) GTEST_SKIP() << "no sample data";
    testsupport::TempDir dir("wbexports");
    int entry = 0;
    // Five export files with different date and clock layouts, each exported in turn into the same
    // destination.
    for (const char* name : {"ddmmyy_24hrs.txt", "mmddyy_24hrs.txt", "mmddyyyy_12hrs.txt", "yyyymmdd_24hrs.txt",
                             "bracketed_mmddyy_24hrs.txt"}) {
        SCOPED_TRACE(name);
        fs::copy_file(root / name, dir / name);
        const auto file = WhatsAppExportFile::open(dir / name);
        WhatsAppParseOptions options;
        options.timeZone = ZoneRef::named("Europe/Berlin");
        // Each file gets a distinct entry id from the incremented counter; the last argument is
        // the owner name.
        const auto source = file->makeSource(options, "entry-" + std::to_string(++entry), std::string("John Doe"));

        BundleRequest request;
        request.selection.conversation = source->conversation();
        request.selection.conversation.events = source->events();
        request.selection.messages = source->messages();
        ASSERT_FALSE(request.selection.messages.empty());
        // Attachments resolve through this pass's source, captured by reference.
        request.materialize = [&](const Attachment& a) { return source->fileURL(a); };
        // Parsed items count messages and events together, which the row count check below relies
        // on.
        const std::size_t itemCount = source->parsed().items.size();
        request.options.timeZone = ZoneRef::named("Europe/Berlin");
        request.options.exhibitLabel = "Exhibit 9";
        request.destination = dir / "out";
        request.exportDate = platform::Date::fromUnix(1700000000);
        request.info.sources = {source->info()};
        request.info.fingerprints = source->fingerprints();
        request.info.scope.sourceNotes = source->notes();
        request.info.terms = RedactionTerms({"Lorem"});
        request.info.scope.redactionTermCount = 1;
        // Every message gets the export's words, as the library does for messages with hits.
        for (const Message& m : request.selection.messages) {
            // No ranges and both flags false, so this redaction carries only the term, with
            // wordsOnly set.
            Redaction r(m.id, {}, false, false);
            r.terms = {"Lorem"};
            r.wordsOnly = true;
            request.redactions.push_back(r);
        }
        const auto result = bx::exportBundle(request, stubRender(request.selection.messages));
        verifyFolder(result);

        const json book = readWorkbook(result.xlsxURL);
        ASSERT_TRUE(book.contains("sheets"));
        EXPECT_EQ(book["names"], json({"Summary", "Messages", "Calls", "Attachments"}));
        const json& rows = book["sheets"]["Messages"]["rows"];
        // One row per parsed item plus the header.
        ASSERT_EQ(rows.size(), 1 + itemCount);
        EXPECT_EQ(rows[1][2], "Europe/Berlin (UTC+01:00)");  // 2019-01-01, winter time
        EXPECT_EQ(rows[1][14], "WhatsApp export file");
        const std::string all = allCellText(book);
        // No trace of the term may remain in any cell, and its replacement must sit next to the
        // word that followed it.
        EXPECT_EQ(all.find("Lorem"), std::string::npos) << all;
        EXPECT_NE(all.find("[Redacted] ipsum"), std::string::npos);
        std::map<std::string, std::string> pairs;
        for (const auto& row : book["sheets"]["Summary"]["rows"])
            pairs[row[0].get<std::string>()] = row[1].is_string() ? row[1].get<std::string>() : "";
        EXPECT_EQ(pairs["Messages"], std::to_string(request.selection.messages.size()));
        EXPECT_EQ(pairs["Group events"].substr(0, 2), std::to_string(request.selection.conversation.events.size()) + " ");
        EXPECT_NE(pairs["Source 1"].find(name), std::string::npos) << pairs["Source 1"];
        EXPECT_NE(pairs["Participants"].find("Me (owner of the sources)"), std::string::npos) << pairs["Participants"];
        EXPECT_NE(pairs["Source database SHA-256"].find(", Source 1: "), std::string::npos);
        // The source is closed before the next file is opened.
        source->close();
    }
}

// Attachments that cannot or must not be copied, end to end: nothing of a
// hidden one anywhere, the others listed as missing; the progress values in
// order; every name on disk in NFC.
TEST(WorkbookBundle, UnusableAndHiddenAttachmentsEndToEnd) {
    testsupport::TempDir dir("wbattach");
    fs::create_directories(dir / "src");
    testsupport::writeFile(dir / "src/photo.jpg", "first photo");
    testsupport::writeFile(dir / "src/other.jpg", "second photo");
    testsupport::writeFile(dir / "src/secret.jpg", "hidden bytes");
    // link.jpg is a symbolic link, folder.jpg a directory and fifo.jpg a named pipe. Together with
    // gone.jpg, which is never written, these are the four sources the export must list as missing
    // rather than copy.
    fs::create_symlink(dir / "src/photo.jpg", dir / "src/link.jpg");
    fs::create_directories(dir / "src/folder.jpg");
    ASSERT_EQ(::mkfifo((dir / "src/fifo.jpg").c_str(), 0644), 0);
    const auto at = bundletest::wallClock("UTC", 2024, 5, 2, 8, 30, 0);

    BundleRequest request;
    // The title uses combining accents; the folder name is expected in precomposed NFC.
    request.selection.conversation.title = "Re\u0301sume\u0301 talk";  // decomposed
    const Participant ann{"+15550100", "Ann", false};
    std::vector<Attachment> many;
    // Eight attachments share one name and one source file, all for m3.
    for (int i = 0; i < 8; ++i)
        many.push_back(Attachment("p" + std::to_string(i), "photo.jpg", "image/jpeg", 11, dir / "src/photo.jpg", true));
    auto m1 = message("m1", at, "look",  ann,
                      {Attachment("a1", "photo.jpg", "image/jpeg", 11, dir / "src/photo.jpg", true),
                       Attachment("a2", "PHOTO.JPG", "image/jpeg", 12, dir / "src/other.jpg", true),
                       Attachment("a3", "link.jpg", "image/jpeg", 1, dir / "src/link.jpg", true),
                       Attachment("a4", "folder.jpg", "image/jpeg", 2, dir / "src/folder.jpg", true),
                       Attachment("a5", "gone.jpg", "image/jpeg", 3, dir / "src/gone.jpg", true),
                       Attachment("a6", "pipe.jpg", "image/jpeg", 4, std::nullopt, false)});
    auto m2 = message("m2", at + 60, "private", ann,
                      {Attachment("h1", "Secret plan.jpg", "image/jpeg", 12, dir / "src/secret.jpg", true)});
    auto m3 = message("m3", at + 120, "more", ann, many);
    request.selection.messages = {m1, m2, m3};
    // The redaction on m2 hides its attachment. That attachment must not reach the render context,
    // the result list, any cell or the checksum list.
    request.redactions = {Redaction("m2", {}, false, true)};
    request.materialize = [&](const Attachment& a) -> std::optional<fs::path> {
        if (a.id == "a6") return dir / "src/fifo.jpg";  // a FIFO must not hang the export
        return a.localURL;
    };
    std::vector<std::pair<double, std::string>> progress;
    // Each progress call is recorded in order and compared with the expected list at the end.
    request.progress = [&](double v, const std::string& t) { progress.emplace_back(v, t); };
    request.options.timeZone = ZoneRef::named("UTC");
    request.destination = dir / "out";
    request.exportDate = at + 3600;

    const auto result = bx::exportBundle(request, [&](const PDFRenderContext& c) {
        // The hidden attachment's id must not be among the names handed to the renderer. The
        // renderer's own report at 0.5 must appear among the export's progress values.
        EXPECT_EQ(c.attachmentNames.count("h1"), 0u);
        request.report(0.5, "Drawing pages");
        return stubRender(request.selection.messages)(c);
    });
    verifyFolder(result);

    // 15 attachments in all (the hidden one counted): reports at the 10th only.
    const std::vector<std::pair<double, std::string>> expected{
        {0.02, "Copying attachments"}, {0.02 + 0.13 * 10 / 15, "Copying attachments"}, {0.15, "Creating the PDF"},
        {0.5, "Drawing pages"},        {0.88, "Creating the Excel workbook"},           {0.97, "Computing checksums"},
        {1.0, "Export finished"}};
    ASSERT_EQ(progress.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_DOUBLE_EQ(progress[i].first, expected[i].first) << i;
        EXPECT_EQ(progress[i].second, expected[i].second) << i;
    }

    // 15 attachments minus the hidden one leave 14 result entries.
    ASSERT_EQ(result.attachments.size(), 14u);
    std::size_t copied = 0;
    for (const auto& a : result.attachments) {
        EXPECT_NE(a.attachmentID, "h1");
        if (a.relativePath) ++copied;
    }
    EXPECT_EQ(copied, 10u);  // a1, a2 and the eight of m3
    EXPECT_EQ(result.attachments[1].relativePath, "Attachments/2024-05-02 083000 PHOTO (2).JPG");
    // Twelve hashes: the ten copied attachments plus two further files of the bundle.
    EXPECT_EQ(result.fileHashes.size(), 12u);

    // Every name on disk is NFC, byte for byte.
    for (const auto& entry : fs::recursive_directory_iterator(result.folderURL)) {
        const std::string name = entry.path().filename().string();
        // Applying NFC to each name must leave it unchanged.
        EXPECT_EQ(platform::text::nfc(name), name);
    }
    // The expected name is the NFC form of the title followed by a single date.
    EXPECT_EQ(result.folderURL.filename().string(), "R\u00E9sum\u00E9 talk - 2024-05-02");

    const json book = readWorkbook(result.xlsxURL);
    ASSERT_TRUE(book.contains("sheets"));
    const std::string all = allCellText(book);
    EXPECT_EQ(all.find("Secret"), std::string::npos);
    EXPECT_EQ(all.find("hidden bytes"), std::string::npos);
    const json& atts = book["sheets"]["Attachments"]["rows"];
    // 14 attachment rows plus the header.
    ASSERT_EQ(atts.size(), 15u);
    std::size_t missing = 0;
    for (std::size_t i = 1; i < atts.size(); ++i)
        if (atts[i][7] == "Missing (file not available in the source)") ++missing;
    EXPECT_EQ(missing, 4u);  // link, folder, gone, FIFO
    // Row 2 is m2, whose Attachments cell must read only "[Redacted]".
    EXPECT_EQ(book["sheets"]["Messages"]["rows"][2][8], "[Redacted]");
    std::map<std::string, std::string> pairs;
    for (const auto& row : book["sheets"]["Summary"]["rows"])
        pairs[row[0].get<std::string>()] = row[1].is_string() ? row[1].get<std::string>() : "";
    // The expected summary is built from 15, 4 and 1, the totals of all, missing and hidden
    // attachments counted above.
    EXPECT_EQ(pairs["Attachments"], DocumentTexts::attachmentSummary(15, 4, 1));
    EXPECT_EQ(pairs["Redactions"], "1 message(s) with redacted text or attachments");
    EXPECT_EQ(testsupport::readFile(result.checksumsURL).find("Secret"), std::string::npos);
}

// A stop asked for inside a copy of more than 64 MiB: seen at the 64 MiB
// boundary, and the folder goes.
TEST(WorkbookBundle, CancelledInsideALargeCopyLeavesNoFolder) {
    testsupport::TempDir dir("wbcancel");
    fs::create_directories(dir / "src");
    {
        // 65 writes of 1 MiB give a 65 MiB file, one MiB past the 64 MiB check point.
        std::ofstream big(dir / "src/big.mov", std::ios::binary);
        const std::string mib(1048576, 'v');
        for (int i = 0; i < 65; ++i) big << mib;
    }
    BundleRequest request;
    request.selection.conversation.title = "Video";
    request.selection.messages = {message("m1", bundletest::wallClock("UTC", 2024, 1, 1, 0, 0, 0), "",
                                          {"+1", std::nullopt, false},
                                          {Attachment("v", "big.mov", "video/quicktime", 65 << 20,
                                                      dir / "src/big.mov", true)})};
    request.destination = dir / "out";
    request.exportDate = platform::Date::fromUnix(1700000000);
    int asked = 0;
    // 1: before the folder; 2: before the attachment; 3: after the 64th MiB.
    request.shouldStop = [&] { return ++asked >= 3; };
    bool rendered = false;
    EXPECT_THROW(bx::exportBundle(request,
                                  [&](const PDFRenderContext& c) {
                                      rendered = true;
                                      // rendered records whether the PDF step was reached; it must
                                      // not be.
                                      return stubRender({})(c);
                                  }),
                 Cancelled);
    // Exactly three checks: the export stops at the first true answer.
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(rendered);
    // The destination stays, but the bundle folder made inside it is removed.
    EXPECT_TRUE(fs::exists(dir / "out"));
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}
