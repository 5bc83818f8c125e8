// The workbook's four sheets as the XLSX writer receives them: every row is
// pulled through the sheet the way the writer pulls it.
#include <gtest/gtest.h>

#include "BundleTestTools.h"
#include "exhibit-engine/bundle/ExhibitWorkbook.h"
#include "exhibit-engine/bundle/ExportRedaction.h"
#include "exhibit-engine/bundle/SourceTexts.h"

#include <unicode/smpdtfmt.h>
#include <cmath>

using namespace courtleaf;
namespace wb = courtleaf::ExhibitWorkbook;
using Kind = XLSXCell::Kind;

namespace {

// What a writer would see of one sheet: its stored or provided rows, in order.
struct CapturedSheet {
    std::string name;
    std::vector<XLSXColumn> columns;
    // True when the sheet reports providedCount, meaning its rows are produced on request instead
    // of being stored; the Messages sheet is provided and the Summary sheet is not.
    bool provided = false;
    std::vector<std::vector<XLSXCell>> rows;
};

// Pulls every row through row(i) for i below rowCount(), the same calls the writer makes, so
// stored and provided sheets both end up as plain row lists the tests can index.
std::vector<CapturedSheet> capture(const std::vector<XLSXSheet>& sheets) {
    std::vector<CapturedSheet> out;
    for (const XLSXSheet& s : sheets) {
        CapturedSheet c{s.name, s.columns, s.providedCount.has_value(), {}};
        for (std::size_t i = 0; i < s.rowCount(); ++i) c.rows.push_back(s.row(i));
        out.push_back(std::move(c));
    }
    return out;
}

// Text cells give their string and every other kind shows as its enum number in angle brackets, so
// a whole row compares as one list; the tests below tie the numbers to kinds: <3> is a date, <4> a
// time, <2> a number and <5> a date-time.
std::vector<std::string> texts(const std::vector<XLSXCell>& row) {
    std::vector<std::string> out;
    for (const XLSXCell& c : row) out.push_back(c.kind == Kind::text ? c.string : "<" + std::to_string(int(c.kind)) + ">");
    return out;
}

// Looks the column up by title and requires a text or empty cell, so a number or date where text
// is expected fails here; the loop stops at the shorter of the column list and the row, and an
// unknown title records a failure and returns an empty string.
std::string column(const std::vector<XLSXColumn>& columns, const std::vector<XLSXCell>& row, const std::string& title) {
    for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
        if (columns[i].title == title) {
            EXPECT_TRUE(row[i].kind == Kind::text || row[i].kind == Kind::empty) << title;
            return row[i].string;
        }
    }
    ADD_FAILURE() << "no column " << title;
    return {};
}

// Instants from UTC wall-clock times, which the default Export zone of UTC shows unchanged in date
// and time cells.
platform::Date utc(int y, int mo, int d, int h, int mi, int s) { return bundletest::wallClock("UTC", y, mo, d, h, mi, s); }

// The GUID is "G-" plus the id, the form replyToGUID refers to in the reply tests; service and
// source are fixed, so a row's Service and Source cells show these unless a test changes them.
Message msg(std::string id, platform::Date date, std::string text, Participant sender = {"+15550100", "Ann", false}) {
    Message m;
    m.id = id;
    m.guid = "G-" + id;
    m.date = date;
    m.text = std::move(text);
    m.sender = std::move(sender);
    m.service = Service::iMessage;
    m.source = SourceKind::iPhoneBackup;
    return m;
}

// A system event with its text, an optional actor and the export-file source kind, whose display
// name appears in the event row's Source cell.
ConversationEvent event(std::string id, platform::Date date, std::string text,
                        std::optional<Participant> actor = std::nullopt) {
    ConversationEvent e;
    e.id = std::move(id);
    e.date = date;
    e.kind = ConversationEvent::Kind::system;
    e.systemText = std::move(text);
    e.actor = std::move(actor);
    e.source = SourceKind::whatsAppExport;
    return e;
}

// Holds every input the workbook functions take, with defaults that make an empty export at a
// fixed instant, so each test sets only the fields it checks.
struct Export {
    ExportSelection selection;
    ExhibitOptions options;
    std::vector<Redaction> redactions;
    std::map<std::string, std::vector<SourceKind>> kinds;
    std::vector<ExportedAttachment> attachments;
    PDFRenderOutput pdf;
    ExportDocumentInfo info;
    platform::Date exportDate = utc(2024, 7, 1, 12, 0, 0);
    std::optional<std::string> pdfName = std::string("Exhibit.pdf");

    // UTC is set here so that date and time cells equal the utc() instants unless a test chooses
    // another zone.
    Export() { options.timeZone = ZoneRef::named("UTC"); }

    // Builds and captures the four sheets from the current fields on each call, so a test can
    // change a field and call again to see the effect.
    std::vector<CapturedSheet> sheets() const {
        return capture(wb::sheets(selection, options, redactions, kinds, attachments, pdf, info, exportDate, pdfName));
    }
    std::vector<wb::SummaryPair> summary() const {
        // summaryRows takes redactions already resolved against the selected messages, and only
        // the PDF's page count and missing attachment ids rather than the whole render output.
        const auto resolved = ExportRedaction::resolve(ExportRedaction::byMessage(redactions), selection.messages);
        return wb::summaryRows(selection, options, resolved, attachments, pdf.pageCount, pdf.missingAttachmentIDs,
                               info, exportDate, pdfName);
    }
};

