/*
 * Turns redaction words into folded match keys and finds them in message text, reporting UTF-16
 * ranges. Words and text go through the same folding: ASCII letters are lower-cased, and other
 * scalars go through ICU case folding and NFD, losing diacritics, width variants and invisible
 * characters, with the results cached per thread. The constructor validates words, drops duplicate
 * keys, orders keys longest first and indexes short keys by their first scalar. search tries short
 * keys where that scalar occurs and runs Knuth-Morris-Pratt for long keys, and matchRanges maps
 * folded positions back to source spans. Redactions keep their terms and a SHA-256 of the visible
 * text, so refreshed can keep, re-find or drop ranges after the text changes.
 */
#include "exhibit-engine/model/RedactionMatcher.h"

#include <algorithm>
#include <unordered_map>

#include <openssl/evp.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace courtleaf {

namespace {

// Fetched once per process on first use. The result is null when ICU reports an error, and nfd
// then returns its input unchanged.
const icu::Normalizer2* nfdNormalizer() {
    static const icu::Normalizer2* n = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* p = icu::Normalizer2::getNFDInstance(status);
        return U_SUCCESS(status) ? p : nullptr;
    }();
    return n;
}

// Like nfdNormalizer but for NFKD. When this is null, width variants are kept as they are.
const icu::Normalizer2* nfkdNormalizer() {
    static const icu::Normalizer2* n = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* p = icu::Normalizer2::getNFKDInstance(status);
        return U_SUCCESS(status) ? p : nullptr;
    }();
    return n;
}

// Any failure returns the input itself, so folding degrades instead of failing.
icu::UnicodeString nfd(const icu::UnicodeString& s) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = nfdNormalizer();
    if (n == nullptr) return s;
    icu::UnicodeString out = n->normalize(s, status);
    return U_SUCCESS(status) ? out : s;
}

// Covers the three mark categories Mn, Mc and Me.
bool isCombiningMark(UChar32 c) {
    const int8_t t = u_charType(c);
    return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}

// Case-, diacritic- and width-insensitive folding without a locale, then NFD.
icu::UnicodeString foldInsensitive(const icu::UnicodeString& decomposed) {
    icu::UnicodeString cased(decomposed);
    // NFD after case folding splits precomposed letters into base plus marks, which the loop below
    // can then drop.
    cased.foldCase(U_FOLD_CASE_DEFAULT);
    cased = nfd(cased);
    icu::UnicodeString out;
    for (int32_t i = 0; i < cased.length();) {
        const UChar32 c = cased.char32At(i);
        i += U16_LENGTH(c);
        // Only nonspacing marks that also carry the Diacritic property are dropped. For example,
        // "é" becomes "e" plus U+0301, and then just "e".
        if (u_charType(c) == U_NON_SPACING_MARK && u_hasBinaryProperty(c, UCHAR_DIACRITIC)) continue;
        const int dt = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
        // Fullwidth and halfwidth forms take their compatibility decomposition and are case folded
        // again, so U+FF21 becomes "a".
        if ((dt == U_DT_WIDE || dt == U_DT_NARROW) && nfkdNormalizer() != nullptr) {
            UErrorCode status = U_ZERO_ERROR;
            icu::UnicodeString wide = nfkdNormalizer()->normalize(icu::UnicodeString(c), status);
            if (U_SUCCESS(status)) {
                wide.foldCase(U_FOLD_CASE_DEFAULT);
                out.append(wide);
                continue;
            }
        }
        out.append(c);
    }
    // The final NFD puts surviving marks in canonical order, so text and keys compare scalar by
    // scalar.
    return nfd(out);
}

std::vector<std::uint32_t> toScalars(const icu::UnicodeString& s) {
    std::vector<std::uint32_t> out;
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        i += U16_LENGTH(c);
        out.push_back(static_cast<std::uint32_t>(c));
    }
    return out;
}

// A mark folds away when "a" followed by the mark folds to a single scalar. The per-thread cache
// is emptied once it passes 4096 entries, to bound its size.
bool markFoldsAway(UChar32 mark) {
    thread_local std::unordered_map<UChar32, bool> cache;
    if (auto it = cache.find(mark); it != cache.end()) return it->second;
    icu::UnicodeString probe("a");
    probe.append(mark);
    const bool away = toScalars(foldInsensitive(nfd(probe))).size() == 1;
    if (cache.size() > 4096) cache.clear();
    cache.emplace(mark, away);
    return away;
}

