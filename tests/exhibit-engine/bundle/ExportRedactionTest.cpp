/*
 * Tests how redactions are merged, resolved and applied at export. ExportRedaction::byMessage
 * folds several records per message into one, and resolve turns terms into ranges against each
 * message's text and records its hash. effective drops ranges whose hash is stale, and
 * redactedText replaces covered text with "[Redacted]", widened to whole grapheme clusters.
 * ExportScrubber, RedactionText and AttachmentNaming apply the same rules to strings,
 * participants, ranges and attachment names.
 */
#include <gtest/gtest.h>

#include "exhibit-engine/bundle/ExportRedaction.h"
#include "exhibit-engine/bundle/ExportScrubber.h"
#include "exhibit-engine/model/RedactionMatcher.h"

using namespace courtleaf;

namespace {

// Arguments in order: id, ranges, the text and attachment flags, terms, stored text hash and the
// words-only flag.
Redaction make(std::string id, std::vector<TextRange> ranges, bool text = true, bool attachments = false,
               std::vector<std::string> terms = {}, std::optional<std::string> hash = std::nullopt,
               bool wordsOnly = false) {
    Redaction r(std::move(id), std::move(ranges), text, attachments);
    r.terms = std::move(terms);
    r.textSHA256 = std::move(hash);
    r.wordsOnly = wordsOnly;
    return r;
}

Message message(std::string id, std::string text) {
    Message m;
    m.id = std::move(id);
    m.text = std::move(text);
    return m;
}

}  // namespace

TEST(ExportRedaction, FoldingRules) {
    struct Case {
        const char* name;
        std::vector<Redaction> input;
        Redaction expected;
    };
    // In a merge the text and attachment flags are ORed and terms merged in first-seen order.
    // Ranges come from the record that has them. A text record without ranges hides the whole text
    // and drops the hash, and differing hashes become "mixed". A single record is stored as given,
    // while a merge clamps a negative start: {-3,2} becomes {0,2}.
    const std::vector<Case> cases{
        {"first stored unchanged", {make("m", {{2, 4}}, true, false, {"a"}, "h")}, make("m", {{2, 4}}, true, false, {"a"}, "h")},
        {"rule 1: words after ranges",
         {make("m", {{0, 3}}, true, false, {"a"}, "h"), make("m", {}, false, true, {"a", "b"}, std::nullopt, true)},
         make("m", {{0, 3}}, true, true, {"a", "b"}, "h")},
        {"rule 2: ranges after words",
         {make("m", {}, false, false, {"w"}, std::nullopt, true), make("m", {{1, 2}}, true, false, {"x"}, "h2")},
         make("m", {{1, 2}}, true, false, {"w", "x"}, "h2")},
        {"rule 3: whole text wins, no hash",
         {make("m", {{0, 3}}, true, false, {}, "h1"), make("m", {}, true, false, {}, "h2")},
         make("m", {}, true, false, {}, std::nullopt)},
        {"rule 3: different texts give mixed",
         {make("m", {{0, 3}}, true, false, {"a"}, "h1"), make("m", {{5, 6}}, true, false, {"a", "b"}, "h2")},
         make("m", {{0, 3}, {5, 6}}, true, false, {"a", "b"}, "mixed")},
        {"rule 3: same text keeps its hash",
         {make("m", {{0, 3}}, true, false, {}, "h1"), make("m", {{5, 6}}, true, false, {}, "h1")},
         make("m", {{0, 3}, {5, 6}}, true, false, {}, "h1")},
        {"rule 4: attachments then text",
         {make("m", {}, false, true), make("m", {{1, 4}}, true, false, {"t"}, "h")},
         make("m", {{1, 4}}, true, true, {"t"}, "h")},
        {"rule 5: text then attachments",
         {make("m", {{1, 4}}, true, false, {"t"}, "h"), make("m", {}, false, true, {"u"})},
         make("m", {{1, 4}}, true, true, {"t"}, "h")},
        {"negative bounds normalised in a merge",
         {make("m", {{-3, 2}}, true), make("m", {{4, 5}}, true)},
         make("m", {{0, 2}, {4, 5}}, true)},
    };
    for (const Case& c : cases) {
        const auto map = ExportRedaction::byMessage(c.input);
        ASSERT_EQ(map.size(), 1u) << c.name;
        EXPECT_EQ(map.at("m"), c.expected) << c.name;
    }
    const auto two = ExportRedaction::byMessage({make("a", {{0, 1}}), make("b", {})});
    EXPECT_EQ(two.size(), 2u);
    // Only exact repeats are dropped, so "A" stays beside "a".
    EXPECT_EQ(ExportRedaction::mergedTerms({"a", "b"}, {"b", "c", "A"}), (std::vector<std::string>{"a", "b", "c", "A"}));
}

