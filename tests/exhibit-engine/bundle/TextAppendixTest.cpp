/*
 * Tests the plain-text appendix writer: its text-cleaning helpers, the header it writes before any
 * message, the block it writes for each message, and how group events interleave with messages. A
 * Fixture holds the selection, options, redaction, page and Bates maps and document info that
 * TextAppendix::write takes. It always writes with the Berlin zone and an export time one hour
 * after t0. Most checks compare only what follows the fixed explanation paragraph, which entries()
 * cuts off, so the header wording and the entry layout are tested separately.
 */
#include <gtest/gtest.h>

#include <functional>

#include "BundleTestTools.h"
#include "exhibit-engine/bundle/TextAppendix.h"

using namespace courtleaf;

namespace {

// t0 is 18:05:11 in Berlin on a date after the spring clock change, so every expected stamp in
// this file reads GMT+2.
const platform::Date t0 = bundletest::wallClock("Europe/Berlin", 2023, 4, 2, 18, 5, 11);

// Must match the writer's fixed explanation byte for byte, because entries() finds it with find;
// any difference makes every entry comparison fail.
const std::string explanation =
    "The PDF is the exhibit. This file repeats the message text in reading order so it can be searched and copied "
    "(some PDF viewers cannot search Arabic and some other scripts in the PDF). Redactions are applied as in the PDF.\n"
    "Each entry starts with a line in square brackets written by Courtleaf; the lines of a message below it are "
    "indented by 2 spaces. Control characters are removed and line breaks are written as LF.\n";

// Builds an iMessage at t0 plus offset seconds. fromMe picks the owner participant, which has a
// handle and no display name, or the other participant, which has a name. That choice decides
// between the "Me (handle)" and "Name (handle)" header forms expected below.
Message msg(std::string id, double offset, std::string text, bool fromMe = false) {
    Message m;
    m.id = std::move(id);
    m.date = t0 + offset;
    m.text = std::move(text);
    m.isFromMe = fromMe;
    m.service = Service::iMessage;
    m.sender = fromMe ? Participant{"+49 170 1234567", std::nullopt, true} : Participant{"ann@example.com", "Ann", false};
    return m;
}

struct Fixture {
    ExportSelection selection;
    ExhibitOptions options;
    std::map<std::string, Redaction> redactions;
    std::map<std::string, int> pages;
    std::map<std::string, std::string> bates;
    ExportDocumentInfo info;

    // Every expected timestamp is written for this zone, so it is set before any test adds its own
    // options.
    Fixture() { options.timeZone = ZoneRef::named("Europe/Berlin"); }

    std::string text() const {
        // An export time of t0 + 3600 is what gives the header its "Exported 2023-04-02 19:05:11
        // GMT+2".
        return TextAppendix::write(selection, options, redactions, pages, bates, info, t0 + 3600);
    }
    // What follows the fixed header lines.
    std::string entries() const {
        const std::string all = text();
        const auto at = all.find(explanation);
        EXPECT_NE(at, std::string::npos);
        // Returns everything after the explanation, so the result starts with the first entry's
        // leading blank line.
        return all.substr(at + explanation.size());
    }
};

}  // namespace

TEST(TextAppendix, CleaningAndLineForms) {
    // Pairs of raw input and cleaned output. CR LF, a lone CR, NEL and the Unicode line and
    // paragraph separators each become LF, and "\n\r" counts as two breaks. Tabs stay, while ESC,
    // U+0001, DEL and the C1 characters shown are dropped, so an escape sequence loses only its
    // ESC byte. In "a\r\r\nb" the lone CR and then the CR LF pair give two LFs.
    const std::pair<const char*, const char*> clean[] = {
        {"a\r\nb\rc", "a\nb\nc"}, {"a\n\rb", "a\n\nb"}, {"x\u0085y\u2028z\u2029", "x\ny\nz\n"},
        {"t\tab\x1b[0m\x01\u0080\u009f\x7f!", "t\tab[0m!"}, {"", ""}, {"a\r\r\nb", "a\n\nb"},
    };
    for (const auto& [input, expected] : clean) EXPECT_EQ(TextAppendix::clean(input), expected);
    // oneLine turns the tab and the CR LF pair into one space each but keeps the double space, so
    // only breaks and tabs are folded.
    EXPECT_EQ(TextAppendix::oneLine("a\tb\r\nc  d"), "a b c  d");
    EXPECT_EQ(TextAppendix::indented("a\r\nb\rc"), "  a\n  b\n  c\n");
    // A trailing LF ends the last line and starts an empty one, which still gets its two-space
    // indent; the empty string likewise yields one indented empty line.
    EXPECT_EQ(TextAppendix::indented("a\n"), "  a\n  \n");
    EXPECT_EQ(TextAppendix::indented(""), "  \n");
    // gapLine uses the singular noun for 1 and the plural otherwise, always with a blank line
    // before it.
    EXPECT_EQ(TextAppendix::gapLine(1), "\n[... 1 message omitted from this excerpt ...]\n");
    EXPECT_EQ(TextAppendix::gapLine(5), "\n[... 5 messages omitted from this excerpt ...]\n");
}