// Item 2 of the folding: one non-ASCII scalar to a list of scalars.
std::vector<std::uint32_t> foldScalar(char32_t scalar) {
    const icu::UnicodeString folded = foldInsensitive(nfd(icu::UnicodeString(static_cast<UChar32>(scalar))));
    std::vector<std::uint32_t> out;
    for (std::uint32_t c : toScalars(folded)) {
        if (RedactionMatcher::isInvisible(c)) continue;
        // A mark left by foldInsensitive is still dropped if it would vanish after a base letter,
        // so a lone mark folds the same way.
        if (isCombiningMark(static_cast<UChar32>(c)) && markFoldsAway(static_cast<UChar32>(c))) continue;
        out.push_back(c);
    }
    return out;
}

// The fold of a scalar, remembered per thread (a pure function of the scalar):
// a direct table for the Basic Multilingual Plane, with the common case of a
// single folded scalar kept inline, and a map above it. An invisible scalar
// folds to nothing.
struct FoldCache {
    // All three sentinels lie above 0x10FFFF, so any value in `single` below `several` is a real
    // folded scalar.
    static constexpr std::uint32_t unknown = 0xFFFFFFFF, none = 0xFFFFFFFE, several = 0xFFFFFFFD;
    // Indexed by BMP scalar. Each entry holds the one folded scalar or a sentinel, and is written
    // at the same time as the matching `bmp` entry.
    std::vector<std::uint32_t> single = std::vector<std::uint32_t>(0x10000, unknown);
    std::vector<std::vector<std::uint32_t>> bmp = std::vector<std::vector<std::uint32_t>>(0x10000);
    std::unordered_map<char32_t, std::vector<std::uint32_t>> astral;
};

FoldCache& foldCache() {
    // Kept per thread, so no locking is needed, but each thread that folds builds its own pair of
    // 65,536-entry tables.
    thread_local FoldCache cache;
    return cache;
}

std::vector<std::uint32_t> computeFold(char32_t c) {
    return RedactionMatcher::isInvisible(c) ? std::vector<std::uint32_t>{} : foldScalar(c);
}

const std::vector<std::uint32_t>& cachedFold(char32_t scalar) {
    FoldCache& cache = foldCache();
    if (scalar < 0x10000) {
        if (cache.single[scalar] == FoldCache::unknown) {
            cache.bmp[scalar] = computeFold(scalar);
            const auto& f = cache.bmp[scalar];
            // Records the shape of the fold so that appendFold can skip the vector for the common
            // one-scalar case.
            cache.single[scalar] = f.empty() ? FoldCache::none : f.size() == 1 ? f[0] : FoldCache::several;
        }
        return cache.bmp[scalar];
    }
    if (auto it = cache.astral.find(scalar); it != cache.astral.end()) return it->second;
    // The map is emptied past 65,536 entries to keep its size bounded.
    if (cache.astral.size() > 65536) cache.astral.clear();
    return cache.astral.emplace(scalar, computeFold(scalar)).first->second;
}

// Appends the fold of a non-ASCII scalar; returns how many scalars it added.
inline std::size_t appendFold(std::vector<std::uint32_t>& out, char32_t c) {
    if (c < 0x10000) {
        const std::uint32_t single = foldCache().single[c];
        // Values below `several` are a computed single scalar. `unknown` and `several` fall
        // through to cachedFold, which computes the fold if needed.
        if (single < FoldCache::several) {
            out.push_back(single);
            return 1;
        }
        if (single == FoldCache::none) return 0;
    }
    const auto& folded = cachedFold(c);
    out.insert(out.end(), folded.begin(), folded.end());
    return folded.size();
}

struct Validated {
    std::string cleaned;
    std::vector<std::uint32_t> key;
    std::optional<std::string> reason;
};

