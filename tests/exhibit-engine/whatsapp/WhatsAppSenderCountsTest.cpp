#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "exhibit-engine/whatsapp/WhatsAppAnalysis.h"
#include "exhibit-engine/whatsapp/WhatsAppSenderSplit.h"

using namespace courtleaf;
using WhatsAppExportParser::Candidate;

namespace {

struct Chat {
    std::string text;
    std::vector<Candidate> headers;
};

// Lines "H <name>: <text>" with names that hold ": " (always, mostly or
// never followed by the same B), names in other scripts, lines that name no
// sender; each line a header.
Chat madeChat(std::mt19937& rng, int lines) {
    static const std::vector<std::string> names = {"Team: Anna", "Team: Bob", "Ops: Kai Meyer", "Anna", "Ольга",
                                                   "محمد", "\"Ann\"", "Re: x", "Lee: 12", "Sam: lower"};
    static const std::vector<std::string> texts = {"hello", "Re: hello", "Note: buy milk", "ok", "<attached: a.jpg>",
                                                   ""};
    Chat chat;
    std::uniform_int_distribution<std::size_t> name(0, names.size() - 1), text(0, texts.size() - 1);
    std::uniform_int_distribution<int> kind(0, 9);
    for (int i = 0; i < lines; ++i) {
        Candidate c;
        c.lineStart = static_cast<std::int64_t>(chat.text.size());
        c.prevLineEnd = i == 0 ? 0 : c.lineStart - 1;
        c.line = i + 1;
        chat.text += "H ";
        c.bodyStart = static_cast<std::int64_t>(chat.text.size());
        const int k = kind(rng);
        if (k == 0) chat.text += "Anna joined";
        else chat.text += names[name(rng)] + ": " + texts[text(rng)];
        chat.text += "\n";
        chat.headers.push_back(c);
    }
    return chat;
}

}  // namespace

// The counts made in stretches and put together answer as one pass of the
// sender split and ColonNameTally over the whole list, whether or not the
// scan split the lines beforehand.
TEST(WhatsAppSenderCounts, StretchesAnswerAsOnePassOverTheHeaders) {
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        Chat chat = madeChat(rng, 1 + round * 7);
        const std::string_view bytes = chat.text;
        const auto size = static_cast<std::int64_t>(bytes.size());
        std::uniform_int_distribution<int> coin(0, 1);
        for (auto& c : chat.headers)
            if (coin(rng)) c.split = packedSenderSplit(bytes, c.bodyStart, size);
        const std::unordered_set<std::string> none;
        // The expected: every header split in file order.
        std::vector<std::pair<std::string, std::int64_t>> expected;
        for (std::size_t i = 0; i < chat.headers.size(); ++i) {
            const auto& c = chat.headers[i];
            const std::int64_t bound = i + 1 < chat.headers.size() ? chat.headers[i + 1].prevLineEnd : size;
            const auto split = splitSender(bytes, c.bodyStart, std::min(c.bodyStart + 400, bound), none);
            if (!split) continue;
            auto it = std::find_if(expected.begin(), expected.end(), [&](const auto& p) { return p.first == split->name; });
            if (it == expected.end()) expected.emplace_back(split->name, 1);
            else ++it->second;
        }
        // Counted in stretches cut at random, joined in order.
        SenderCounts merged;
        std::uniform_int_distribution<int> cut(0, 5);
        SenderCounts part;
        for (std::size_t i = 0; i < chat.headers.size(); ++i) {
            const auto& c = chat.headers[i];
            const std::int64_t bound = i + 1 < chat.headers.size() ? chat.headers[i + 1].prevLineEnd : size;
            part.add(bytes, c, std::min(c.bodyStart + 400, bound), none, true);
            if (cut(rng) == 0) {
                merged.append(bytes, std::move(part));
                part = SenderCounts();
            }
        }
        merged.append(bytes, std::move(part));
        EXPECT_EQ(merged.senders(), expected) << "round " << round;
        EXPECT_EQ(merged.colonNameQuestions(bytes), colonNameQuestions(bytes, chat.headers)) << "round " << round;
        for (const auto& [name, n] : expected) EXPECT_EQ(merged.count(name), n);
    }
}

TEST(WhatsAppSenderCounts, AsksAboutANameAlwaysFollowedByTheSameName) {
    std::string text;
    std::vector<Candidate> headers;
    for (int i = 0; i < 5; ++i) {
        Candidate c;
        c.lineStart = static_cast<std::int64_t>(text.size());
        c.prevLineEnd = i == 0 ? 0 : c.lineStart - 1;
        text += "H ";
        c.bodyStart = static_cast<std::int64_t>(text.size());
        text += i == 4 ? "Bob: hi\n" : "Team: Anna: hello " + std::to_string(i) + "\n";
        headers.push_back(c);
    }
    SenderCounts counts;
    const std::unordered_set<std::string> none;
    for (std::size_t i = 0; i < headers.size(); ++i)
        counts.add(text, headers[i], static_cast<std::int64_t>(text.size()), none, true);
    const auto questions = counts.colonNameQuestions(text);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], (WhatsAppColonName{"Team", "Team: Anna", 4}));
}

// The senders' count takes a text that opens with "<" past the leading marks
// as marked content without asking: so does looksLikeMarkedContent.
TEST(WhatsAppSenderCounts, MarksBeforeAnAngleBracketAreMarkedContent) {
    for (const char* text : {"<attached: a.jpg>", "\u200E<attached: a.jpg>", " \u200F<x", "\uFEFF\t<", "\u2066\u202A<",
                             "\u061C<b", "\u200E\u200E<"})
        EXPECT_TRUE(looksLikeMarkedContent(text)) << text;
}
