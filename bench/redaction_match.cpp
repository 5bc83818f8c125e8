// Redaction matching over many messages against `grep -c -i -F -f` on the same
// texts and words, in the same run. Two corpora: ASCII-heavy and CJK/emoji-
// heavy. Prints MB/s of both and the ratio of the times (matcher / grep;
// target: within 8x).
//
//   SNAPWARDEN_BENCH_MESSAGES  messages per corpus (default 50,000)
//   SNAPWARDEN_BENCH_ROUNDS    rounds (default 3; the best counts)

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "exhibit-engine/model/RedactionMatcher.h"

using namespace benchsupport;

namespace {

// Builds count messages of 6 to 25 tokens each. Each token is one of the redaction words with a
// chance of 1 in 40, and otherwise a filler token from the list for the chosen script. The
// generator's fixed seed gives the same corpus on every run.
std::vector<std::string> corpus(bool cjk, std::int64_t count, const std::vector<std::string>& words) {
    static const char* ascii[] = {"the", "meeting", "is", "at", "noon", "tomorrow", "please", "call", "me", "back",
                                  "ok", "thanks", "see", "you", "soon", "Bank", "transfer", "sent", "to", "account"};
    // Filler for the CJK/emoji corpus: multi-byte UTF-8 tokens, some made of several code points,
    // plus one accented Latin word.
    static const char* wide[] = {"\u6211", "\u4eec", "\u660e\u5929", "\u89c1", "\U0001F600", "\U0001F44D\U0001F3FD",
                                 "\u4f1a\u8bae", "\u4e1c\u4eac", "\u8c22\u8c22", "\U0001F468\u200D\U0001F469",
                                 "\u597d", "\u7684", "caf\u00E9", "\uFF21\uFF22"};
    std::mt19937 rng(7);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        std::string m;
        const int n = 6 + static_cast<int>(rng() % 20);
        for (int k = 0; k < n; ++k) {
            if (rng() % 40 == 0) m += words[rng() % words.size()];
            else m += cjk ? wide[rng() % std::size(wide)] : ascii[rng() % std::size(ascii)];
            // A CJK token is followed by a space only about half the time, so words often run into
            // their neighbours. The ASCII corpus always adds a space and draws no number here.
            m += cjk && rng() % 2 ? "" : " ";
        }
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace

int main() {
    const std::int64_t count = envNumber("SNAPWARDEN_BENCH_MESSAGES", 50000);
    const int rounds = static_cast<int>(envNumber("SNAPWARDEN_BENCH_ROUNDS", 3));
    ScratchFolder dir(benchBase(), "redaction-bench-");
    if (!dir) return 1;
    for (bool cjk : {false, true}) {
        std::vector<std::string> words;
        // The ASCII words are Smith0 to Smith19. The CJK words alternate between the accented
        // Latin stem for even i and a CJK stem for odd i, each with i appended.
        for (int i = 0; i < 20; ++i)
            words.push_back(cjk ? (i % 2 ? "\u4e1c\u4eac" + std::to_string(i) : "Caf\u00E9" + std::to_string(i))
                                : "Smith" + std::to_string(i));
        // Word 0 is also one of the filler tokens, so matches come from the filler as well as from
        // the 1-in-40 insertions.
        words[0] = cjk ? "\u4e1c\u4eac" : "transfer";
        const auto texts = corpus(cjk, count, words);
        std::int64_t bytes = 0;
        {
            std::ofstream t(dir / "texts.txt"), w(dir / "words.txt");
            // bytes counts each message plus its newline, which is exactly what grep reads, so
            // both MB/s figures share one base.
            for (const auto& s : texts) t << s << "\n", bytes += static_cast<std::int64_t>(s.size()) + 1;
            for (const auto& s : words) w << s << "\n";
        }
        const courtleaf::RedactionMatcher matcher(words);
        std::size_t hits = 0;
        const double ours = bestOf(rounds, [&] {
            // The count is reset inside the round, so hits holds the last round's count rather
            // than a sum over all rounds.
            hits = 0;
            for (const auto& s : texts) hits += matcher.hasMatch(s) ? 1 : 0;
        });
        double grep = 1e300;
        for (int i = 0; i < rounds; ++i) {
            // -c prints a count of matching lines and -i ignores case. The output is discarded, so
            // only grep's time is used.
            const ToolRun run = timeTool({"grep", "-c", "-i", "-F", "-f", (dir / "words.txt").string(),
                                          (dir / "texts.txt").string()},
                                         ToolOutput::discard);
            grep = std::min(grep, run.seconds);
        }
        std::printf("%s: %lld messages, %.1f MB, %zu with a match\n", cjk ? "CJK/emoji" : "ASCII",
                    static_cast<long long>(count), bytes / 1e6, hits);
        std::printf("  matcher %.1f MB/s, grep %.1f MB/s, ratio %.2fx (target <= 8x)\n", bytes / 1e6 / ours,
                    bytes / 1e6 / grep, ours / grep);
    }
    return 0;
}