// The order of the checks picks the reason. " " gives emptyReason and U+200B alone gives
// invisibleReason. U+0301 alone is visible but folds to an empty key, and all_of over an empty key
// is true, so it gives accentsReason.
Validated validate(std::string_view word) {
    if (platform::text::trimWhitespaceAndNewlines(word).empty()) return {{}, {}, std::string(RedactionMatcher::emptyReason)};
    std::string cleaned = RedactionMatcher::visibleCharacters(word);
    if (cleaned.empty()) return {{}, {}, std::string(RedactionMatcher::invisibleReason)};
    std::vector<std::uint32_t> key = RedactionMatcher::fold(cleaned).scalars;
    const bool blank = std::all_of(key.begin(), key.end(),
                                   [](std::uint32_t c) { return platform::text::isWhiteSpace(c); });
    if (blank) return {{}, {}, std::string(RedactionMatcher::accentsReason)};
    return {std::move(cleaned), std::move(key), std::nullopt};
}

}  // namespace

bool RedactionMatcher::isInvisible(char32_t c) {
    // Below U+00AD nothing counts as invisible, which gives a fast exit for ASCII. U+061C is
    // counted explicitly, alongside Default_Ignorable_Code_Point.
    if (c < 0xAD) return false;
    return c == 0x61C || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// Copies the UTF-8 bytes of each visible scalar and then trims the result, so U+200B followed by
// "name " gives "name".
std::string RedactionMatcher::visibleCharacters(std::string_view word) {
    std::string out;
    platform::text::forEachScalar(word, [&](char32_t c, std::size_t at, std::size_t n) {
        if (!isInvisible(c)) out.append(word.substr(at, n));
    });
    return platform::text::trimWhitespaceAndNewlines(out);
}

std::optional<std::string> RedactionMatcher::rejectionReason(std::string_view word) { return validate(word).reason; }

namespace {

// Copies the keys so search can tell whether they changed. Only keys of 1 to shortKey scalars are
// indexed; longer keys are left to the Knuth-Morris-Pratt pass. Index lists keep ascending key
// order, which is longest key first for keys built by the constructor.
std::shared_ptr<const RedactionMatcher::Dispatch> makeDispatch(const std::vector<std::vector<std::uint32_t>>& keys) {
    auto d = std::make_shared<RedactionMatcher::Dispatch>();
    d->keys = keys;
    d->ascii.resize(128);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (keys[k].empty() || keys[k].size() > RedactionMatcher::Dispatch::shortKey) continue;
        const std::uint32_t first = keys[k][0];
        if (first < 128) d->ascii[first].push_back(k);
        else d->other.emplace_back(first, k);
    }
    // Sorting lets lower_bound find the run of entries that share a first scalar.
    std::sort(d->other.begin(), d->other.end());
    return d;
}

}  // namespace