TEST(TextAppendix, HeaderWithoutMessages) {
    Fixture f;
    // With no messages and no title, label, notes or terms, the output is only the fixed header,
    // so it is compared in full.
    f.info.version = CourtleafVersion{"2.3", "41"};
    EXPECT_EQ(f.text(),
              "Messages as text: \n"
              "Complete conversation as stored in the sources (0 messages)\n"
              "Exported 2023-04-02 19:05:11 GMT+2 with Courtleaf 2.3 (build 41), CourtleafCore 1.1.2. "
              "Times are in Europe/Berlin.\n" + explanation);

    // The tab in the label is expected to print as a space, in the one-line form.
    f.options.exhibitLabel = "Exhibit\t7";
    f.selection.conversation.title = "Trip with Bob";
    // The lower-case term must hide the capitalised word in the title, the owner's handle and both
    // new event titles; the last check searches the entries for any trace of it.
    f.info.terms = RedactionTerms({"bob"});
    // The second note's LF is expected to come out as a space, and the first note in reworded form
    // under "Source notes:".
    f.info.scope.sourceNotes = {"Calls not available: the call history could not be read, so no calls are included",
                                "bad\nnote"};
    // Both events are dated before the first message (here there is none), so they go into the
    // group-history section rather than between entries.
    f.info.scope.historyEventCount = 2;
    SourceInfo source;
    source.ownerHandle = "bob@example.com";
    f.info.sources = {source};
    ConversationEvent e1;
    e1.id = "e1";
    // t0 - 60 prints as 18:04:11, the stamp expected for the first group event.
    e1.date = t0 + -60.0;
    e1.kind = ConversationEvent::Kind::renamed;
    e1.newTitle = "Bob's group";
    ConversationEvent e2 = e1;
    e2.id = "e2";
    e2.newTitle = "Trips";
    f.selection.conversation.events = {e1, e2};
    // Only e2 has a page and a Bates label, so exactly one event line ends with ", PDF page 4,
    // ABC-0004".
    f.pages = {{"e2", 4}};
    f.bates = {{"e2", "ABC-0004"}};
    const std::string text = f.text();
    const std::string head =
        "Messages as text: Exhibit 7: Trip with [Redacted]\n"
        "All messages that could be read from the sources (0 messages); see Source notes\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_NE(text.find("Me (owner of the sources): [Redacted]@example.com\n"), std::string::npos);
    EXPECT_NE(text.find("Source notes:\n- Calls not available from this source: its call history could not be read\n- bad note\n"),
              std::string::npos);
    const std::string tail = f.entries();
    EXPECT_EQ(tail.substr(0, 1 + std::string(ExportScope::groupHistoryTitle).size()),
              "\n" + std::string(ExportScope::groupHistoryTitle));
    EXPECT_NE(tail.find("(2 group events dated before the first exported message):\n\n[2023-04-02 18:04:11 GMT+2] Group event: "),
              std::string::npos);
    EXPECT_NE(tail.find(", PDF page 4, ABC-0004\n"), std::string::npos);
    EXPECT_EQ(tail.find("Bob"), std::string::npos) << tail;
}