TEST(ExportRedaction, ResolveAndRedactedText) {
    // Plain range redactions without hashes come back untouched.
    std::map<std::string, Redaction> plain{{"m", make("m", {{0, 50}})}};
    // A range past the end (0 to 50 on a five-character text) is kept when there is no hash to
    // check it against.
    EXPECT_EQ(ExportRedaction::resolve(plain, {message("m", "short")}), plain);

    // A term found twice adds two ranges; a term not in the text changes nothing.
    const Message m = message("m", "call Bob, then bob again");
    std::map<std::string, Redaction> terms{{"m", make("m", {}, false, false, {"bob"}, std::nullopt, true)},
                                           {"x", make("x", {{0, 1}}, true, false, {"zzz"})}};
    // "bob" matches "Bob" and "bob", ignoring case, giving two ranges. The result hides text, is
    // no longer words-only and carries the hash of the current text.
    const auto resolved = ExportRedaction::resolve(terms, {m});
    const Redaction& r = resolved.at("m");
    EXPECT_TRUE(r.redactText);
    EXPECT_FALSE(r.wordsOnly);
    EXPECT_EQ(r.ranges.size(), 2u);
    EXPECT_EQ(r.textSHA256, textSHA256(m.text));
    EXPECT_EQ(resolved.at("x"), terms.at("x"));  // no message with that ID
    EXPECT_EQ(ExportRedaction::redactedText(m.text, r), "call [Redacted], then [Redacted] again");

    // A term absent from the text leaves nothing to hide, so the text flag ends up false.
    const auto absent = ExportRedaction::effective(make("m", {}, false, false, {"carol"}), m);
    EXPECT_FALSE(absent.redaction.redactText);
    EXPECT_EQ(ExportRedaction::redactedText(m.text, absent.redaction), m.text);

    // A stale hash drops the ranges: the whole text hides.
    const auto stale = ExportRedaction::effective(make("m", {{0, 4}}, true, false, {}, "old"), m);
    EXPECT_TRUE(stale.dropped);
    EXPECT_EQ(ExportRedaction::redactedText(m.text, stale.redaction), "[Redacted]");

    // With the text flag set and no ranges the whole text is replaced, but an empty text stays
    // empty. No redaction, or a cleared text flag, leaves the text as is.
    EXPECT_EQ(ExportRedaction::redactedText("", make("m", {})), "");
    EXPECT_EQ(ExportRedaction::redactedText("abc", make("m", {})), "[Redacted]");
    EXPECT_EQ(ExportRedaction::redactedText("abc", std::optional<Redaction>()), "abc");
    EXPECT_EQ(ExportRedaction::redactedText("abc", make("m", {{0, 1}}, false)), "abc");
    // A range that cuts a flag or an accent covers the whole character.
    EXPECT_EQ(ExportRedaction::redactedText("a\U0001F1E9\U0001F1EAb", make("m", {{1, 2}})), "a[Redacted]b");
    EXPECT_EQ(ExportRedaction::redactedText("e\u0301x", make("m", {{0, 1}})), "[Redacted]x");
}