// For each key, the leftmost matches that do not overlap one another (after a
// match the search for that key resumes at the match's end), as a
// Knuth-Morris-Pratt search that restarts after each match finds them. Only
// positions whose scalar begins some key are tried.
template <class Found>
void RedactionMatcher::search(const std::vector<std::uint32_t>& text, Found&& found) const {
    // The dispatch only proposes keys by their first scalar; it is rebuilt
    // when the keys were changed after the matcher was made.
    const Dispatch* d = dispatch_.get();
    std::shared_ptr<const Dispatch> rebuilt;
    // The dispatch counts as current only if the key count matches and every first scalar matches.
    // Otherwise a temporary dispatch is built for this call alone.
    bool current = d && d->keys.size() == keys.size();
    for (std::size_t k = 0; current && k < keys.size(); ++k)
        current = !keys[k].empty() && !d->keys[k].empty() && keys[k][0] == d->keys[k][0];
    if (!current) {
        rebuilt = makeDispatch(keys);
        d = rebuilt.get();
    }
    std::array<std::size_t, 32> small{};
    std::vector<std::size_t> large;
    if (keys.size() > small.size()) large.assign(keys.size(), 0);
    // nextAllowed holds, per key, the first position where a new match may start. It lives on the
    // stack for up to 32 keys.
    std::size_t* nextAllowed = keys.size() > small.size() ? large.data() : small.data();
    const std::size_t n = text.size();
    const auto tryKey = [&](std::size_t k, std::size_t i) {
        const auto& key = keys[k];
        const std::size_t m = key.size();
        // `n - i` cannot underflow because i < n.
        if (i < nextAllowed[k] || m > n - i) return true;
        // Keys are short: an inline loop beats a call to memcmp.
        const std::uint32_t* t = text.data() + i;
        // Comparison starts at 1 because the dispatch chose this key by its first scalar.
        for (std::size_t j = 1; j < m; ++j)
            if (t[j] != key[j]) return true;
        // This makes matches of one key non-overlapping. For example, key "aa" in "aaa" matches at
        // 0, and position 1 is then skipped.
        nextAllowed[k] = i + key.size();
        return found(k, i);
    };
    // Short-key matches arrive in text order. Long-key matches are reported after all of them, so
    // found sees starts out of order across keys.
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t c = text[i];
        if (c < 128) {
            for (std::size_t k : d->ascii[c])
                if (!tryKey(k, i)) return;
        } else {
            // The pair {c, 0} sorts before every entry whose first scalar is c.
            auto it = std::lower_bound(d->other.begin(), d->other.end(), std::pair<std::uint32_t, std::size_t>{c, 0});
            for (; it != d->other.end() && it->first == c; ++it)
                if (!tryKey(it->second, i)) return;
        }
    }
    // Long keys: a Knuth-Morris-Pratt search that restarts after each match,
    // linear whatever the text.
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const auto& key = keys[k];
        const std::size_t m = key.size();
        if (m <= Dispatch::shortKey || m > n) continue;
        std::vector<std::size_t> fail(m, 0);
        // fail[i] is the length of the longest proper prefix of the key that is also a suffix of
        // key[0..i].
        for (std::size_t i = 1, q = 0; i < m; ++i) {
            while (q > 0 && key[i] != key[q]) q = fail[q - 1];
            if (key[i] == key[q]) ++q;
            fail[i] = q;
        }
        for (std::size_t i = 0, q = 0; i < n; ++i) {
            while (q > 0 && text[i] != key[q]) q = fail[q - 1];
            if (text[i] == key[q]) ++q;
            if (q == m) {
                // The start is i + 1 - m, so a 17-scalar key ending at i = 20 starts at 4.
                if (!found(k, i + 1 - m)) return;
                // Restarting from 0 rather than fail[m-1] keeps the next match of this key from
                // overlapping this one.
                q = 0;
            }
        }
    }
}

// Every output scalar records the UTF-16 span of the source scalar it came from. "ß" folds to
// "ss", and both entries span [0, 1). A scalar that folds to nothing adds no entries, but the unit
// counter still advances.
RedactionMatcher::Folded RedactionMatcher::fold(std::string_view text) {
    Folded f;
    f.scalars.reserve(text.size());
    f.starts.reserve(text.size());
    f.ends.reserve(text.size());
    std::int64_t unit = 0;
    platform::text::forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) {
        // Scalars above the BMP take two UTF-16 units, a surrogate pair.
        const std::int64_t width = c >= 0x10000 ? 2 : 1;
        if (c < 0x80) {
            // Only A-Z change on the ASCII path, the same rule hasMatch applies.
            f.scalars.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
            f.starts.push_back(unit);
            f.ends.push_back(unit + width);
        } else {
            for (std::size_t k = appendFold(f.scalars, c); k > 0; --k) {
                f.starts.push_back(unit);
                f.ends.push_back(unit + width);
            }
        }
        unit += width;
    });
    return f;
}

// Words are validated in order. Duplicates are found by folded key and the first word is kept, so
// "Café" then "CAFE" give one key with the term "Café".
RedactionMatcher::RedactionMatcher(const std::vector<std::string>& words) {
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> kept;
    for (const std::string& word : words) {
        Validated v = validate(word);
        if (v.reason) {
            rejected.push_back({word, *v.reason});
            continue;
        }
        const bool duplicate =
            std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.second == v.key; });
        if (!duplicate) kept.emplace_back(std::move(v.cleaned), std::move(v.key));
    }
    // stable_sort orders keys longest first and keeps input order among keys of equal length.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    for (auto& [term, key] : kept) {
        terms.push_back(std::move(term));
        keys.push_back(std::move(key));
    }
    dispatch_ = makeDispatch(keys);
}