TEST(TextAppendix, MessageBlocks) {
    // Each case edits a fresh Fixture and compares the whole entry text, printing the case name on
    // failure.
    struct Case {
        const char* name;
        std::function<void(Fixture&)> setup;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"plain with CR LF, tabs and C1 controls",
         [](Fixture& f) { f.selection.messages = {msg("1", 0, "a\r\nb\tc\u0085d\x01\u009b!")}; },
         "\n[2023-04-02 18:05:11 GMT+2] Ann (ann@example.com), iMessage\n  a\n  b\tc\n  d!\n"},
        {"own message with pages, Bates and no excerpt",
         [](Fixture& f) {
             // The 0.7 s offset is dropped from the printed time, which stays 18:05:11. The text's
             // trailing LF shows as an extra indented empty line.
             f.selection.messages = {msg("1", 0.7, "hi\n", true)};
             f.pages = {{"1", 3}};
             f.bates = {{"1", "X-3"}};
         },
         "\n[2023-04-02 18:05:11 GMT+2] Me (+49 170 1234567), iMessage, PDF page 3, X-3\n  hi\n  \n"},
        {"excerpt pick and gaps of 1 and at the end",
         [](Fixture& f) {
             f.selection.messages = {msg("1", 0, "x"), msg("2", 5, "y")};
             // Message "2" is the selected one and is marked "Selected". omittedBefore keys a gap
             // count by the id of the message it precedes, and the "#end" key puts a gap after the
             // last entry.
             f.info.scope.excerpt = ExportScope::ExcerptInfo({"2"}, 0, 2, 5);
             f.info.omittedBefore = {{"2", 1}, {"#end", 2}};
         },
         "\n[2023-04-02 18:05:11 GMT+2] Ann (ann@example.com), iMessage\n  x\n"
         "\n[... 1 message omitted from this excerpt ...]\n"
         "\n[2023-04-02 18:05:16 GMT+2] Ann (ann@example.com), iMessage, Selected\n  y\n"
         "\n[... 2 messages omitted from this excerpt ...]\n"},
        {"edited without date, earlier version without date",
         [](Fixture& f) {
             Message m = msg("1", 0, "See you at the station.", true);
             // The expected header shows no handle in parentheses for this sender. With no edit
             // date, both the edit note and the first earlier version read "(time not recorded)",
             // while the dated version prints t0.
             m.sender.handle = "me";
             m.isEdited = true;
             m.previousVersions = {{std::nullopt, "See you at the stadium."}, {t0, "old"}};
             f.selection.messages = {m};
         },
         "\n[2023-04-02 18:05:11 GMT+2] Me, iMessage\n"
         "  (Edited at (time not recorded); the latest version is shown)\n"
         "  See you at the station.\n"
         "  Earlier version (time not recorded): See you at the stadium.\n"
         "  Earlier version (2023-04-02 18:05:11 GMT+2): old\n"},
        {"unsent WhatsApp with held text",
         [](Fixture& f) {
             Message m = msg("1", 0, "still here");
             // For WhatsApp the note reads "Deleted by the sender" where iMessage reads "Unsent";
             // t0 + 30 prints as 18:05:41.
             m.service = Service::whatsApp;
             m.isUnsent = true;
             m.dateUnsent = t0 + 30;
             f.selection.messages = {m};
         },
         "\n[2023-04-02 18:05:11 GMT+2] Ann (ann@example.com), WhatsApp\n"
         "  (Deleted by the sender at 2023-04-02 18:05:41 GMT+2; the text below is still stored in the source)\n"
         "  still here\n"},
        {"unsent with recovered text and with nothing",
         [](Fixture& f) {
             Message a = msg("1", 0, "");
             a.isUnsent = true;
             a.recoveredText = "found";
             // The two recovered-text source kinds are named in the order given, joined with
             // "and".
             a.recoveredTextSources = {SourceKind::iPhoneBackup, SourceKind::macMessages};
             Message b = msg("2", 1, "");
             b.isUnsent = true;
             b.bodyUndecodable = true;
             f.selection.messages = {a, b};
         },
         "\n[2023-04-02 18:05:11 GMT+2] Ann (ann@example.com), iMessage\n"
         "  (Unsent by the sender at (time not recorded); the text below is still stored in the iPhone backup and "
         "Messages on this Mac)\n  found\n"
         "\n[2023-04-02 18:05:12 GMT+2] Ann (ann@example.com), iMessage\n"
         "  (Unsent by the sender at (time not recorded); the original text is not available in the sources)\n"},
        {"undecodable body and reader notes",
         [](Fixture& f) {
             Message m = msg("1", 0, "");
             m.bodyUndecodable = true;
             // The reader note is folded to one line and shown in parentheses before the
             // undecodable-body marker.
             m.readerNote = "line one\nline\ttwo";
             f.selection.messages = {m};
         },
         "\n[2023-04-02 18:05:11 GMT+2] Ann (ann@example.com), iMessage\n"
         "  (line one line two)\n"
         "  [Message text could not be decoded from the source database]\n"},
        {"redacted attachments, whole-text redaction hides earlier versions",
         [](Fixture& f) {
             Message m = msg("1", 0, "secret plan");
             m.isEdited = true;
             m.dateEdited = t0 + 10;
             m.previousVersions = {{std::nullopt, "secret draft"}};
             m.attachments = {Attachment("a", "plan.pdf", std::nullopt, 1, std::nullopt)};
             f.selection.messages = {m};
             // This redaction is expected to hide the whole text, every earlier version and the
             // attachment list. The edit note keeps its time, t0 + 10, which prints as 18:05:21.
             f.redactions = {{"1", Redaction("1", {}, true, true)}};
         },
         "\n[2023-04-02 18:05:11 GMT+2] Ann (ann@example.com), iMessage\n"
         "  (Edited at 2023-04-02 18:05:21 GMT+2; the latest version is shown)\n"
         "  [Redacted]\n"
         "  Earlier version (time not recorded): [Redacted]\n"
         "  Attachments: [Redacted]\n"},
        {"hidden words and terms reach versions, reactions and names",
         [](Fixture& f) {
             Message m = msg("1", 0, "meet Carol at noon");
             m.isEdited = true;
             m.previousVersions = {{std::nullopt, "meet carol and Dave"}};
             m.reactions = {"Liked by Dave", "Loved by CAROL"};
             // Attachments whose names contain a hidden word are listed as attachment-N, where N
             // is their position, with the original extension: attachment-1.jpg and
             // attachment-2.txt, while ok.txt keeps its name.
             m.attachments = {Attachment("a", "carol.jpg", "image/jpeg", 1, std::nullopt),
                              Attachment("b", "dave\tnotes.txt", std::nullopt, 1, std::nullopt),
                              Attachment("c", "ok.txt", std::nullopt, 1, std::nullopt)};
             f.selection.messages = {m};
             // The range 5..10 covers the five characters after "meet ". The expected output shows
             // that word hidden in the text, in the earlier version regardless of case, in a
             // reaction and in an attachment name. The term does the same for a second word.
             f.redactions = {{"1", Redaction("1", {{5, 10}}, true, false)}};
             f.info.terms = RedactionTerms({"dave"});
         },
         "\n[2023-04-02 18:05:11 GMT+2] Ann (ann@example.com), iMessage\n"
         "  (Edited at (time not recorded); the latest version is shown)\n"
         "  meet [Redacted] at noon\n"
         "  Earlier version (time not recorded): meet [Redacted] and [Redacted]\n"
         "  Attachments: attachment-1.jpg; attachment-2.txt; ok.txt\n"
         "  Reactions: Liked by [Redacted]; Loved by [Redacted]\n"},
    };
    for (const Case& c : cases) {
        Fixture f;
        c.setup(f);
        EXPECT_EQ(f.entries(), c.expected) << c.name;
    }
}

TEST(TextAppendix, EventsInterleaveByOneCursor) {
    // Events merge into the message sequence by date through one cursor. An event in the same
    // second as a message follows it, and one after the last message comes last.
    Fixture f;
    f.selection.messages = {msg("1", 0, "first"), msg("2", 10, "second")};
    ConversationEvent same;
    same.id = "e";
    same.date = t0;  // the same second as the first message: follows it
    same.kind = ConversationEvent::Kind::system;
    same.systemText = "Ann\tchanged the photo";
    ConversationEvent late = same;
    late.id = "f";
    late.date = t0 + 60;
    f.selection.conversation.events = {same, late};
    const std::string text = f.entries();
    const auto first = text.find("first"), event = text.find("Group event"), second = text.find("second");
    ASSERT_NE(event, std::string::npos);
    EXPECT_LT(first, event);
    EXPECT_LT(event, second);
    EXPECT_LT(second, text.rfind("Group event"));
    // Since no event predates the first message, the group-history section title must not appear.
    EXPECT_EQ(text.find(std::string(ExportScope::groupHistoryTitle)), std::string::npos);
    // The text must end with LF and contain no CR at all.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
}