// Returns the value of the first pair with this label, or nullopt when no such row exists, which
// the tests use to show that an optional row was left out.
std::optional<std::string> summaryValue(const std::vector<wb::SummaryPair>& rows, const std::string& label) {
    for (const auto& [l, v] : rows)
        if (l == label) return v;
    return std::nullopt;
}

// The labels in order, so one comparison checks both which rows appear and their sequence.
std::vector<std::string> labels(const std::vector<wb::SummaryPair>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.first);
    return out;
}

}  // namespace

TEST(ExhibitWorkbook, ColumnTables) {
    using C = XLSXColumn;
    // Each column is a title, a width and a flag; the flag is set only on the long text columns:
    // Value, Text, Attachments, Reply to, Earlier versions, Unsent at, Reactions and Note.
    EXPECT_EQ(wb::summaryColumns(), (std::vector<C>{{"Item", 28, false}, {"Value", 110, true}}));
    EXPECT_EQ(wb::messageColumns(),
              (std::vector<C>{{"Date", 12, false},        {"Time", 10, false},      {"Time zone", 24, false},
                              {"Sender", 24, false},      {"Handle", 22, false},    {"Direction", 10, false},
                              {"Service", 10, false},     {"Text", 70, true},       {"Attachments", 30, true},
                              {"Reply to", 40, true},     {"Edited at", 22, false}, {"Earlier versions", 50, true},
                              {"Unsent at", 30, true},    {"Reactions", 24, true},  {"Source", 22, false},
                              {"Excerpt", 10, false},     {"PDF page", 9, false},   {"Bates", 16, false},
                              {"Type", 14, false},        {"Note", 50, true}}));
    EXPECT_EQ(wb::callColumns(),
              (std::vector<C>{{"Date", 12, false}, {"Time", 10, false}, {"Time zone", 24, false},
                              {"Direction", 10, false}, {"Contact", 24, false}, {"Handle", 22, false},
                              {"Duration (h:mm:ss)", 18, false}, {"Service", 16, false}}));
    EXPECT_EQ(wb::attachmentColumns(),
              (std::vector<C>{{"Message date", 20, false}, {"Time zone", 24, false}, {"Sender", 24, false},
                              {"File name", 36, false}, {"Type", 18, false}, {"Size", 12, false},
                              {"SHA-256", 68, false}, {"Path in export", 50, false}}));

    // A default Export has no messages, yet the four sheets still come out in fixed order, with
    // Summary stored and Messages provided with zero rows.
    Export x;
    const auto sheets = x.sheets();
    ASSERT_EQ(sheets.size(), 4u);
    EXPECT_EQ(sheets[0].name, "Summary");
    EXPECT_EQ(sheets[1].name, "Messages");
    EXPECT_EQ(sheets[2].name, "Calls");
    EXPECT_EQ(sheets[3].name, "Attachments");
    EXPECT_FALSE(sheets[0].provided);
    EXPECT_TRUE(sheets[1].provided);
    EXPECT_TRUE(sheets[1].rows.empty());
    // An export of nothing at all still makes a workbook the writer accepts.
    const auto nothing = wb::sheets(x.selection, x.options, {}, {}, {}, {}, x.info, x.exportDate, std::nullopt);
    EXPECT_EQ(nothing[1].rowCount(), 0u);
    EXPECT_FALSE(XLSXWriter().data(nothing).empty());
    // The workbook's own names for services and source kinds; the export-file kind and the backup
    // kind read differently.
    EXPECT_EQ(wb::serviceName(Service::sms), "SMS");
    EXPECT_EQ(wb::sourceKindName(SourceKind::whatsAppExport), "WhatsApp export file");
    EXPECT_EQ(wb::sourceKindName(SourceKind::whatsAppBackup), "WhatsApp (iPhone backup)");
}