// A match runs from the start of its first folded scalar to the end of its last. With key
// "strasse" in "Straße", the match starts at 0 and its last scalar "e" ends at 6, giving (0, 6).
std::vector<GraphemeRanges::Range> RedactionMatcher::matchRanges(std::string_view text) const {
    if (keys.empty() || text.empty()) return {};
    const Folded f = fold(text);
    // Text made only of invisible characters folds to nothing.
    if (f.scalars.empty()) return {};
    std::vector<GraphemeRanges::Range> found;
    search(f.scalars, [&](std::size_t k, std::size_t s) {
        const std::int64_t start = f.starts[s];
        found.emplace_back(start, f.ends[s + keys[k].size() - 1] - start);
        return true;
    });
    // expand widens the ranges to whole characters, giving the sorted, disjoint ranges the header
    // promises.
    return GraphemeRanges::expand(found, text);
}

// Every match covers at least one unit of the text, so any match means a range.
bool RedactionMatcher::hasMatch(std::string_view text) const {
    if (keys.empty() || text.empty()) return false;
    // The folded scalars alone (no source spans), in a buffer kept per thread.
    thread_local std::vector<std::uint32_t> scalars;
    scalars.clear();
    scalars.reserve(text.size());
    // This is the same folding as fold but without spans. The loop has no other step, so it relies
    // on scalarAt moving i past the decoded scalar.
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            scalars.push_back(b >= 'A' && b <= 'Z' ? b + 32u : b);
            ++i;
            continue;
        }
        const char32_t c = platform::text::scalarAt(text, i);
        appendFold(scalars, c);
    }
    bool any = false;
    search(scalars, [&](std::size_t, std::size_t) {
        any = true;
        // Returning false stops the search at the first match.
        return false;
    });
    return any;
}

std::vector<TextRange> RedactionMatcher::ranges(const std::vector<std::string>& words, std::string_view text) {
    std::vector<TextRange> out;
    // A new matcher is built on every call, and (location, length) pairs become [start, end)
    // ranges.
    for (const auto& [location, length] : RedactionMatcher(words).matchRanges(text))
        out.emplace_back(location, location + length);
    return out;
}

// Each byte is written high nibble first, so 0x3c becomes "3c".
std::string sha256Hex(const std::array<std::uint8_t, 32>& digest) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : digest) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0x0F]);
    }
    return out;
}

std::string textSHA256(std::string_view text) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    // Hashes the UTF-8 bytes. `length` receives the digest size.
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return sha256Hex(digest);
}

// The bool is true only on the `dropped` path.
std::pair<Redaction, bool> refreshed(const Redaction& r, const Message& message) {
    const std::string& v = message.visibleText();
    const std::int64_t length = platform::text::utf16Length(v);
    const std::string hash = textSHA256(v);
    Redaction out = r;
    // Dropping clears the ranges and sets redactText, so the whole visible text is hidden. The new
    // hash is stored so later refreshes of the same text stay unchanged.
    const auto dropped = [&] {
        out.ranges = std::vector<TextRange>{};
        out.textSHA256 = hash;
        out.redactText = true;
        return std::pair<Redaction, bool>{out, true};
    };
    // A redaction built from words gets its ranges here on first refresh. It stays in force only
    // if it was and something was found.
    if (r.wordsOnly) {
        std::vector<TextRange> found = RedactionMatcher::ranges(r.terms, v);
        out.redactText = r.redactText && !found.empty();
        out.ranges = std::move(found);
        out.textSHA256 = hash;
        out.wordsOnly = false;
        return {out, false};
    }
    // With no text redaction, or no ranges, there is nothing to fit.
    if (!r.redactText || r.ranges.empty()) return {out, false};
    // An unchanged hash means the text is unchanged and the stored ranges still apply.
    if (r.textSHA256 && *r.textSHA256 == hash) return {out, false};
    // Ranges are re-found from the terms in the new text. If none are found, the whole text is
    // hidden.
    if (!r.terms.empty()) {
        std::vector<TextRange> found = RedactionMatcher::ranges(r.terms, v);
        if (found.empty()) return dropped();
        out.ranges = std::move(found);
        out.textSHA256 = hash;
        return {out, false};
    }
    // Selected ranges without terms cannot be placed in changed text, so a differing hash drops
    // them.
    if (r.textSHA256) return dropped();
    // Without a hash, the ranges are kept only if each lies within 0 and the text's UTF-16 length.
    const bool fits = std::all_of(r.ranges.begin(), r.ranges.end(),
                                  [&](const TextRange& x) { return x.first >= 0 && x.second <= length; });
    if (fits) return {out, false};
    return dropped();
}

