/*
 * Exercises MessageFilter and Excerpt. MessageFilter selects messages by day range in a time zone,
 * by sender and by search text. Excerpt splits a message list into kept runs and counted gaps
 * around picked IDs. Messages come from the local at() helper, and results are compared as ID
 * lists. One test checks fixed shapes and another checks invariants over random inputs.
 */
#include <gtest/gtest.h>

#include <random>

#include "BundleTestTools.h"
#include "exhibit-engine/bundle/MessageFilter.h"

using namespace courtleaf;

namespace {

// Builds a message with only the fields the filters read. The sender defaults to an e-mail handle,
// and the message is not from the owner.
Message at(std::string id, platform::Date date, std::string handle = "ann@example.com", bool fromMe = false,
           std::string text = "") {
    Message m;
    m.id = std::move(id);
    m.date = date;
    m.sender.handle = std::move(handle);
    m.isFromMe = fromMe;
    m.text = std::move(text);
    return m;
}

std::vector<std::string> ids(const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const Message& m : messages) out.push_back(m.id);
    return out;
}

}  // namespace

// days() widens its two instants to whole days in the given zone and sets endExclusive to the
// start of the following day. That is why this 23-hour day ends 23 hours after it starts, not 24.
TEST(MessageFilter, BoundsAndDaysAcrossSummerTime) {
    const ZoneRef berlin = ZoneRef::named("Europe/Berlin");
    // 31 March 2024 is 23 hours long in Berlin.
    const platform::Date dayStart = bundletest::wallClock("Europe/Berlin", 2024, 3, 31, 0, 0, 0);
    const platform::Date nextDay = bundletest::wallClock("Europe/Berlin", 2024, 4, 1, 0, 0, 0);
    ASSERT_EQ(nextDay - dayStart, 23 * 3600.0);
    const MessageFilter f = MessageFilter::days(dayStart + 5 * 3600, dayStart + 20 * 3600, berlin, std::nullopt,
                                                std::nullopt, false);
    EXPECT_EQ(f.start, dayStart);
    EXPECT_EQ(f.endExclusive, nextDay);
    // Half a second before the start is dropped and the start instant is kept. One millisecond
    // before the end is kept and the end itself is dropped.
    const std::vector<Message> messages{at("before", dayStart + -0.5), at("first", dayStart),
                                        at("last", nextDay + -0.001), at("next", nextDay)};
    EXPECT_EQ(ids(f.apply(messages)), (std::vector<std::string>{"first", "last"}));
    // With no bound on either side, no message is removed.
    const MessageFilter open = MessageFilter::days(std::nullopt, std::nullopt, berlin, std::nullopt, std::nullopt, false);
    EXPECT_EQ(open.apply(messages).size(), 4u);
}

// Search ignores case, accents and full-width forms, trims the term, and looks at text and
// attachment file names but not at recoveredText.
TEST(MessageFilter, SendersAndSearch) {
    const platform::Date d{1000};
    Message own = at("me", d, "x", true, "mine");
    Message ann = at("ann", d, "+49 30 1234567", false, "Caf\u00e9 at noon");
    Message bob = at("bob", d, "bob@example.com", false, "hello");
    bob.attachments = {Attachment("a", "Receipt-Cafe.pdf", std::nullopt, 1, std::nullopt)};
    Message hidden = at("hidden", d, "bob@example.com", false, "");
    hidden.recoveredText = "cafe";
    const std::vector<Message> all{own, ann, bob, hidden};

    struct Case {
        const char* name;
        MessageFilter filter;
        std::vector<std::string> expected;
    };
    // A null sender list applies no sender filter. An empty list keeps only owner messages when
    // the last flag is true, and nothing otherwise. Phone handles match after a tel: prefix and
    // formatting are dropped, and a national number matches the international handle.
    const std::vector<Case> cases{
        {"no senders keeps the owner", MessageFilter({}, {}, std::nullopt, std::nullopt, false), {"me", "ann", "bob", "hidden"}},
        {"empty senders with owner", MessageFilter({}, {}, std::nullopt, std::vector<std::string>{}, true), {"me"}},
        {"empty senders without owner", MessageFilter({}, {}, std::nullopt, std::vector<std::string>{}, false), {}},
        {"formatted number matches tel:",
         MessageFilter({}, {}, std::nullopt, std::vector<std::string>{"tel:+49 (30) 123-4567"}, false), {"ann"}},
        {"national number matches international",
         MessageFilter({}, {}, std::nullopt, std::vector<std::string>{"030 1234567"}, false), {"ann"}},
        {"blank search keeps all", MessageFilter({}, {}, std::string(" \n "), std::nullopt, false), {"me", "ann", "bob", "hidden"}},
        {"cafe finds Caf\u00e9 and a file name, not recovered text",
         MessageFilter({}, {}, std::string(" cafe "), std::nullopt, false), {"ann", "bob"}},
        {"full-width term finds ASCII", MessageFilter({}, {}, std::string("\uff28\uff25\uff2c\uff2c\uff2f"), std::nullopt, false), {"bob"}},
        {"accented capital term", MessageFilter({}, {}, std::string("CAF\u00c9"), std::nullopt, false), {"ann", "bob"}},
    };
    for (const Case& c : cases) EXPECT_EQ(ids(c.filter.apply(all)), c.expected) << c.name;
}

