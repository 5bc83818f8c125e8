#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "exhibit-engine/model/ExhibitRecords.h"
#include "exhibit-engine/model/GraphemeRanges.h"
#include "exhibit-engine/model/Message.h"
#include "exhibit-engine/model/ModelHash.h"

// Redaction words validated and folded into match keys, found in any text
// whatever its letter case, accents, width variants or invisible characters,
// and reported as UTF-16 ranges widened to whole characters.
namespace courtleaf {

class RedactionMatcher {
public:
    struct Rejected {
        std::string term;    // as passed in
        std::string reason;  // one of the three texts below
        friend bool operator==(const Rejected&, const Rejected&) = default;
        auto fields() const { return std::tie(term, reason); }
    };

    static constexpr std::string_view emptyReason = "the word is empty";
    static constexpr std::string_view invisibleReason =
        "the word has only invisible characters (such as zero-width spaces or direction marks)";
    static constexpr std::string_view accentsReason =
        "the word has only accents or combining marks, which matching ignores";

    std::vector<std::string> terms;               // cleaned, in key order (longest key first)
    std::vector<Rejected> rejected;               // in the order given
    std::vector<std::vector<std::uint32_t>> keys;  // parallel to terms

    RedactionMatcher() = default;
    explicit RedactionMatcher(const std::vector<std::string>& words);

    // (location, length) in UTF-16 units: sorted, disjoint, on cluster boundaries.
    std::vector<GraphemeRanges::Range> matchRanges(std::string_view text) const;
    bool hasMatch(std::string_view text) const;
    // [start, end) ranges of a matcher of `words` in `text`.
    static std::vector<TextRange> ranges(const std::vector<std::string>& words, std::string_view text);
    static std::optional<std::string> rejectionReason(std::string_view word);
    static std::string visibleCharacters(std::string_view word);
    static bool isInvisible(char32_t scalar);

    // A folded text: its scalars and, for each, the UTF-16 span of the source
    // scalar it came from.
    struct Folded {
        std::vector<std::uint32_t> scalars;
        std::vector<std::int64_t> starts;
        std::vector<std::int64_t> ends;
    };
    static Folded fold(std::string_view text);

    auto fields() const { return std::tie(terms, rejected, keys); }
    friend bool operator==(const RedactionMatcher& a, const RedactionMatcher& b) {
        return a.terms == b.terms && a.rejected == b.rejected && a.keys == b.keys;
    }

    // Which keys begin with a scalar: built with the matcher, used while its
    // keys are unchanged.
    struct Dispatch {
        // Keys up to this length are tried where their first scalar occurs
        // (at most this many comparisons each); longer keys are searched
        // with a Knuth-Morris-Pratt search, so no text costs more than linear time.
        static constexpr std::size_t shortKey = 16;
        std::vector<std::vector<std::uint32_t>> keys;
        std::vector<std::vector<std::size_t>> ascii;  // 128 lists of key indexes
        std::vector<std::pair<std::uint32_t, std::size_t>> other;  // (first scalar, key index), sorted
    };

private:
    // Calls found(key index, start) for every match, non-overlapping per key;
    // stops early when found returns false.
    template <class Found>
    void search(const std::vector<std::uint32_t>& text, Found&& found) const;
    std::shared_ptr<const Dispatch> dispatch_;
};

// SHA-256 of the UTF-8 bytes as 64 lower-case hexadecimal digits.
std::string textSHA256(std::string_view text);
// Each digest byte as "%02x", joined without separator.
std::string sha256Hex(const std::array<std::uint8_t, 32>& digest);

// The redaction fitted to the message's visible text, and whether its old
// ranges had to be dropped (the whole visible text is then hidden).
std::pair<Redaction, bool> refreshed(const Redaction& redaction, const Message& message);

namespace RedactionLocator {

struct Place {
    enum class Kind { text, recoveredText, earlierVersion, reaction };
    Kind kind = Kind::text;
    int index = 0;  // position for earlierVersion and reaction
    friend bool operator==(const Place&, const Place&) = default;
    auto fields() const { return std::tie(kind, index); }
};

struct Match {
    Place place;
    std::vector<TextRange> ranges;
    friend bool operator==(const Match&, const Match&) = default;
    auto fields() const { return std::tie(place, ranges); }
};

std::vector<Match> matches(const std::vector<std::string>& words, const Message& message);
std::vector<Match> matches(std::string_view term, const Message& message);
// (ranges in text and recovered text, ranges in earlier versions).
std::pair<std::size_t, std::size_t> hitCounts(const std::vector<std::string>& words, const Message& message);
Redaction redaction(const std::vector<TextRange>& selecting, const Message& message, bool redactAttachments);
Redaction redaction(const std::vector<std::string>& words, const Message& message, bool redactAttachments);

}  // namespace RedactionLocator

}  // namespace courtleaf

COURTLEAF_MODEL_HASH(courtleaf::RedactionMatcher)
COURTLEAF_MODEL_HASH(courtleaf::RedactionLocator::Match)