std::pair<Redaction, bool> Redaction::refreshed(const Message& message) const {
    return courtleaf::refreshed(*this, message);
}

namespace RedactionLocator {

namespace {

std::vector<TextRange> toTextRanges(const std::vector<GraphemeRanges::Range>& ranges) {
    std::vector<TextRange> out;
    for (const auto& [location, length] : ranges) out.emplace_back(location, location + length);
    return out;
}

}  // namespace

// One matcher serves every place. If no word survives validation, no places are searched.
std::vector<Match> matches(const std::vector<std::string>& words, const Message& message) {
    const RedactionMatcher matcher(words);
    std::vector<Match> out;
    if (matcher.keys.empty()) return out;
    const auto search = [&](std::string_view text, Place place) {
        std::vector<TextRange> ranges = toTextRanges(matcher.matchRanges(text));
        if (!ranges.empty()) out.push_back({place, std::move(ranges)});
    };
    search(message.text, {Place::Kind::text, 0});
    // Recovered text is searched only if it differs from the text, so identical text is not
    // counted twice.
    if (message.recoveredText && *message.recoveredText != message.text)
        search(*message.recoveredText, {Place::Kind::recoveredText, 0});
    // Empty earlier versions and empty reactions are skipped. Only places with at least one range
    // are recorded, together with their index.
    for (std::size_t i = 0; i < message.previousVersions.size(); ++i)
        if (!message.previousVersions[i].text.empty())
            search(message.previousVersions[i].text, {Place::Kind::earlierVersion, static_cast<int>(i)});
    for (std::size_t i = 0; i < message.reactions.size(); ++i)
        if (!message.reactions[i].empty()) search(message.reactions[i], {Place::Kind::reaction, static_cast<int>(i)});
    return out;
}

std::vector<Match> matches(std::string_view term, const Message& message) {
    return matches(std::vector<std::string>{std::string(term)}, message);
}

// Reactions are not counted. With 2 ranges in the text, 1 in recovered text and 3 in earlier
// versions, the result is (3, 3).
std::pair<std::size_t, std::size_t> hitCounts(const std::vector<std::string>& words, const Message& message) {
    std::pair<std::size_t, std::size_t> counts{0, 0};
    for (const Match& m : matches(words, message)) {
        if (m.place.kind == Place::Kind::text || m.place.kind == Place::Kind::recoveredText)
            counts.first += m.ranges.size();
        else if (m.place.kind == Place::Kind::earlierVersion)
            counts.second += m.ranges.size();
    }
    return counts;
}

Redaction redaction(const std::vector<TextRange>& selecting, const Message& message, bool redactAttachments) {
    const std::string& v = message.visibleText();
    const std::int64_t length = platform::text::utf16Length(v);
    std::vector<std::string> terms;
    for (const auto& [start, end] : selecting) {
        // Skips ranges that are negative, empty or past the UTF-16 length of the visible text.
        if (start < 0 || end <= start || end > length) continue;
        std::string piece = platform::text::utf16Slice(v, start, end);
        // Selected pieces that would be rejected as words are not kept as terms, and identical
        // pieces are kept once.
        if (RedactionMatcher::rejectionReason(piece)) continue;
        if (std::find(terms.begin(), terms.end(), piece) == terms.end()) terms.push_back(std::move(piece));
    }
    Redaction r(message.evidenceID, selecting, true, redactAttachments);
    r.terms = std::move(terms);
    // The terms and the hash let refreshed re-find or drop the selection when the text changes.
    r.textSHA256 = textSHA256(v);
    return r;
}

Redaction redaction(const std::vector<std::string>& words, const Message& message, bool redactAttachments) {
    Redaction r(message.evidenceID, {}, true, redactAttachments);
    // Terms are stored as given, not cleaned.
    for (const std::string& w : words)
        if (!RedactionMatcher::rejectionReason(w)) r.terms.push_back(w);
    r.textSHA256 = textSHA256(message.visibleText());
    // wordsOnly makes the next refreshed call compute the ranges.
    r.wordsOnly = true;
    return r;
}

}  // namespace RedactionLocator

}  // namespace courtleaf
