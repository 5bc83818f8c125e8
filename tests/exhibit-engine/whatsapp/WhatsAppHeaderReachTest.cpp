/*
 * Checks the reach that parseHeader and parseLooseHeader report, which is how far into the window
 * the grammar looked. For every line and every prefix length k, a reading whose reach is at most k
 * must equal the reading of the whole window. fields() flattens an optional Header into one tuple
 * so that whole readings compare with a single EXPECT_EQ. The count settledEarly makes sure some
 * strict prefix actually settles, so the test cannot pass with no comparisons made.
 */
#include <gtest/gtest.h>

#include <string>

#include "exhibit-engine/whatsapp/WhatsAppHeaderGrammar.h"
#include "platform/TextUnicode.h"

using namespace courtleaf;
using namespace courtleaf::WhatsAppExportParser;

namespace {

// Everything a reading of a header gives, as one comparable tuple.
auto fields(const std::optional<Header>& h) {
    // A refusal becomes false followed by default values, so two refusals compare equal and the
    // leading flag alone separates any refusal from any reading. bodyScalars is included, so a
    // prefix must also agree on where the body starts.
    return h ? std::make_tuple(true, h->n1, h->n2, h->n3, h->d1, h->d3, h->hour, h->minute, h->second, h->era,
                               h->namedMonth, h->ampm, h->markerWord, h->cls, h->bodyScalars)
             : std::make_tuple(false, std::int64_t{}, std::int64_t{}, std::int64_t{}, std::int64_t{}, std::int64_t{},
                               std::int64_t{}, std::int64_t{}, std::int64_t{}, std::uint8_t{}, false, AMPM{},
                               std::string{}, HeaderClass{}, std::int64_t{});
}

// The scan reads a short start of each window first and keeps that reading
// when the grammar asked about no scalar beyond it: for every start of every
// line, a reading whose reach stays inside the start is the whole window's.
TEST(WhatsAppHeaderReach, AReadingInsideItsReachIsTheWholeWindows) {
    // The lines repeat the grammar tables and add cases whose reach matters: a header without a
    // body, a bare date, a bare time, a long run of marks before the bracket, a long unknown
    // phrase after the time, a long non-Latin sender, ten one-letter words, and forty plain
    // numbers.
    const std::string lines[] = {
        "[31/12/2025, 21:05:09] Name: text",
        "\u200E[31/12/2025, 21:05:09] Name: text",
        "[12/31/25, 9:05:09\u202FPM] Name: text",
        "31/12/25, 9:05 pm - Name: text",
        "31/12/25, 9:05\u202Fpm - Name: text",
        "12/31/25, 21:05 pm - Name: text",
        "12/31/25, am 21:05 - Name: text",
        "01/01/2019, 11:25 a. m. - John Doe: x",
        "1/2/2019, 11:25 A.M. - Name: text",
        "31.12.25, 21:05 - Name: text",
        "31/12/2025 um 21:05 - Name: text",
        "31/12/2025 à 21:05 - Name: text",
        "31/12/25 14.56.01: Name: text",
        "[31/12/25 14.56.01] Name: text",
        "31/12/25, 9:05 xyz - Name: text",
        "31/12/25, xyz 9:05 - Name: text",
        "2025/12/31 21:05, Name: text",
        "31/12/2025, 21:05: Name: text",
        "31/12/2025, 21:05 \u2013 Name: text",
        "31/12/2025, 21:05 - Name",
        "2025-12-31 21:05:09 - Name: text",
        "31/12 2025, 21:05 - Name: text",
        "31/12\u200F2025, 21:05 - Name: text",
        "31/12/R7, 9:05 - Name: text",
        "\u0663\u0661/\u0661\u0662/\u0662\u0660\u0662\u0665\u060C \u0669:\u0660\u0665 \u0645 - Name: text",
        "\u06F1\u06F4\u06F0\u06F2/\u06F1\u06F2/\u06F2\u06F9\u060C \u06F2\u06F1:\u06F0\u06F5 - Name: text",
        "\u0969\u0967/\u0967\u0968/\u0968\u0966\u0968\u096B, \u0967\u0966:\u0966\u096B - Name: text",
        "12 \u0631\u0645\u0636\u0627\u0646 1446 \u0641\u064A 9:05 \u0645 - Name: text",
        "[2025/12/31 \u4E0B\u53489:05:09] Name: text",
        "2025/12/31 \u5348\u5F8C9:05 - Name: text",
        "2025\u5E7412\u670831\u65E5 21:05 - Name: text",
        "[\uC624\uD6C4 9:05, 2025. 12. 31.] Name: text",
        "2025\uB144 12\uC6D4 31\uC77C \uC624\uD6C4 9:05 - Name: text",
        "31/12/2567 21:05 - Name: text",
        "31/12/2025, 9:05 \u03BC.\u03BC. - Name: text",
        "31/12/2025, 9:05 \u03C0\u03BC - Name: text",
        "31/12/2025 21h05 - Name: text",
        "31/12/2025 21 h 05 - Name: text",
        "[9:05 pm, 31/12/2025] Name: text",
        "[21:05, 31/12/2025] Name: text",
        "24/3/5, 10:00 - Name: text",
        "31/12/2025, 11:30 \u591C\u4E2D - Name: text",
        "31/12/2025 kl. 21:05 - Name: text",
        "31/12/2025, 21:05 Uhr - Name: text",
        "[R7/12/31 \u5348\u5F8C9:05:09] Name: text",
        "[31/12/R7 \u5348\u5F8C9:05:09] Name: text",
        "31/12/202, 21:05 - Name: text",
        "2025/12/2025, 21:05 - Name: text",
        "31/12/2025, 21:05:",
        "12/31/25, 21:05 am - Name: text",
        "31/12/R2025, 9:05 - Name: text",
        "31/12/2025, 21:05 Name: text",
        "Call me at 10 tomorrow",
        "31/12/2025, 21:5 - Name: text",
        "31/12/2025, 15:05 am - Name",
        "[31.12.25, 21:05:09 (GMT)] Name: text",
        "31/12/2025, 21:05 xyz Name: text",
        "31/12/2025 a b c d e 21:05 - Name: text",
        "31/12/2025, 21:05 - ",
        "31/12/2025 ",
        "21:05 - Name: text",
        "31/12/2025, 21:05",
        "31.12.25, 24:05 - Name: text",
        "31.12.25, 21:65 - Name: text",
        "31.123.25, 21:05 - Name: text",
        "1.2.3.4.5.6.7 - Name",
        "Name 1.2.3.4.5 - x",
        "\u0634\u0627\u0645",
        "\u200E\u200E\u200E\u200E\u200E\u200E\u200E\u200E\u200E\u200E\u200E\u200E\u200E\u200E\u200E\u200E\u200E\u200E[31/12/2025, 21:05:09] Name: text",
        "31/12/2025, 9:05 \u0642\u0628\u0644 \u0627\u0644\u0638\u0647\u0631 \u0628\u0643\u062B\u064A\u0631 \u062C\u062F\u0627 - Name: text",
        "[31/12/2025, 21:05:09] J\u00FCrgen Wei\u00DF \u0410\u043B\u0435\u043A\u0441\u0435\u0439 \u0645\u062D\u0645\u062F: \u043F\u0440\u0438\u0432\u0435\u0442 \u043F\u0440\u0438\u0432\u0435\u0442",
        "31/12/2025 \u0430 \u0431 \u0432 \u0433 \u0434 \u0435 \u0436 \u0437 \u0438 \u043A 21:05 - Name: text",
        "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32 33 34 35 36 37 38 39 40"};
    // This counts prefixes shorter than the window whose reading already matched the whole one.
    int settledEarly = 0;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // This is the same 160-byte window that window() builds in the grammar test.
        const std::u32string whole =
            platform::text::toScalars(std::string_view(line).substr(0, std::min<std::size_t>(160, line.size())));
        const auto full = fields(parseHeader(whole));
        const auto loose = fields(parseLooseHeader(whole));
        // The bound is inclusive, so k also reaches the whole window and the empty prefix k = 0 is
        // tried as well.
        for (std::size_t k = 0; k <= whole.size(); ++k) {
            const std::u32string_view start = std::u32string_view(whole).substr(0, k);
            // Reset before each call so that the reported reach belongs to this prefix alone.
            std::size_t reach = 0;
            const auto part = fields(parseHeader(start, nullptr, &reach));
            // When reach exceeds k, the reading depended on scalars beyond the prefix and may
            // differ from the whole window's, so it is not compared.
            if (reach <= k) {
                EXPECT_EQ(part, full) << k;
                if (k < whole.size()) ++settledEarly;
            }
            // The loose grammar reports its own reach, which is checked separately from the strict
            // one.
            std::size_t looseReach = 0;
            const auto loosePart = fields(parseLooseHeader(start, &looseReach));
            if (looseReach <= k) {
                EXPECT_EQ(loosePart, loose) << k;
            }
        }
    }
    // Without this guard, a parser that always reported a reach past the prefix would skip every
    // comparison and still pass.
    EXPECT_GT(settledEarly, 0);
}

}  // namespace
