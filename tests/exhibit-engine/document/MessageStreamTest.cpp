/*
 * Tests DocumentBuilder::streamMessages, which turns a selection of messages and conversation
 * events into rows handed to a sink in batches while reporting progress through a callback. The
 * helpers build deterministic fixtures: messages whose length, sender and attachment follow from
 * their index, a rename event, and a builder with a fixed time zone, line breaker and width
 * measure. Each emitted row is flattened by describe into one string, so a run can be compared
 * whole or searched for the order of its parts. The tests cover the order of day headings, events
 * and omitted-message notes, progress values, cancellation and a throwing sink, recording and
 * replaying the layout tape against a plain build, and how far the counting pass builds ahead of
 * the sink.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "../bundle/BundleTestTools.h"
#include "FixedMeasurer.h"
#include "exhibit-engine/document/DocumentBuilder.h"
#include "exhibit-engine/sqlite/Cancelled.h"

using namespace courtleaf;
using documenttest::fixedBreak;

namespace {

// Wall-clock time in March 2024 in the same zone the builder is given, so the expected day
// headings and event times come out as written; `day` is the day of the month.
platform::Date berlin(int day, int hour, int minute = 0, int second = 0) {
    return bundletest::wallClock("Europe/Berlin", 2024, 3, day, hour, minute, second);
}

// Index-driven variation: i % 7 adds 9 'x' per step (0 to 54), a non-ASCII suffix appears unless i
// is a multiple of 3, even indices are from me, and every eleventh message carries one PDF
// attachment. Example: i = 4 gives "m4", "Message 4" plus 36 'x' plus the suffix, sent by me.
Message message(std::size_t i, platform::Date date) {
    Message m;
    m.id = "m" + std::to_string(i);
    m.date = date;
    // The text must start with "Message <i>": describe's searches for "[Message i" and the breaker
    // in the 256-ahead test both rely on that prefix.
    m.text = "Message " + std::to_string(i) + std::string(i % 7 * 9, 'x') + (i % 3 ? " \u05e9\u05dc\u05d5\u05dd" : "");
    m.isFromMe = i % 2 == 0;
    m.sender = m.isFromMe ? Participant{"me@example.com", std::nullopt, true} : Participant{"ann@example.com", "Ann", false};
    m.service = Service::iMessage;
    if (i % 11 == 0) m.attachments = {Attachment("a" + std::to_string(i), "f.pdf", "application/pdf", 10, std::nullopt)};
    return m;
}

// A rename event; `id` is free text, and the tests only use the date to place it among messages.
ConversationEvent event(std::string id, platform::Date date) {
    ConversationEvent e;
    e.id = std::move(id);
    e.date = date;
    e.kind = ConversationEvent::Kind::renamed;
    e.newTitle = "Trip";
    return e;
}

// Overrides any time zone in the input, then fixes breaking and width so heights and x positions
// depend only on text length (length × unitAdvance). Tests may still swap tape.breaker afterwards.
std::unique_ptr<DocumentBuilder> builder(RenderInput input) {
    input.options.timeZone = ZoneRef::named("Europe/Berlin");
    auto b = std::make_unique<DocumentBuilder>(std::move(input), PageGeometry::a4());
    b->tape.breaker = fixedBreak;
    b->measureWidth = [](const AttributedText& t) { return double(t.length()) * documenttest::unitAdvance; };
    return b;
}

// A row as comparable text: heights, flags, anchors, op kinds, texts and positions.
std::string describe(const Row& row) {
    // Format: height, then "k" for keepWithNext, "s" for spacer, "@n" for the anchor and
    // "b<id>,<width>" for a bubble. "@3[" therefore means anchor 3, no bubble, and a text op as
    // the first op.
    std::string out = std::to_string(row.height) + (row.keepWithNext ? "k" : "") + (row.isSpacer ? "s" : "") +
                      (row.anchorMessage ? "@" + std::to_string(*row.anchorMessage) : "") +
                      (row.bubble ? "b" + std::to_string(row.bubble->id) + "," + std::to_string(row.bubble->width) : "");
    for (const DrawOp& op : row.ops) {
        if (const auto* t = std::get_if<TextOp>(&op)) {
            // Only the first line of a text op is shown, with its x; other op kinds show as "#"
            // plus their variant index.
            out += "[" + t->text->utf8(t->lines[0].range) + "@" + std::to_string(t->lines[0].x) + "]";
        } else {
            out += "#" + std::to_string(op.index());
        }
    }
    return out;
}

// Row descriptions and progress values, each in the order the callbacks were called.
struct StreamRun {
    std::vector<std::string> rows;
    std::vector<double> progress;
};

// streamMessages takes the progress callback first and the row sink second; rows are appended in
// arrival order.
StreamRun stream(DocumentBuilder& b) {
    StreamRun run;
    b.streamMessages([&](double p) { run.progress.push_back(p); },
                     [&](std::vector<Row> rows) {
                         for (const Row& r : rows) run.rows.push_back(describe(r));
                     });
    return run;
}

// A newline after every row, so positions found in the result follow emission order.
std::string joined(const std::vector<std::string>& rows) {
    std::string out;
    for (const auto& r : rows) out += r + "\n";
    return out;
}

}  // namespace

// Three messages on 3 and 4 March and three rename events, one at message 0's exact second and one
// a day after the last message.
TEST(MessageStream, DaysEventsGapsAndAnchors) {
    RenderInput input;
    input.selection.messages = {message(0, berlin(3, 10)), message(1, berlin(3, 11)), message(2, berlin(4, 9))};
    input.selection.conversation.events = {event("e0", berlin(3, 10)), event("e1", berlin(4, 8)),
                                           event("e2", berlin(5, 8))};
    // One earlier history event, which makes the stream emit the "Group history before this
    // excerpt" note.
    input.scope.historyEventCount = 1;
    // Gaps keyed by message ID, with "#end" for after the last message; the zero-count gap of m1
    // must produce no note.
    input.omittedBefore = {{"m2", 5}, {"#end", 1}, {"m1", 0}};
    auto b = builder(input);
    const StreamRun run = stream(*b);
    const std::string all = joined(run.rows);
    // Returns npos after recording a failure with the whole output, so a missing needle is
    // reported by name instead of only by a failed ordering.
    auto at = [&](const std::string& needle) {
        const auto p = all.find(needle);
        EXPECT_NE(p, std::string::npos) << needle << "\n" << all;
        return p;
    };
    // find equal to rfind means the heading appears once even though two messages and an event
    // fall on that day.
    EXPECT_EQ(all.find("Sunday 3 March 2024"), all.rfind("Sunday 3 March 2024"));
    EXPECT_EQ(all.find("Monday 4 March 2024"), all.rfind("Monday 4 March 2024"));
    // The event at a message's second follows it, with the history note before it.
    EXPECT_LT(at("[Message 0"), at("Group history before this excerpt"));
    EXPECT_LT(at("Group history"), at("Group event  \u00B7  Sun 3 Mar 2024, 10:00:00"));
    EXPECT_LT(at("Group event  \u00B7  Sun 3 Mar 2024, 10:00:00"), at("[Message 1"));
    // The gap of message 2 comes before the event of 4 March, which takes the day heading.
    EXPECT_LT(at("\u2026 5 messages omitted from this excerpt \u2026"), at("Monday 4 March 2024"));
    EXPECT_LT(at("Monday 4 March 2024"), at("Mon 4 Mar 2024, 08:00:00"));
    EXPECT_LT(at("Mon 4 Mar 2024, 08:00:00"), at("[Message 2"));
    // Events after the last message, then the closing gap.
    EXPECT_LT(at("[Message 2"), at("Tuesday 5 March 2024"));
    EXPECT_LT(at("Tue 5 Mar 2024, 08:00:00"), at("\u2026 1 message omitted from this excerpt \u2026"));
    EXPECT_EQ(all.find("0 messages omitted"), std::string::npos);
    // Anchors n + k on the first line of each event only.
    EXPECT_NE(all.find("@3["), std::string::npos);
    EXPECT_NE(all.find("@4["), std::string::npos);
    EXPECT_NE(all.find("@5["), std::string::npos);
    // Three messages give only the start (0) and end (1.0) values; the 450-message case below
    // shows the intermediate steps.
    EXPECT_EQ(run.progress, (std::vector<double>{0, 1.0}));
}

TEST(MessageStream, HeadingProgressCancellationAndThrowingSink) {
    RenderInput empty;
    auto e = builder(empty);
    const StreamRun none = stream(*e);
    // An empty selection reports only the final 1.0 and still emits a heading and a closing "no
    // messages" row.
    EXPECT_EQ(none.progress, (std::vector<double>{1.0}));
    EXPECT_NE(none.rows.back().find("No messages in the selected range."), std::string::npos);
    EXPECT_NE(joined(none.rows).find("Messages (0), dated No messages in the selection."), std::string::npos);

    RenderInput many;
    // 450 messages one minute apart from midnight on 3 March.
    for (std::size_t i = 0; i < 450; ++i) many.selection.messages.push_back(message(i, berlin(3, 0) + double(i) * 60));
    many.scope.excerpt = ExportScope::ExcerptInfo({"m1"}, 0, 450, 3400);
    SourceInfo backup;
    backup.kind = SourceKind::iPhoneBackup;
    backup.path = "/b/00008030-0019a4c1e2f0a";
    backup.capturedAt = berlin(1, 12);
    many.sources = {backup};
    auto b = builder(many);
    const StreamRun run = stream(*b);
    // Expected intermediate progress after each 200 messages: 200/450 and 400/450, between the
    // initial 0 and the final 1.0.
    EXPECT_EQ(run.progress, (std::vector<double>{0, 200.0 / 450, 400.0 / 450, 1.0}));
    const std::string all = joined(run.rows);
    EXPECT_NE(all.find("Excerpt: 450 of 3400 messages in the conversation are shown, dated "), std::string::npos);
    EXPECT_NE(all.find("iPhone backup (ID \u20264c1e2f0a), backup Fri 1 Mar 2024, 12:00:00 GMT+1"), std::string::npos);

    // Cancelled: polled at 0, 50, 100...
    b->cancellation = std::make_shared<ExportCancellation>();
    // The sink cancels on its 30th call; since cancellation is polled every 50 messages, the bound
    // below allows up to 50 further sink calls before Cancelled is thrown.
    int calls = 0;
    EXPECT_THROW(b->streamMessages([](double) {},
                                   [&](std::vector<Row>) {
                                       if (++calls == 30) b->cancellation->cancel();
                                   }),
                 Cancelled);
    EXPECT_LE(calls, 30 + 50);

    // A sink that throws on its third call ends the stream.
    auto c = builder(many);
    int seen = 0;
    std::vector<double> progress;
    EXPECT_THROW(c->streamMessages([&](double p) { progress.push_back(p); },
                                   [&](std::vector<Row>) {
                                       if (++seen == 3) throw std::runtime_error("page sink");
                                   }),
                 std::runtime_error);
    // The sink's exception propagates out of streamMessages, and the sink is not called again
    // after it throws.
    EXPECT_EQ(seen, 3);
    // Only the initial 0: the third sink call comes before message 200, so no intermediate
    // progress was reported.
    EXPECT_EQ(progress, (std::vector<double>{0}));
}

TEST(MessageStream, ParallelBatchesMatchASequentialBuildAndReplay) {
    // Three sizes, messages 700 seconds apart with one event at 05:00 falling among them; each
    // size is checked against a plain build.
    for (std::size_t n : {64u, 65u, 300u}) {
        RenderInput input;
        for (std::size_t i = 0; i < n; ++i) input.selection.messages.push_back(message(i, berlin(3, 0) + double(i) * 700));
        input.selection.conversation.events = {event("e", berlin(3, 5))};
        auto sequential = builder(input);
        const StreamRun expected = stream(*sequential);

        auto counting = builder(input);
        // Record mode must not change the rows: the recorded run is compared with the plain run.
        counting->tape.mode = LayoutTape::Mode::record;
        const StreamRun recorded = stream(*counting);
        EXPECT_EQ(recorded.rows, expected.rows) << n;

        // The drawing pass replays every recorded line.
        std::int64_t recordedLines = 0;
        // Each tape entry counts the lines it recorded; the sum is what the replay pass must
        // consume.
        for (const auto& entry : counting->tape.entries) recordedLines += entry.count;
        counting->tape.mode = LayoutTape::Mode::replay;
        // Rewinding the cursor makes the replay start from the first recorded entry.
        counting->tape.cursor = 0;
        const StreamRun drawn = stream(*counting);
        EXPECT_EQ(drawn.rows, expected.rows) << n;
        // The mode must still be replay after drawing, and every recorded line must have been
        // replayed.
        EXPECT_EQ(counting->tape.mode, LayoutTape::Mode::replay) << n;
        EXPECT_EQ(counting->tape.replayed, recordedLines) << n;
    }
}

// The counting pass holds at most 256 built blocks ahead of the sink: when a
// message's rows arrive, no block past the end of its batch has been laid out.
TEST(MessageStream, CountingPassBuildsAtMost256BlocksAhead) {
    // 600 messages one minute apart, enough for several 128-message half batches.
    constexpr std::size_t n = 600;
    RenderInput input;
    for (std::size_t i = 0; i < n; ++i) input.selection.messages.push_back(message(i, berlin(3, 0) + double(i) * 60));
    auto b = builder(input);
    b->tape.mode = LayoutTape::Mode::record;

    // Workers lay out bodies ("Message <i>...") through the breaker they inherit.
    std::atomic<long> highestBuilt{-1};
    // Replaces the builder's breaker to track the highest message index laid out so far by any
    // worker thread, then delegates to the fixed breaker.
    b->tape.breaker = [&](const std::shared_ptr<const AttributedText>& text, BreakMode mode, double width) {
        const std::string s = text->utf8();
        // Prefix test: rfind at position 0 only matches at the start. substr(8) skips "Message ",
        // and stol stops at the first non-digit, so "Message 41xxx" yields 41.
        if (s.rfind("Message ", 0) == 0) {
            const long i = std::stol(s.substr(8));
            long seen = highestBuilt.load();
            // Atomic maximum: on failure compare_exchange_weak reloads `seen`, and the loop ends
            // once i is no longer larger or the store succeeds.
            while (i > seen && !highestBuilt.compare_exchange_weak(seen, i)) {
            }
        }
        return fixedBreak(text, mode, width);
    };

    long mostAhead = -1;
    std::size_t emitted = 0;
    b->streamMessages([](double) {},
                      [&](std::vector<Row> rows) {
                          for (const Row& r : rows) {
                              // Rows without an anchor and rows anchored to events (anchors n and
                              // above) are skipped; emitted == n below then requires exactly one
                              // anchored row per message.
                              if (!r.anchorMessage || *r.anchorMessage >= static_cast<int>(n)) continue;
                              ++emitted;
                              // How far layout had run past the message being handed on; for
                              // message 0 with 0 to 127 built this is 127.
                              mostAhead = std::max(mostAhead, highestBuilt.load() - *r.anchorMessage);
                          }
                      });
    EXPECT_EQ(emitted, n);
    // Every message body went through the replaced breaker.
    EXPECT_EQ(highestBuilt.load(), static_cast<long>(n) - 1);
    // Half batches of 128, the next one built while the current one is handed on.
    EXPECT_LE(mostAhead, 255);
    EXPECT_GE(mostAhead, 127);  // the first half batch, 0 to 127, before message 0 is handed on
}