TEST(ExhibitWorkbook, EventsInterleaveByDateAndEventRowsHaveNineteenCells) {
    Export x;
    const auto t0 = utc(2024, 3, 1, 10, 0, 0);
    x.selection.messages = {msg("m1", t0, "one"), msg("m2", t0 + 60, "two")};
    // t0 + -1 places e0 one second before m1 and e1 at m1's exact instant, which tests how ties
    // are ordered.
    x.selection.conversation.events = {event("e0", t0 + -1, "before"), event("e1", t0, "same time"),
                                       event("e2", t0 + 30, "between", Participant{" ME ", std::nullopt, true}),
                                       event("e3", t0 + 600, "after")};
    // Page and Bates numbers are looked up by row id, so an event id gets them just as a message
    // id would.
    x.pdf.messagePages = {{"e1", 3}};
    x.pdf.messageBates = {{"e1", "ABC-0003"}};
    // The source's last field is its owner handle, which fills the Handle cell for owner
    // participants.
    x.info.sources = {SourceInfo{SourceKind::whatsAppBackup, "", "/b", {}, {}, {}, "+15559999"}};
    using R = wb::RowSource;
    // Rows are merged by date and, at the same instant, the message comes before the event;
    // rowList yields tagged indexes into the two inputs, just the events when there are no
    // messages and nothing when both are empty.
    EXPECT_EQ(wb::rowList(x.selection.messages, x.selection.conversation.events),
              (std::vector<R>{R::event(0), R::message(0), R::event(1), R::event(2), R::message(1), R::event(3)}));
    EXPECT_EQ(wb::rowList({}, x.selection.conversation.events),
              (std::vector<R>{R::event(0), R::event(1), R::event(2), R::event(3)}));
    EXPECT_TRUE(wb::rowList({}, {}).empty());

    const auto sheets = x.sheets();
    const auto& rows = sheets[1].rows;
    ASSERT_EQ(rows.size(), 6u);
    const auto& cols = sheets[1].columns;
    std::vector<std::string> types;
    // Message rows are read by title; event rows are one cell shorter than the column list, so
    // their Type is read straight from index 18.
    for (const auto& r : rows) types.push_back(r.size() == 20 ? column(cols, r, "Type") : r[18].string);
    EXPECT_EQ(types, (std::vector<std::string>{"Group event", "Message", "Group event", "Group event", "Message",
                                               "Group event"}));
    const auto& e1 = rows[2];
    // Event rows have nineteen cells and leave out Note: date and time cells, the zone with its
    // offset, blank sender and handle, Direction "Event", the event text under Text, the source
    // name, then page and Bates from the PDF maps, with the message-only columns as empty cells.
    ASSERT_EQ(e1.size(), 19u);
    EXPECT_EQ(e1[0], XLSXCell::date(t0));
    EXPECT_EQ(e1[1], XLSXCell::time(t0));
    EXPECT_EQ(texts(e1), (std::vector<std::string>{"<3>", "<4>", "UTC (UTC+00:00)", "", "", "Event", "<0>", "same time",
                                                   "<0>", "<0>", "<0>", "<0>", "<0>", "<0>", "WhatsApp export file",
                                                   "<0>", "<2>", "ABC-0003", "Group event"}));
    // The page is a number cell holding 3, while the Bates id stays text.
    EXPECT_EQ(e1[16], XLSXCell::number(3));
    // An owner actor: "Me", and the sources' owner handle for a handle spelled "me".
    EXPECT_EQ(rows[3][3].string, "Me");
    EXPECT_EQ(rows[3][4].string, "+15559999");

    // With no messages the rows are the events only; with neither, none at all.
    x.selection.messages.clear();
    EXPECT_EQ(x.sheets()[1].rows.size(), 4u);
    x.selection.conversation.events.clear();
    EXPECT_TRUE(x.sheets()[1].rows.empty());
}