TEST(ExportScrubber, TermsScrubAndLabels) {
    const ExportScrubber none;
    EXPECT_EQ(none.redact("Anna"), "Anna");
    // Terms match ignoring case and accents, so "anna" hides "Ánna".
    const ExportScrubber scrubber(RedactionTerms({"anna"}));
    EXPECT_EQ(scrubber.redact(""), "");
    EXPECT_EQ(scrubber.redact("Hi \u00c1nna!"), "Hi [Redacted]!");
    EXPECT_EQ(scrubber.redactOptional(std::nullopt), std::nullopt);
    EXPECT_EQ(scrubber.redactOptional(std::string("anna")), "[Redacted]");
    Participant p{"anna@example.com", "Anna Lee", false};
    // The address's local part and the name are scrubbed; the domain is left alone.
    EXPECT_EQ(scrubber.redactParticipant(p), (Participant{"[Redacted]@example.com", "[Redacted] Lee", false}));
    EXPECT_EQ(scrubber.senderLabel(p, false), "[Redacted] Lee");
    // A true second argument, or a participant marked as self, gives "Me". An empty name gives an
    // empty label, and a missing name falls back to the scrubbed address.
    EXPECT_EQ(scrubber.senderLabel(p, true), "Me");
    EXPECT_EQ(scrubber.senderLabel(Participant{"x", "Name", true}, false), "Me");
    EXPECT_EQ(scrubber.senderLabel(Participant{"x", "", false}, false), "");
    EXPECT_EQ(scrubber.senderLabel(Participant{"anna", std::nullopt, false}, false), "[Redacted]");
    EXPECT_TRUE(RedactionTerms({"  "}).isEmpty());
    EXPECT_TRUE(RedactionTerms({"x"}).matches("X"));
}

TEST(RedactionText, RangesAndHiddenStrings) {
    const std::string text = "hi \U0001F468\u200D\U0001F469 and e\u0301 ok";
    // Half of the family emoji widens to all of it.
    const auto ranges = RedactionText::textRanges(make("m", {{4, 5}}), text);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0], (GraphemeRanges::Range{3, 5}));
    EXPECT_TRUE(RedactionText::textRanges(make("m", {{0, 2}}, false), text).empty());
    EXPECT_EQ(RedactionText::textRanges(make("m", {}), "abc"), (std::vector<GraphemeRanges::Range>{{0, 3}}));

    const auto hidden = RedactionText::hiddenStrings(make("m", {{14, 15}, {0, 3}}, true, false, {" ", "hi ", "x ", "x "}), text);
    EXPECT_EQ(hidden, (std::vector<std::string>{"hi ", "e\u0301", "x "}));
    EXPECT_TRUE(RedactionText::hiddenStrings(std::nullopt, text).empty());
}

// An attachment becomes "attachment-N", N being its position over the whole export, when its name
// holds text hidden in its own message or a term. Message 1 hides units 3 to 8, "photo", so a1 is
// renamed, while a6 in message 2 is kept. a3's long extension and a4's, which holds the term, are
// dropped.
TEST(AttachmentNaming, GenericNamesCountOverTheExport) {
    Message first = message("1", "my photo of the beach");
    first.attachments = {Attachment("a1", "Holiday photo.jpeg", "image/jpeg", 1, std::nullopt),
                         Attachment("a2", "keep.png", "image/png", 1, std::nullopt)};
    Message second = message("2", "nothing here");
    second.attachments = {Attachment("a3", "secretplan.verylongextension", std::nullopt, 1, std::nullopt),
                          Attachment("a4", "notes.secret", std::nullopt, 1, std::nullopt),
                          Attachment("a5", "Secret", std::nullopt, 1, std::nullopt),
                          Attachment("a6", "PHOTO-2.heic", std::nullopt, 1, std::nullopt)};
    std::map<std::string, Redaction> redactions{{"1", make("1", {{3, 8}})}};
    const auto names = AttachmentNaming::displayNames({first, second}, redactions, RedactionTerms({"secret"}));
    const std::map<std::string, std::string> expected{
        {"a1", "attachment-1.jpeg"}, {"a2", "keep.png"}, {"a3", "attachment-3"},
        {"a4", "attachment-4"},      {"a5", "attachment-5"}, {"a6", "PHOTO-2.heic"},
    };
    EXPECT_EQ(names, expected);
    // Hidden strings match ignoring case and accents. A 10-character extension is kept and an
    // 11-character one dropped, and an empty name stays empty.
    EXPECT_EQ(AttachmentNaming::displayName("r\u00e9sum\u00e9.pdf", 9, {"RESUME"}, RedactionTerms()), "attachment-9.pdf");
    EXPECT_EQ(AttachmentNaming::displayName("a.abcdefghij", 2, {"a"}, RedactionTerms()), "attachment-2.abcdefghij");
    EXPECT_EQ(AttachmentNaming::displayName("a.abcdefghijk", 2, {"a"}, RedactionTerms()), "attachment-2");
    EXPECT_EQ(AttachmentNaming::displayName("", 2, {"a"}, RedactionTerms({"a"})), "");
}