// Each pick keeps itself plus context neighbours on each side. Windows that overlap or touch join
// into one run, and each gap becomes an Omitted count. With picks 2 and 6 and context 1, the runs
// are 1-3 and 5-7 with gaps of 1, 1 and 2. With context 2 they are 0-4 and 4-8, which join into
// 0-8.
TEST(Excerpt, WindowsAndSegments) {
    std::vector<Message> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(at(std::to_string(i), platform::Date{double(i)}));
    auto shape = [](const Excerpt& e) {
        std::string s;
        for (const auto& seg : e.segments) {
            if (const auto* run = std::get_if<Excerpt::Run>(&seg)) {
                s += "[" + run->messages.front().id + "-" + run->messages.back().id + "]";
            } else {
                s += "(" + std::to_string(std::get<Excerpt::Omitted>(seg).count) + ")";
            }
        }
        return s;
    };
    EXPECT_EQ(shape(Excerpt(ten, {"2", "6"}, 1)), "(1)[1-3](1)[5-7](2)");
    EXPECT_EQ(shape(Excerpt(ten, {"2", "6"}, 2)), "[0-8](1)");
    EXPECT_EQ(shape(Excerpt(ten, {"3", "4"}, 0)), "(3)[3-4](5)");
    // Negative context behaves as zero.
    EXPECT_EQ(shape(Excerpt(ten, {"0", "9"}, -4)), "[0-0](8)[9-9]");
    EXPECT_EQ(shape(Excerpt(ten, {"2", "4"}, 0)), "(2)[2-2](1)[4-4](5)");
    // A pick that is absent from the list keeps nothing, so the whole list becomes one gap and
    // pickedIDs drops the unknown ID.
    const Excerpt none(ten, {"zz"}, 3);
    EXPECT_EQ(shape(none), "(10)");
    EXPECT_TRUE(none.pickedIDs.empty());
    EXPECT_TRUE(none.messages().empty());
    EXPECT_EQ(none.omittedCount(), 10);
    // Empty input gives no segments at all, not an empty gap.
    EXPECT_TRUE(Excerpt({}, {"a"}, 1).segments.empty());
    EXPECT_EQ(Excerpt(ten, {"5", "nope"}, 0).pickedIDs, (std::set<std::string>{"5"}));
}

// The fixed seed makes the 300 rounds repeatable. IDs can repeat, picks may be absent from the
// list, and context ranges from -1 to 3.
TEST(Excerpt, PropertyRunsAndGapsCoverTheInput) {
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        const int n = static_cast<int>(random() % 40);
        std::vector<Message> list;
        for (int i = 0; i < n; ++i) list.push_back(at("m" + std::to_string(random() % 30), platform::Date{double(i)}));
        std::set<std::string> picks;
        for (int k = static_cast<int>(random() % 5); k > 0; --k) picks.insert("m" + std::to_string(random() % 35));
        const int context = static_cast<int>(random() % 5) - 1;
        const Excerpt e(list, picks, context);
        // Kept plus omitted must equal the input size. No two neighbouring segments may share a
        // kind, and no segment may be empty.
        EXPECT_EQ(static_cast<int>(e.messages().size()) + e.omittedCount(), n);
        for (std::size_t i = 1; i < e.segments.size(); ++i) EXPECT_NE(e.segments[i].index(), e.segments[i - 1].index());
        for (const auto& seg : e.segments) {
            if (const auto* o = std::get_if<Excerpt::Omitted>(&seg)) {
                EXPECT_GE(o->count, 1);
            }
            if (const auto* r = std::get_if<Excerpt::Run>(&seg)) {
                EXPECT_FALSE(r->messages.empty());
            }
        }
        const auto kept = e.messages();
        std::size_t keptPicks = 0, inputPicks = 0;
        for (const Message& m : kept) keptPicks += picks.count(m.id);
        for (const Message& m : list) inputPicks += picks.count(m.id);
        // Every input message with a picked ID must be kept. Counting per message also covers
        // repeated IDs.
        EXPECT_EQ(keptPicks, inputPicks);
    }
}