namespace {

// The timestamp text ICU itself gives for "yyyy-MM-dd HH:mm:ss zzz" in en_US_POSIX.
std::string icuTimestamp(platform::Date d, const char* zone) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat f(icu::UnicodeString("yyyy-MM-dd HH:mm:ss zzz"), icu::Locale("en_US_POSIX"), status);
    f.adoptTimeZone(icu::TimeZone::createTimeZone(zone));
    icu::UnicodeString text;
    // The instant is floored to whole seconds before formatting, matching the export stamp, which
    // prints 59.999 seconds as 59.
    f.format(std::floor(d.unixSeconds()) * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

// Fifteen messages each exercise one cell rule, and the rows are then keyed by message id so every
// check names the message and the column it reads.
TEST(ExhibitWorkbook, MessageRowCells) {
    Export x;
    const auto t0 = utc(2024, 3, 1, 10, 0, 0);
    const auto T = [](platform::Date d) { return icuTimestamp(d, "UTC"); };
    const Participant me{"Me", std::nullopt, true};
    x.info.sources = {SourceInfo{SourceKind::iPhoneBackup, "", "/b", {}, {}, {}, "+15559999"}};
    // The redaction word list is applied to names, handles, earlier versions and reactions
    // wherever the word occurs, but not to message text, which changes only where a Redaction
    // entry exists.
    x.info.terms = RedactionTerms({"Zed"});

    // 121 characters: a reply quoting it keeps 120 of them and adds an ellipsis.
    auto a121 = msg("t1", t0, std::string(121, 'a'));
    auto empty = msg("t2", t0 + 1, "");
    // No text but one attachment, so a reply to it quotes "(attachment)" instead.
    empty.attachments = {Attachment("att-e", "IMG_1.jpg", "image/jpeg", 10, std::nullopt, false)};
    auto r1 = msg("r1", t0 + 2, "re 1");
    // r1 quotes t1 and so picks up t1's Bates id; r2 is from the owner and quotes t2; r3 quotes a
    // GUID outside the selection and has a blank sender name with isFromMe set, and still gets the
    // owner handle.
    r1.replyToGUID = "G-t1";
    auto r2 = msg("r2", t0 + 3, "re 2", me);
    r2.replyToGUID = "G-t2";
    auto r3 = msg("r3", t0 + 4, "re 3", Participant{"  ", std::nullopt, false});
    r3.isFromMe = true;
    r3.replyToGUID = "G-elsewhere";
    // The four explanations of an unsent message.
    auto u1 = msg("u1", t0 + 5, "still here");
    // The two messages on Service::whatsApp, u1 and u4, are the ones whose Unsent cell begins with
    // "Deleted:" in the checks below.
    u1.service = Service::whatsApp;
    u1.isUnsent = true;
    auto u2 = msg("u2", t0 + 6, "");
    u2.isUnsent = true;
    u2.dateUnsent = t0 + 100;
    // recoveredText takes the place of the empty Text cell, and its sources are named as where the
    // text is still stored.
    u2.recoveredText = "recovered";
    u2.recoveredTextSources = {SourceKind::iPhoneBackup};
    auto u3 = msg("u3", t0 + 7, "");
    u3.isUnsent = true;
    // One version has a time and one has none; the redaction word inside the first is replaced
    // although u3 has no Redaction entry.
    u3.previousVersions = {{t0 + 2, "first Zed"}, {std::nullopt, "second"}};
    auto u4 = msg("u4", t0 + 8, "");
    u4.isUnsent = true;
    u4.service = Service::whatsApp;
    // Edited without versions; versions without an edit.
    auto e1 = msg("e1", t0 + 9, "edited");
    e1.isEdited = true;
    auto e2 = msg("e2", t0 + 10, "quiet");
    // e2 has versions but no edit mark, and its Earlier versions cell stays empty; u3 shows its
    // versions because it is unsent.
    e2.previousVersions = {{t0, "older"}};
    // A range redaction: its hidden word leaves the reactions and earlier versions too.
    auto h = msg("h", t0 + 11, "call Bob at noon, Zed");
    h.isEdited = true;
    h.dateEdited = t0 + 50;
    h.previousVersions = {{t0 + 11, "Bob said hi"}};
    h.reactions = {"Loved by Bob", "Liked by Zed"};
    h.attachments = {Attachment("att-h", "Bob.jpg", "image/jpeg", 10, std::nullopt, false)};
    // A whole-text redaction with hidden attachments.
    auto w = msg("w", t0 + 12, "all of it");
    w.isEdited = true;
    w.previousVersions = {{t0, "before"}};
    w.attachments = {Attachment("att-w", "secret.pdf", "application/pdf", 10, std::nullopt, false)};
    // No Redaction entry: the text as it is, though it holds a word; the sender's name does not.
    auto n = msg("n", t0 + 13, "Zed wrote this", Participant{"zed@example.com", "Zed Zulu", false});
    n.bodyUndecodable = true;  // has text: no marker
    n.writtenTime = "10:00";
    n.writtenZone = "Europe/Paris";
    n.readerNote = "Courtleaf note: moved.";
    auto undecodable = msg("x", t0 + 14, "");
    undecodable.bodyUndecodable = true;

    x.selection.messages = {a121, empty, r1, r2, r3, u1, u2, u3, u4, e1, e2, h, w, n, undecodable};
    // h hides the range {5, 8}, characters 5 to 7, the three-letter name after "call "; w has no
    // ranges and its last flag set, and its text, versions and attachments all read [Redacted].
    x.redactions = {Redaction(h.id, {{5, 8}}, true, false), Redaction(w.id, {}, true, true)};
    // Source kinds are looked up by message id; r1 lists two, joined with a comma in its Source
    // cell, while a message without an entry shows its own source.
    x.kinds = {{"r1", {SourceKind::iPhoneBackup, SourceKind::macMessages}}};
    x.pdf.messageBates = {{"t1", "B-1"}};
    x.pdf.messagePages = {{"t1", 2}};
    // r1 is the picked message of the excerpt, so its Excerpt cell reads Picked and the other rows
    // read Context.
    x.info.scope.excerpt = ExportScope::ExcerptInfo({"r1"}, 2, 15, 20);

    const auto sheets = x.sheets();
    const auto& cols = sheets[1].columns;
    // Each message gives exactly one row, in selection order, with all twenty cells.
    ASSERT_EQ(sheets[1].rows.size(), x.selection.messages.size());
    std::map<std::string, std::vector<XLSXCell>> byID;
    for (std::size_t i = 0; i < x.selection.messages.size(); ++i) {
        ASSERT_EQ(sheets[1].rows[i].size(), 20u);
        byID[x.selection.messages[i].id] = sheets[1].rows[i];
    }
    const auto cell = [&](const std::string& id, const std::string& title) { return column(cols, byID[id], title); };

    // Reply cells.
    EXPECT_EQ(cell("r1", "Reply to"), "Ann, " + T(t0) + " (B-1): " + std::string(120, 'a') + "\u2026");
    EXPECT_EQ(cell("r2", "Reply to"), "Ann, " + T(t0 + 1) + ": (attachment)");
    // A reply to a GUID outside the selection gets a fixed sentence, and a message that is not a
    // reply leaves the cell empty.
    EXPECT_EQ(cell("r3", "Reply to"), "A message not included in this export");
    EXPECT_EQ(cell("t1", "Reply to"), "");

    // Sender, handle and direction: the owner's handle stands in for "Me" and blanks.
    EXPECT_EQ(cell("r2", "Sender"), "Me");
    EXPECT_EQ(cell("r2", "Handle"), "+15559999");
    EXPECT_EQ(cell("r3", "Handle"), "+15559999");
    EXPECT_EQ(cell("r2", "Direction"), "Sent");
    EXPECT_EQ(cell("r1", "Direction"), "Received");
    EXPECT_EQ(cell("u1", "Service"), "WhatsApp");

    // Unsent.
    EXPECT_EQ(cell("u1", "Unsent at"), "Deleted: Yes (time not recorded); text above is still stored in the source");
    EXPECT_EQ(cell("u2", "Unsent at"),
              T(t0 + 100) + "; text above is still stored in " + DocumentTexts::sourcesPhrase({SourceKind::iPhoneBackup}));
    EXPECT_EQ(cell("u3", "Unsent at"),
              "Yes (time not recorded); earlier versions recorded before it was unsent are in the Earlier versions column");
    EXPECT_EQ(cell("u4", "Unsent at"), "Deleted: Yes (time not recorded); original text not available");
    // Each version is its time, or "time not recorded", then a colon and its text, one version per
    // line.
    EXPECT_EQ(cell("u3", "Earlier versions"), T(t0 + 2) + ": first [Redacted]\ntime not recorded: second");
    EXPECT_EQ(cell("u3", "Edited at"), "");
    EXPECT_EQ(cell("u2", "Text"), "recovered");

    // Edited.
    EXPECT_EQ(cell("e1", "Edited at"), "Yes (time not recorded)");
    EXPECT_EQ(cell("e1", "Earlier versions"), "");
    EXPECT_EQ(cell("e2", "Earlier versions"), "");
    EXPECT_EQ(cell("h", "Edited at"), T(t0 + 50));

    // Redactions: by range (and its hidden word elsewhere), whole text, none.
    EXPECT_EQ(cell("h", "Text"), "call [Redacted] at noon, Zed");
    EXPECT_EQ(cell("h", "Earlier versions"), T(t0 + 11) + ": [Redacted] said hi");
    EXPECT_EQ(cell("h", "Reactions"), "Loved by [Redacted]; Liked by [Redacted]");
    EXPECT_EQ(cell("h", "Attachments").find("Bob"), std::string::npos);
    EXPECT_EQ(cell("w", "Text"), "[Redacted]");
    EXPECT_EQ(cell("w", "Earlier versions"), "[Redacted]");
    EXPECT_EQ(cell("w", "Attachments"), "[Redacted]");
    // n holds the listed word but has no Redaction, so its text is untouched; its name and its
    // lower-case handle are still scrubbed, so the word list matches regardless of case.
    EXPECT_EQ(cell("n", "Text"), "Zed wrote this");
    EXPECT_EQ(cell("n", "Sender"), "[Redacted] Zulu");
    EXPECT_EQ(cell("n", "Handle"), "[Redacted]@example.com");
    EXPECT_EQ(cell("r1", "Attachments"), "");
    EXPECT_EQ(cell("t2", "Attachments"), "IMG_1.jpg");
    // With no text, the undecodable flag puts a fixed marker in Text.
    EXPECT_EQ(cell("x", "Text"), "[Message text could not be decoded from the source database]");

    // Source, excerpt, page, Bates, type, note.
    EXPECT_EQ(cell("r1", "Source"), "iPhone backup, Mac Messages");
    EXPECT_EQ(cell("r2", "Source"), "iPhone backup");
    EXPECT_EQ(cell("r1", "Excerpt"), "Picked");
    EXPECT_EQ(cell("r2", "Excerpt"), "Context");
    // Page and Bates come only from the PDF maps: t1 has both, as a number and a text cell, while
    // r1 has neither and gets empty cells rather than zero or blank text.
    EXPECT_EQ(byID["t1"][16], XLSXCell::number(2));
    EXPECT_EQ(byID["t1"][17], XLSXCell::text("B-1"));
    EXPECT_EQ(byID["r1"][16].kind, Kind::empty);
    EXPECT_EQ(byID["r1"][17].kind, Kind::empty);
    EXPECT_EQ(cell("n", "Type"), "Message");
    // The Note joins the written time and zone into one sentence and appends readerNote after it.
    EXPECT_EQ(cell("n", "Note"), "Written in the chat file as 10:00, read as Europe/Paris. Courtleaf note: moved.");
    // Date and time cells still hold the message's instant; the written time and zone appear only
    // in Note.
    EXPECT_EQ(byID["n"][0], XLSXCell::date(t0 + 13));
    EXPECT_EQ(byID["n"][1], XLSXCell::time(t0 + 13));

    // Not an excerpt: no Excerpt text. No owner handle: an empty Handle cell.
    x.info.scope.excerpt.reset();
    x.info.sources.clear();
    x.selection.messages = {r2, r3};
    const auto plain = x.sheets()[1].rows;
    EXPECT_EQ(column(cols, plain[0], "Excerpt"), "");
    EXPECT_EQ(column(cols, plain[0], "Handle"), "");
    EXPECT_EQ(column(cols, plain[1], "Handle"), "");

    // The provider answers any row, any number of times, alike.
    const auto again = wb::sheets(x.selection, x.options, x.redactions, x.kinds, x.attachments, x.pdf, x.info,
                                  x.exportDate, x.pdfName);
    EXPECT_EQ(again[1].row(1), again[1].row(1));
    EXPECT_EQ(again[1].row(1), plain[1]);
}

TEST(ExhibitWorkbook, ZoneCellsCallsAndAttachments) {
    Export x;
    const auto summer = bundletest::wallClock("Europe/Berlin", 2024, 7, 1, 9, 0, 0);
    const auto winter = bundletest::wallClock("America/St_Johns", 2024, 1, 15, 9, 0, 0);
    // zoneOffsetText gives the zone name and its offset at the given instant: Berlin in July is
    // +02:00, St. John's in January -03:30, and UTC +00:00.
    EXPECT_EQ(wb::zoneOffsetText(ZoneRef::named("Europe/Berlin"), summer), "Europe/Berlin (UTC+02:00)");
    EXPECT_EQ(wb::zoneOffsetText(ZoneRef::named("America/St_Johns"), winter), "America/St_Johns (UTC-03:30)");
    EXPECT_EQ(wb::zoneOffsetText(ZoneRef::named("UTC"), winter), "UTC (UTC+00:00)");

    // The export zone now has a half-hour offset, so every zone cell below reads UTC-03:30 at
    // these January instants.
    x.options.timeZone = ZoneRef::named("America/St_Johns");
    x.info.terms = RedactionTerms({"Zed"});
    // Fields are id, date, duration in seconds, direction, contact and service; c1 comes a minute
    // after the other two and lasts 3723 seconds, one hour, two minutes and three seconds.
    Call c1{"c1", winter + 60, 3723, CallDirection::missed, {"+1555", "Zed Zulu", false}, "FaceTime Audio"};
    Call c2{"c2", winter, 5, CallDirection::incoming, {"+1666", std::nullopt, false}, "Phone"};
    Call c3{"c3", winter, 6, CallDirection::outgoing, {"zed@x", std::nullopt, false}, "WhatsApp"};
    x.selection.calls = {c1, c2, c3};
    // The copied record already carries scrubbed export names and a 64-character hash; the missing
    // one has no type, size, path or hash.
    ExportedAttachment copied{"m1", "a1", winter, {"+1555", "Zed Zulu", false}, "Zed.jpg", "2024-01-15 [Redacted].jpg",
                              "image/jpeg", 123, "Attachments/2024-01-15 093000 [Redacted].jpg", std::string(64, 'b')};
    ExportedAttachment missing{"m2", "a2", winter, {"Me", std::nullopt, true}, "x.mov", "x.mov", std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt};
    x.attachments = {copied, missing};
    const auto sheets = x.sheets();

    // Calls are sorted by date, so c1 ends up last; the Contact cell is the name, blank when there
    // is none, and the handle has the listed word scrubbed.
    const auto& calls = sheets[2].rows;
    ASSERT_EQ(calls.size(), 3u);
    // A stable sort by date: the two calls at the same instant keep their order.
    EXPECT_EQ(texts(calls[0]), (std::vector<std::string>{"<3>", "<4>", "America/St_Johns (UTC-03:30)", "Incoming", "",
                                                         "+1666", "<6>", "Phone"}));
    EXPECT_EQ(calls[1][3].string, "Outgoing");
    EXPECT_EQ(calls[1][5].string, "[Redacted]@x");
    EXPECT_EQ(calls[2][3].string, "Missed");
    EXPECT_EQ(calls[2][4].string, "[Redacted] Zulu");
    EXPECT_EQ(calls[2][6], XLSXCell::duration(3723));
    EXPECT_EQ(calls[0][0], XLSXCell::date(winter));

    const auto& atts = sheets[3].rows;
    ASSERT_EQ(atts.size(), 2u);
    // An attachment's date is one date-time cell, unlike the separate date and time cells of
    // messages and calls.
    EXPECT_EQ(atts[0][0], XLSXCell::dateTime(winter));
    EXPECT_EQ(texts(atts[0]), (std::vector<std::string>{"<5>", "America/St_Johns (UTC-03:30)", "[Redacted] Zulu",
                                                        "2024-01-15 [Redacted].jpg", "image/jpeg", "<2>",
                                                        std::string(64, 'b'),
                                                        "Attachments/2024-01-15 093000 [Redacted].jpg"}));
    EXPECT_EQ(atts[0][5], XLSXCell::number(123));
    // A missing file leaves type and hash blank, size an empty cell, and Path in export a note
    // that the source lacks the file; the owner sender reads Me.
    EXPECT_EQ(texts(atts[1]), (std::vector<std::string>{"<5>", "America/St_Johns (UTC-03:30)", "Me", "x.mov", "",
                                                        "<0>", "", "Missing (file not available in the source)"}));

    // With no redaction words nothing is scrubbed.
    x.info.terms = RedactionTerms();
    EXPECT_EQ(x.sheets()[2].rows[2][4].string, "Zed Zulu");
}

// Summary rows are label and value pairs in a fixed order; optional rows such as Exhibit label,
// Case, Merging, PDF and the Source lines appear only when their data is present.
TEST(ExhibitWorkbook, SummaryRows) {
    // An export without messages, calls or sources.
    Export x;
    x.options.timeZone = ZoneRef::named("Europe/Berlin");
    x.selection.conversation.title = "Chat";
    x.pdfName.reset();
    // With pdfName reset the PDF row is absent from the labels.
    auto rows = x.summary();
    EXPECT_EQ(labels(rows), (std::vector<std::string>{"Selection", "Conversation", "Participants", "Date range selected",
                                                      "Messages", "Calls", "Attachments", "Redactions", "Time zone",
                                                      "Exported", "Software", "Checksums"}));
    EXPECT_EQ(summaryValue(rows, "Messages"), "0");
    EXPECT_EQ(summaryValue(rows, "Participants"), "");
    EXPECT_EQ(summaryValue(rows, "Date range selected"), "None (whole conversation)");
    // With no messages the value shows UTC+02:00, Berlin's offset at the July export instant.
    EXPECT_EQ(summaryValue(rows, "Time zone"),
              "Europe/Berlin (UTC+02:00). Date and time cells are in this zone; the Time zone column gives each row's offset.");
    // Exported is the export instant as a timestamp in the export zone.
    EXPECT_EQ(summaryValue(rows, "Exported"), icuTimestamp(x.exportDate, "Europe/Berlin"));
    EXPECT_EQ(summaryValue(rows, "Redactions"), "None");
    EXPECT_EQ(summaryValue(rows, "Checksums"), "SHA256SUMS.txt in the export folder lists the SHA-256 of every exported file.");
    EXPECT_EQ(summaryValue(rows, "Software"), x.info.version.softwareLine());
    // An empty label and case name give no rows; a source owner gives the owner line.
    x.options.exhibitLabel = "";
    x.options.caseName = "";
    x.info.sources = {SourceInfo{SourceKind::whatsAppExport, "", "/exports/Chat.txt", {}, {}, {}, "+4915111"}};
    // No message is redacted, yet the Redactions value still reports the number of listed words.
    x.info.terms = RedactionTerms({"Zed", "Ann"});
    x.info.scope.redactionTermCount = 2;
    x.pdfName = "B.pdf";
    rows = x.summary();
    EXPECT_FALSE(summaryValue(rows, "Exhibit label"));
    EXPECT_FALSE(summaryValue(rows, "Case"));
    EXPECT_FALSE(summaryValue(rows, "Merging"));
    // participantHandles takes the owner handle from the sources, so Participants has the owner
    // line even without messages.
    const auto owners = participantHandles(x.info.sources, x.selection.messages);
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(summaryValue(rows, "Participants"), "Me (owner of the sources): " + owners[0]);
    EXPECT_EQ(summaryValue(rows, "Redactions"), "None; 2 redacted word(s) removed everywhere");
    EXPECT_EQ(summaryValue(rows, "PDF"), "B.pdf");

    // A full export.
    Export f;
    const char* zone = "Europe/Berlin";
    f.options.timeZone = ZoneRef::named(zone);
    f.options.exhibitLabel = "Exhibit 7";
    f.options.caseName = "Doe v. Roe";
    f.info.terms = RedactionTerms({"Zed"});
    const auto winter = bundletest::wallClock(zone, 2024, 1, 10, 8, 0, 0);
    const auto summer = bundletest::wallClock(zone, 2024, 7, 10, 8, 0, 0);
    f.selection.conversation.title = "Zed and friends";
    // One named participant, one with only a handle and one owner; Participants puts the owner
    // first as "Me", then "name (handle)" or the bare handle.
    f.selection.conversation.participants = {{"+1555", "Zed Zulu", false}, {"ann@x", std::nullopt, false},
                                             {"me@x", "Myself", true}};
    auto m1 = msg("m1", winter, "hi");
    m1.attachments = {Attachment("a1", "1.jpg", std::nullopt, 1, std::nullopt, false),
                      Attachment("a2", "2.jpg", std::nullopt, 1, std::nullopt, false)};
    auto m2 = msg("m2", summer, "yo");
    m2.isFromMe = true;
    m2.sender = {"me@x", std::nullopt, true};
    m2.attachments = {Attachment("a3", "3.jpg", std::nullopt, 1, std::nullopt, false)};
    auto m3 = msg("m3", summer + 10, "hidden");
    m3.attachments = {Attachment("a4", "4.jpg", std::nullopt, 1, std::nullopt, false)};
    f.selection.messages = {m1, m2, m3};
    // m3 is redacted with no ranges, so its attachment counts as redacted in the Attachments
    // value.
    f.redactions = {Redaction(m3.id, {}, false, true)};
    f.selection.calls = {Call{"c", winter, 1, CallDirection::missed, {"+1555", std::nullopt, false}, "Phone"}};
    f.selection.conversation.events = {event("e1", winter + -10, "made"), event("e2", winter + -5, "renamed")};
    // a2 has no path or hash, and a4, on the redacted message, has no record at all.
    f.attachments = {
        ExportedAttachment{"m1", "a1", winter, {}, "1.jpg", "1.jpg", {}, 1, "Attachments/1.jpg", std::string(64, 'a')},
        ExportedAttachment{"m1", "a2", winter, {}, "2.jpg", "2.jpg", {}, 1, std::nullopt, std::nullopt},
        ExportedAttachment{"m2", "a3", summer, {}, "3.jpg", "3.jpg", {}, 1, "Attachments/3.jpg", std::string(64, 'c')}};
    f.pdf.pageCount = 12;
    f.pdf.missingAttachmentIDs = {"a3"};
    // A repeated note is listed once, in first-seen order.
    f.info.scope.sourceNotes = {"Note one", "Note one", "Note two"};
    // The requested range reaches an hour either side of the messages and is reported apart from
    // the span the messages actually cover.
    f.info.scope.requestedRange = std::make_pair(winter + -3600, summer + 3600);
    f.info.scope.excerpt = ExportScope::ExcerptInfo({"m1"}, 3, 25, 20);
    f.info.scope.historyEventCount = 2;
    f.info.scope.historyEventsNotShown = 4;
    f.info.scope.callsLimitedToExcerpt = true;
    f.info.scope.mergedDuplicates = 5;
    f.info.scope.textAppendix = true;
    f.info.scope.redactionsWidened = 1;
    f.info.scope.redactionTermCount = 2;
    // The first source has a device name, system version, date and owner handle; the second has
    // only a date, so its line is shorter.
    f.info.sources = {
        SourceInfo{SourceKind::iPhoneBackup, "", "/backups/0000-AAAA", "Zed's iPhone", "17.2", winter, "me@x"},
        SourceInfo{SourceKind::whatsAppExport, "", "/exports/Chat.txt", std::nullopt, std::nullopt, summer, std::nullopt}};
    // The first fingerprint, marked true and carrying a second hash, expands into two display rows
    // labelled by its matching source; the second, marked false, gives one row showing its own
    // path with the listed word scrubbed.
    f.info.fingerprints = {SourceFingerprint{"/backups/0000-AAAA", "sms.db", std::string(64, 'd'), true,
                                             std::string(64, 'e'), "3d0d7e5fb2ce288813306e4d4636395e047a3d28"},
                           SourceFingerprint{"/elsewhere/Zed", "x.db", std::string(64, 'f'), false, {}, {}}};
    rows = f.summary();
    EXPECT_EQ(labels(rows),
              (std::vector<std::string>{"Selection", "Source notes", "Exhibit label", "Case", "Conversation",
                                        "Participants", "Messages dated", "Date range selected", "Excerpt", "Messages",
                                        "Group events", "Calls", "Attachments", "Redactions", "Merging", "Time zone",
                                        "Exported", "Software", "Source 1", "Source 2", "Source database SHA-256",
                                        "Source database SHA-256", "Source database SHA-256", "Text copy", "PDF",
                                        "Checksums"}));
    const auto T = [&](platform::Date d) { return icuTimestamp(d, zone); };
    const auto v = [&](const std::string& label) { return summaryValue(rows, label).value_or("<none>"); };
    // The Selection value comes from the scope itself, given the three exported messages.
    EXPECT_EQ(v("Selection"), f.info.scope.selectionText(3));
    EXPECT_EQ(v("Source notes"), "Note one\nNote two");
    EXPECT_EQ(v("Exhibit label"), "Exhibit 7");
    EXPECT_EQ(v("Case"), "Doe v. Roe");
    EXPECT_EQ(v("Conversation"), "[Redacted] and friends");
    EXPECT_EQ(v("Participants"), "Me (owner of the sources): me@x\n[Redacted] Zulu (+1555)\nann@x");
    // Messages dated spans the earliest and latest message instants, each formatted like the
    // Exported stamp in the export zone.
    EXPECT_EQ(v("Messages dated"), T(winter) + " to " + T(summer + 10));
    EXPECT_EQ(v("Date range selected"), T(winter + -3600) + " to " + T(summer + 3600));
    EXPECT_EQ(v("Excerpt"),
              "25 of 20 messages shown: 1 picked (\"Picked\" in the Excerpt column) with up to 3 message(s) of context "
              "(\"Context\"); 0 message(s) omitted. The PDF marks each gap.");
    EXPECT_EQ(v("Messages"), "3");
    EXPECT_EQ(v("Group events"),
              "2 (rows with Direction \"Event\" on the Messages sheet); the first 2 are the group history before this "
              "excerpt, dated before the first exported message (4 earlier group event(s) not shown)");
    EXPECT_EQ(v("Calls"), "1 (only calls between the first and last exported message)");
    // 4 attachments: 1 not copied, 1 the PDF could not show, 1 redacted.
    EXPECT_EQ(v("Attachments"), DocumentTexts::attachmentSummary(4, 2, 1));
    EXPECT_EQ(v("Redactions"),
              "1 message(s) with redacted text or attachments; 2 redacted word(s) removed everywhere; 1 message(s) "
              "redacted in full because the text changed after the redaction was made")
        << "the term count comes from the scope";
    EXPECT_EQ(v("Merging"), "5 message(s) found in more than one source are shown once, matched by the Messages GUID, "
                            "or by sender, text and time when a copy has no GUID");
    // Both offsets are listed because the messages fall in Berlin's winter and summer.
    EXPECT_EQ(v("Time zone"), DocumentTexts::zoneText({3600, 7200}, f.options.timeZone) +
                                  ". Date and time cells are in this zone; the Time zone column gives each row's offset.");
    const std::set<std::string> decrypted{"/backups/0000-AAAA"};
    // Each source line joins the description, the device name with the listed word scrubbed, the
    // system version, the backup date and the path.
    EXPECT_EQ(v("Source 1"), sourceDescription(f.info.sources[0], true) + ", [Redacted]'s iPhone, " +
                                 *systemVersionText(f.info.sources[0]) + ", backup " + T(winter) + ", /backups/0000-AAAA");
    EXPECT_EQ(v("Source 2"), sourceDescription(f.info.sources[1], false) + ", file dated " + T(summer) +
                                 ", /exports/Chat.txt");
    std::vector<std::string> prints;
    for (const auto& [l, value] : rows)
        if (l == "Source database SHA-256") prints.push_back(value);
    const auto display = SourceFingerprint::displayRows(f.info.fingerprints);
    ASSERT_EQ(display.size(), 3u);
    EXPECT_EQ(prints, (std::vector<std::string>{display[0].file + ", Source 1: " + std::string(64, 'e'),
                                                display[1].file + ", Source 1: " + std::string(64, 'd'),
                                                "x.db, /elsewhere/[Redacted]: " + std::string(64, 'f')}));
    EXPECT_EQ(v("Text copy"), "Messages as text.txt: the message text in reading order, for search and copy.");
    EXPECT_EQ(v("PDF"), "Exhibit.pdf (12 pages)");

    // The Summary sheet is these pairs as two text cells each.
    const auto sheet = f.sheets()[0];
    // The Summary sheet holds one row per pair, in the same order.
    ASSERT_EQ(sheet.rows.size(), rows.size());
    EXPECT_EQ(sheet.rows[4], (std::vector<XLSXCell>{XLSXCell::text("Conversation"), XLSXCell::text("[Redacted] and friends")}));
}
