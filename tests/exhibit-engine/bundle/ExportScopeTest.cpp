/*
 * Checks the exact wording an export bundle produces for its scope, version, source fingerprints
 * and source descriptions. Each test builds small values directly and compares exact strings.
 * ExportScope takes an optional date range, optional excerpt data and a list of source notes, and
 * its text methods read those public fields at each call, so the tests change fields between
 * calls. Two tests pin the ICU default locale because matching call notes folds case by that
 * locale. CourtleafVersion keeps a process-wide host product, so the test that sets one resets it
 * to none before it ends.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "exhibit-engine/bundle/ExportScope.h"
#include "exhibit-engine/bundle/SourceFingerprint.h"
#include "exhibit-engine/bundle/SourceTexts.h"
#include "tests/support/ICULocale.h"

using namespace courtleaf;

namespace {

// The tests use this only to make a range present; none of the expected sentences contain a date.
const std::pair<platform::Date, platform::Date> someRange{platform::Date{0}, platform::Date{86400}};

}  // namespace

// Each sentence depends on two switches: whether a date range was requested and whether any source
// note exists. A note adds the "could be read" wording and the pointer to Source notes. The count
// picks the noun, so 1 gives "message" while 0, 2 and 3 give "messages".
TEST(ExportScope, SelectionSentences) {
    struct Case {
        std::vector<std::string> notes;
        bool ranged;
        int count;
        const char* expected;
    };
    const Case cases[] = {
        {{}, false, 1, "Complete conversation as stored in the sources (1 message)"},
        {{}, false, 0, "Complete conversation as stored in the sources (0 messages)"},
        {{}, true, 2, "All messages in the selected date range (2 messages)"},
        {{"x"}, false, 3, "All messages that could be read from the sources (3 messages); see Source notes"},
        {{"x"}, true, 1, "All messages in the selected date range that could be read (1 message); see Source notes"},
    };
    for (const Case& c : cases) {
        ExportScope scope(c.ranged ? std::optional(someRange) : std::nullopt, std::nullopt, 0, 0, false, false, c.notes);
        EXPECT_EQ(scope.selectionText(c.count), c.expected);
    }
    // An excerpt overrides the other cases: the passed count 99 and the note are ignored, and the
    // sentence uses the excerpt's own numbers, 12 shown of 340 total with 1 message of context.
    ExportScope excerpt(std::nullopt, ExportScope::ExcerptInfo({"a"}, 1, 12, 340), 0, 0, false, false, {"note"});
    EXPECT_EQ(excerpt.selectionText(99),
              "Excerpt: 12 of 340 messages in the conversation, with 1 message of context; omitted messages are marked");
    // Setting the range after construction switches "in the conversation" to "in the selected date
    // range". The "of N messages" part stays plural even when N is 1.
    excerpt.requestedRange = someRange;
    excerpt.excerpt = ExportScope::ExcerptInfo({"a"}, 0, 1, 1);
    EXPECT_EQ(excerpt.selectionText(1),
              "Excerpt: 1 of 1 messages in the selected date range, with 0 messages of context; omitted messages are marked");
}

// Negative context is stored as 0. The picked total behaves like the larger of the given value and
// the ID set's size: 3 gives 5, 9 gives 9, and none gives 5. omittedCount is total minus shown,
// floored at 0, so 8 shown of 3 gives 0 and 3 shown of 8 gives 5.
TEST(ExportScope, ExcerptInfoFields) {
    const std::set<std::string> five{"1", "2", "3", "4", "5"};
    EXPECT_EQ(ExportScope::ExcerptInfo(five, -2, 1, 1).context, 0);
    EXPECT_EQ(ExportScope::ExcerptInfo(five, 0, 1, 1, 3).pickedTotal, 5);
    EXPECT_EQ(ExportScope::ExcerptInfo(five, 0, 1, 1, 9).pickedTotal, 9);
    EXPECT_EQ(ExportScope::ExcerptInfo(five, 0, 1, 1).pickedTotal, 5);
    EXPECT_EQ(ExportScope::ExcerptInfo(five, 0, 8, 3).omittedCount(), 0);
    EXPECT_EQ(ExportScope::ExcerptInfo(five, 0, 3, 8).omittedCount(), 5);
}

// callsUnavailable looks in every note, ignoring case, for either "call history could not be read"
// or "calls not available from this source". The bare "calls not available" does not count.
TEST(ExportScope, CallsAndGroupHistory) {
    testsupport::ScopedICULocale locale("en_US");
    struct Case {
        std::vector<std::string> notes;
        bool unavailable;
    };
    const Case cases[] = {
        {{}, false},
        {{"The CALL HISTORY COULD NOT BE READ here"}, true},
        {{"calls not available"}, false},
        {{"other", "Calls not available from this source"}, true},
    };
    for (const Case& c : cases) {
        ExportScope scope;
        scope.sourceNotes = c.notes;
        // The last note is streamed so that a failing case identifies itself.
        EXPECT_EQ(scope.callsUnavailable(), c.unavailable) << (c.notes.empty() ? "" : c.notes.back());
    }
    ExportScope scope;
    // callCountText depends on both the count and the notes. With no call note the count is
    // printed bare. With such a note, zero becomes "Not available" and a nonzero count gets a
    // partial-history warning.
    EXPECT_EQ(scope.callCountText(0), "0");
    scope.sourceNotes = {"Call history could not be read"};
    EXPECT_EQ(scope.callCountText(0), "Not available (the call history could not be read)");
    EXPECT_EQ(scope.callCountText(3), "3 (the call history of some sources could not be read; see Source notes)");

    // groupHistoryText picks singular or plural separately for shown and not-shown events. The
    // not-shown clause is absent while historyEventsNotShown keeps its default.
    scope.historyEventCount = 1;
    EXPECT_EQ(scope.groupHistoryText(),
              "Group history before this excerpt (1 group event dated before the first exported message)");
    scope.historyEventCount = 20;
    scope.historyEventsNotShown = 7;
    EXPECT_EQ(scope.groupHistoryText(),
              "Group history before this excerpt (20 group events dated before the first exported message; "
              "7 earlier group events not shown)");
    scope.historyEventsNotShown = 1;
    EXPECT_NE(scope.groupHistoryText().find("; 1 earlier group event not shown)"), std::string::npos);
}

TEST(ExportScope, CallNoteCaseFollowsTheDefaultLocale) {
    // Under Turkish rules the capital I lowers to a dotless i, so the capital
    // note no longer reads as the phrase; the lower-case one still does.
    testsupport::ScopedICULocale locale("tr_TR");
    // The same scope is checked twice and only the note's case changes, so the different result
    // comes from locale case folding alone.
    ExportScope scope;
    scope.sourceNotes = {"THE CALL HISTORY COULD NOT BE READ"};
    EXPECT_FALSE(scope.callsUnavailable());
    scope.sourceNotes = {"the call history could not be read"};
    EXPECT_TRUE(scope.callsUnavailable());
}

// of() uses the host product only when its identifier is recognised as the app's own. No host, or
// an unrelated identifier, gives the development line with build 0, while a recognised one
// supplies version and build. A missing build becomes "0", and displayText puts the build in
// parentheses without the word "build".
TEST(CourtleafVersion, HostProductAndSoftwareLine) {
    EXPECT_EQ(CourtleafVersion::of(std::nullopt).softwareLine(), "Courtleaf development (build 0), CourtleafCore 1.1.2");
    EXPECT_EQ(CourtleafVersion::of(HostProductInfo{"org.example.viewer", "9.9", "99"}).softwareLine(),
              "Courtleaf development (build 0), CourtleafCore 1.1.2");
    EXPECT_EQ(CourtleafVersion::of(HostProductInfo{"org.snapwarden.CourtLeaf", "2.3", "41"}).softwareLine(),
              "Courtleaf 2.3 (build 41), CourtleafCore 1.1.2");
    EXPECT_EQ(CourtleafVersion::of(HostProductInfo{"courtleaf", "2.3", std::nullopt}).build, "0");
    EXPECT_EQ(CourtleafVersion::of(HostProductInfo{"courtleaf", "2.3", "41"}).displayText(), "Courtleaf 2.3 (41)");

    // setHostProduct changes what current() returns for the whole process, so it is reset right
    // away. With no host, current() equals a default-constructed value.
    CourtleafVersion::setHostProduct(HostProductInfo{"courtleaf.app", "3.0", "7"});
    EXPECT_EQ(CourtleafVersion::current().version, "3.0");
    CourtleafVersion::setHostProduct(std::nullopt);
    EXPECT_EQ(CourtleafVersion::current(), CourtleafVersion{});

    // The JSON round trip keeps both fields. An object without the build key throws a nlohmann
    // exception instead of taking a default.
    EXPECT_EQ(courtleafVersionFromJSON(toJSON(CourtleafVersion{"2.3", "41"})), (CourtleafVersion{"2.3", "41"}));
    EXPECT_THROW(courtleafVersionFromJSON(nlohmann::json{{"version", "1"}}), nlohmann::json::exception);
}

// Decoding gives absent optional keys their defaults: isDecryptedCopy is false and storedPath is
// empty. Encoding writes isDecryptedCopy but leaves out absent optionals, and the keys come out
// sorted because nlohmann::json objects keep keys ordered. A missing or non-string fileName
// throws.
TEST(SourceFingerprint, JSONUniqueAndDisplayRows) {
    const auto decoded = sourceFingerprintFromJSON(
        nlohmann::json::parse(R"({"sourcePath":"/b","fileName":"sms.db","sha256":"ab"})"));
    EXPECT_FALSE(decoded.isDecryptedCopy);
    EXPECT_FALSE(decoded.storedPath);
    EXPECT_EQ(toJSON(decoded).dump(), R"({"fileName":"sms.db","isDecryptedCopy":false,"sha256":"ab","sourcePath":"/b"})");
    EXPECT_THROW(sourceFingerprintFromJSON(nlohmann::json::parse(R"({"sourcePath":"/b","sha256":"ab"})")),
                 nlohmann::json::exception);
    EXPECT_THROW(sourceFingerprintFromJSON(nlohmann::json::parse(R"({"sourcePath":"/b","fileName":1,"sha256":"ab"})")),
                 nlohmann::json::exception);

    // With every field set, the JSON round trip returns an equal value.
    SourceFingerprint full{"/b", "sms.db", "cd", true, "ef", "3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28"};
    EXPECT_EQ(sourceFingerprintFromJSON(toJSON(full)), full);

    SourceFingerprint plain{"/m", "chat.db", "11", false, std::nullopt, std::nullopt};
    SourceFingerprint composed{"/m/Caf\u00e9", "chat.db", "11", false, std::nullopt, std::nullopt};
    SourceFingerprint decomposed{"/m/Cafe\u0301", "chat.db", "11", false, std::nullopt, std::nullopt};
    // Equality and hashing treat canonically equal Unicode paths as the same, so é as one code
    // point matches e followed by a combining accent.
    EXPECT_EQ(composed, decomposed);
    EXPECT_EQ(std::hash<SourceFingerprint>()(composed), std::hash<SourceFingerprint>()(decomposed));
    SourceFingerprint otherStored = full;
    otherStored.storedPath = "elsewhere";
    // Six inputs give four. The two plain copies fold into one, composed and decomposed fold into
    // one, and full and otherStored stay apart because their stored paths differ.
    EXPECT_EQ(SourceFingerprint::unique({plain, plain, composed, decomposed, full, otherStored}).size(), 4u);

    // This value has no stored-file hash, and its stored path equals the file name. Its expected
    // rows show "Not recorded" and no file suffix.
    SourceFingerprint notRecorded{"/b", "sms.db", "cd", true, std::nullopt, "sms.db"};
    using Row = SourceFingerprint::DisplayRow;
    const std::vector<Row> expected{
        {"chat.db", "11", "/m"},
        {"sms.db (as stored, encrypted; file 3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28)", "ef", "/b"},
        {"sms.db (decrypted by Courtleaf)", "cd", "/b"},
        {"sms.db (as stored, encrypted)", "Not recorded", "/b"},
        {"sms.db (decrypted by Courtleaf)", "cd", "/b"},
    };
    // A decrypted copy yields two rows: one for the stored encrypted file and one for the
    // decrypted copy. The repeated plain value yields one row. The decrypted rows of full and
    // notRecorded are identical, yet both are kept.
    EXPECT_EQ(SourceFingerprint::displayRows({plain, plain, full, notRecorded}), expected);
    EXPECT_TRUE(SourceFingerprint::displayRows({}).empty());
    // Only sources that have a decrypted copy appear, listed by source path.
    EXPECT_EQ(decryptedCopyPaths({plain, full}), (std::set<std::string>{"/b"}));
}

// A source owner handle that trims to "me" in any case is ignored. ownerHandle then falls back to
// the trimmed handle of a message the owner sent. Without such a message there is no owner, and
// participantHandles is empty.
TEST(SourceTexts, OwnerHandles) {
    auto own = [](std::string handle) {
        Message m;
        m.isFromMe = true;
        m.sender.handle = std::move(handle);
        return m;
    };
    Message other;
    other.sender.handle = "+49 30 1234";
    SourceInfo meSource;
    meSource.ownerHandle = " ME ";
    EXPECT_EQ(ownerHandle({meSource}, {other, own("  ann@example.com ")}), "ann@example.com");
    EXPECT_FALSE(ownerHandle({meSource}, {other}));
    EXPECT_TRUE(participantHandles({meSource}, {other}).empty());

    SourceInfo withOwner;
    withOwner.ownerHandle = "+1 (415) 555-0100";
    // The source owner and the two phone forms from messages reduce to one digit string. So three
    // phone handles plus an e-mail give two entries.
    EXPECT_EQ(participantHandles({withOwner, meSource}, {own("(415) 555-0100"), own("me@example.com"), own("+14155550100")}),
              (std::vector<std::string>{"+14155550100", "me@example.com"}));
    EXPECT_EQ(cleanedOwnerHandle(std::optional<std::string>(" mE\n")), std::nullopt);
    EXPECT_EQ(cleanedOwnerHandle(std::optional<std::string>(" x ")), "x");
}

// displayHandle removes spacing and punctuation only from handles that look like phone numbers,
// including no-break, narrow no-break and thin spaces. E-mail addresses are only trimmed. A lone
// "+" or "-" survives, and non-ASCII digits or handles containing letters are left untouched.
TEST(SourceTexts, DisplayHandles) {
    const std::pair<const char*, const char*> cases[] = {
        {" +1 (415) 555-0100 ", "+14155550100"},
        {"030 1234\u00a05678", "03012345678"},
        {" Ann.Lee@Example.com ", "Ann.Lee@Example.com"},
        {"+", "+"},
        {" - ", "-"},
        {"\uff11\uff12\uff13", "\uff11\uff12\uff13"},
        {"\u0661\u0662\u0663", "\u0661\u0662\u0663"},
        {"Mum 2", "Mum 2"},
        {"12\u202f34\u200956", "123456"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(displayHandle(input), expected) << input;
    // strippingPhoneFormatting removes the same characters without first checking that the rest is
    // a number.
    EXPECT_EQ(strippingPhoneFormatting("a (b)-c.d e\u00a0f"), "abcdef");
}

TEST(SourceTexts, NotesDescriptionsAndSystemVersions) {
    // A repeated note appears once, and the long call note is rewritten as a shorter per-source
    // sentence. Other notes pass through in order.
    EXPECT_EQ(sourceNotesForDisplay({"Calls not available: the call history could not be read, so no calls are included",
                                     "other",
                                     "Calls not available: the call history could not be read, so no calls are included"}),
              (std::vector<std::string>{"Calls not available from this source: its call history could not be read", "other"}));

    struct Case {
        SourceKind kind;
        std::string label, path;
        bool encrypted;
        const char* expected;
    };
    // For iPhone backups the ID is the last path component, with a trailing slash ignored. IDs
    // longer than eight characters keep their last eight after an ellipsis, so "94c1e2f0a/" shows
    // as …4c1e2f0a. An export file shows its label, or a generic name when the label is empty.
    const Case cases[] = {
        {SourceKind::macMessages, "x", "/p", true, "Messages on this Mac"},
        {SourceKind::whatsAppMac, "x", "/p", false, "WhatsApp for Mac"},
        {SourceKind::whatsAppExport, "Chat with Ann.zip", "/p", false, "Chat with Ann.zip"},
        {SourceKind::whatsAppExport, "", "/p", false, "WhatsApp chat export file"},
        {SourceKind::iPhoneBackup, "", "", false, "iPhone backup"},
        {SourceKind::iPhoneBackup, "", "/b/00008030-0019a4c1e2f0a", true, "iPhone backup (encrypted, ID \u20264c1e2f0a)"},
        {SourceKind::iPhoneBackup, "", "/b/4c1e2f0a", false, "iPhone backup (ID 4c1e2f0a)"},
        {SourceKind::iPhoneBackup, "", "/b/94c1e2f0a/", false, "iPhone backup (ID \u20264c1e2f0a)"},
        {SourceKind::whatsAppBackup, "", "", false, "WhatsApp in iPhone backup"},
        {SourceKind::whatsAppBackup, "", "", true, "WhatsApp in iPhone backup (encrypted)"},
    };
    for (const Case& c : cases) {
        SourceInfo s;
        s.kind = c.kind;
        s.label = c.label;
        s.path = c.path;
        EXPECT_EQ(sourceDescription(s, c.encrypted), c.expected);
    }

    struct Version {
        SourceKind kind;
        std::optional<std::string> version;
        std::optional<std::string> expected;
    };
    // Backups and Mac WhatsApp get an OS prefix when it is missing, while a value already starting
    // with "ios" in any case is kept as written after trimming. Chat exports get no prefix.
    // Whitespace-only or absent versions give none.
    const Version versions[] = {
        {SourceKind::iPhoneBackup, "17.4.1", "iOS 17.4.1"},
        {SourceKind::whatsAppBackup, " \tios 17\t", "ios 17"},
        {SourceKind::macMessages, "macOS 14.5", "macOS 14.5"},
        {SourceKind::whatsAppMac, "14.5", "macOS 14.5"},
        {SourceKind::whatsAppExport, "2.24", "2.24"},
        {SourceKind::macMessages, " \t ", std::nullopt},
        {SourceKind::macMessages, std::nullopt, std::nullopt},
    };
    for (const Version& v : versions) {
        SourceInfo s;
        s.kind = v.kind;
        s.systemVersion = v.version;
        EXPECT_EQ(systemVersionText(s), v.expected);
    }
}
