#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// When two handles (phone numbers, e-mail addresses, other messaging
// addresses) denote the same person: their normal form, phone-number tests,
// national and international forms, candidate keys for indexes, the pairwise
// match under an optional default calling code, and the choice of that code.
// A calling code is one to three ASCII digits without "+".
//
// Note: normalize() is not idempotent ("tel:e:x" gives "e:x", whose normal
// form is "x"); nothing here caches on that assumption.
namespace courtleaf {

struct HandleIdentity {
    HandleIdentity() = delete;

    // Calling code to the trunk prefixes a local number may carry.
    static const std::map<std::string, std::vector<std::string>>& trunkPrefixes();
    static const std::vector<int>& twoDigitCallingCodes();                  // 44 codes
    static const std::map<std::string, std::string>& regionCallingCodes();  // 68 regions

    static std::string normalize(std::string_view handle);
    static bool isPhoneNumber(std::string_view text);
    static bool isInternational(std::string_view text);
    static std::optional<std::size_t> callingCodeLength(std::string_view digits);
    static std::optional<std::string> callingCode(std::string_view international);  // callingCode(ofInternational:)
    static std::vector<std::string> nationalNumbers(std::string_view normalized);
    static std::optional<std::string> localDigits(std::string_view normalized);
    static std::vector<std::string> nationalForms(std::string_view local, std::string_view callingCode,
                                                  bool includingCodePrefix);
    static std::vector<std::string> candidateKeys(std::string_view normalized);
    static std::optional<std::string> international(std::string_view handle, std::string_view callingCode);
    static bool sameNumber(std::string_view international, std::string_view local);
    static bool matches(std::string_view a, std::string_view b,
                        const std::optional<std::string>& callingCode = std::nullopt);
    // The owner's international code, else the locale's region (an ICU locale
    // identifier such as "en_GB"; "" or "C" has no region), else none.
    static std::optional<std::string> callingCode(const std::optional<std::string>& ownerHandle,
                                                  std::string_view locale);
    static std::optional<std::string> callingCodeForRegion(std::string_view region);

    // The user's locale from LC_ALL, LC_MESSAGES or LANG ("" for C and POSIX).
    static std::string currentLocale();

    // The same operations on handles that are already normalised.
    static bool matchesNormalized(std::string_view a, std::string_view b,
                                  const std::optional<std::string>& callingCode);
    static std::optional<std::string> internationalOfNormalized(std::string_view normalized,
                                                                std::string_view callingCode);

    class IdTable;
    template <class Value>
    class Index;

private:
    // normalize() once prefixes, format characters and outer white space are gone.
    static std::string normalizeCleaned(std::string_view cleaned);

public:
    class Canonicalizer;
};

// Ids of strings kept in a vector beside it, found by their text: an
// open-addressing table whose slots hold an id and 32 bits of its hash. It
// holds no pointers, so a copy or a move of the owner stays valid as it is.
class HandleIdentity::IdTable {
public:
    static constexpr std::uint32_t none = 0xFFFFFFFFu;

    static std::uint32_t hash(std::string_view text);

    // The id of `text` in `strings`, else `none`.
    std::uint32_t find(std::string_view text, const std::vector<std::string>& strings) const;
    // The id of `text` in `strings`, appending it when new (its id is then
    // the old size of `strings`); true when it was appended. `textHash` is
    // hash(text).
    std::pair<std::uint32_t, bool> intern(std::string&& text, std::uint32_t textHash,
                                          std::vector<std::string>& strings);
    void reserve(std::size_t count);
    // Asks the processor to fetch the first slot that a text of this hash
    // probes, so that interning it later waits less for memory.
    void prefetch(std::uint32_t textHash) const {
        if (slots_.empty()) return;
        const std::uint64_t* slot = &slots_[textHash & (slots_.size() - 1)];
#if defined(__x86_64__)
        // GCC 12 drops __builtin_prefetch on this address as dead code.
        asm volatile("prefetcht0 %0" : : "m"(*slot));
#else
        __builtin_prefetch(slot);
#endif
    }

private:
    void rehash(std::size_t capacity);

    std::vector<std::uint64_t> slots_;  // 0: empty; else hash << 32 | (id + 1)
    std::size_t used_ = 0;
};

// Values (contact names and the like) filed by handle and found under the
// matching rules. Lookups read the exact entry and the few entries of the
// handle's candidate keys; the full match decides.
//
// Each normalised handle and each candidate key is stored once; the pairs
// (handle, value) and their filings under candidate keys are lists of
// numbers in flat vectors, so that filing many contacts allocates little.
template <class Value>
class HandleIdentity::Index {
public:
    std::optional<std::string> callingCode;

    explicit Index(std::optional<std::string> code = std::nullopt) : callingCode(std::move(code)) {}
    Index(const std::vector<std::pair<std::string, Value>>& pairs, std::optional<std::string> code = std::nullopt)
        : callingCode(std::move(code)) {
        reserve(pairs.size());
        for (const auto& [handle, value] : pairs) insert(value, handle);
    }

    // Room for `count` pairs.
    void reserve(std::size_t count) {
        handles_.reserve(count);
        firstPair_.reserve(count);
        lastPair_.reserve(count);
        pairs_.reserve(count);
        handleIds_.reserve(count);
    }

    // A handle made ready for filing: normalised, with its candidate keys
    // found and the memory that filing it reads fetched ahead. Filing many
    // pairs goes faster when other work comes between prepare() and insert().
    class Prepared {
        friend class Index;
        std::string handle;  // normalised; empty: nothing to file
        std::uint32_t handleHash = 0;
        std::vector<std::pair<std::string, std::uint32_t>> keys;  // with their hashes
    };

    Prepared prepare(std::string_view handle) const { return prepareNormalized(HandleIdentity::normalize(handle)); }
    // The same for a handle in the form that HandleIdentity::normalize gives.
    Prepared prepareNormalized(std::string normalized) const {
        Prepared out;
        out.handle = std::move(normalized);
        if (out.handle.empty()) return out;
        out.handleHash = IdTable::hash(out.handle);
        handleIds_.prefetch(out.handleHash);
        const auto addKey = [&](std::string&& key) {
            const std::uint32_t keyHash = IdTable::hash(key);
            keyIds_.prefetch(keyHash);
            out.keys.emplace_back(std::move(key), keyHash);
        };
        for (std::string& key : HandleIdentity::candidateKeys(out.handle)) addKey(std::move(key));
        if (callingCode) {
            auto form = HandleIdentity::internationalOfNormalized(out.handle, *callingCode);
            if (form && *form != out.handle) addKey("x:" + *form);
        }
        return out;
    }

    void insert(const Value& value, std::string_view handle) { insert(Value(value), prepare(handle)); }
    void insert(Value&& value, std::string_view handle) { insert(std::move(value), prepare(handle)); }
    void insert(Value&& value, Prepared&& prepared) {
        if (prepared.handle.empty()) return;
        checkedId(handles_.size());
        const auto [h, added] = handleIds_.intern(std::move(prepared.handle), prepared.handleHash, handles_);
        if (added) {
            firstPair_.push_back(IdTable::none);
            lastPair_.push_back(IdTable::none);
        } else {
            for (std::uint32_t p = firstPair_[h]; p != IdTable::none; p = pairs_[p].nextOfHandle)
                if (pairs_[p].value == value) return;
        }
        const std::uint32_t p = checkedId(pairs_.size());
        pairs_.push_back({h, IdTable::none, std::move(value)});
        if (lastPair_[h] == IdTable::none)
            firstPair_[h] = p;
        else
            pairs_[lastPair_[h]].nextOfHandle = p;
        lastPair_[h] = p;
        for (auto& [key, keyHash] : prepared.keys) file(std::move(key), keyHash, p);
    }

    std::vector<Value> values(std::string_view handle) const {
        const std::string n = HandleIdentity::normalize(handle);
        std::vector<Value> result;
        const auto add = [&](const Value& v) {
            if (std::find(result.begin(), result.end(), v) == result.end()) result.push_back(v);
        };
        // A handle's own values are distinct already.
        if (const std::uint32_t h = handleIds_.find(n, handles_); h != IdTable::none)
            for (std::uint32_t p = firstPair_[h]; p != IdTable::none; p = pairs_[p].nextOfHandle)
                result.push_back(pairs_[p].value);
        std::vector<std::string> keys = HandleIdentity::candidateKeys(n);
        if (callingCode) {
            if (auto form = HandleIdentity::internationalOfNormalized(n, *callingCode)) {
                keys.push_back("x:" + *form);
                if (*form != n && HandleIdentity::isInternational(*form))
                    if (const std::uint32_t h = handleIds_.find(*form, handles_); h != IdTable::none)
                        for (std::uint32_t p = firstPair_[h]; p != IdTable::none; p = pairs_[p].nextOfHandle)
                            add(pairs_[p].value);
            }
        }
        for (const std::string& key : keys) {
            const std::uint32_t k = keyIds_.find(key, keys_);
            if (k == IdTable::none) continue;
            for (std::uint32_t f = firstFiling_[k]; f != IdTable::none; f = filings_[f].next) {
                const Pair& pair = pairs_[filings_[f].pair];
                if (std::find(result.begin(), result.end(), pair.value) != result.end()) continue;
                if (entryMatches(handles_[pair.handle], n)) result.push_back(pair.value);
            }
        }
        return result;
    }

    std::optional<Value> value(std::string_view handle) const {
        std::vector<Value> all = values(handle);
        if (all.size() != 1) return std::nullopt;
        return std::move(all.front());
    }

    // What is filed: pairs (handle, value), distinct normalised handles,
    // whether a normalised handle or a candidate key ("n:…", "x:…") has an
    // entry, and the number of filings under candidate keys.
    std::size_t size() const { return pairs_.size(); }
    std::size_t handleCount() const { return handles_.size(); }
    bool hasHandle(std::string_view normalized) const { return handleIds_.find(normalized, handles_) != IdTable::none; }
    bool hasCandidateKey(std::string_view key) const { return keyIds_.find(key, keys_) != IdTable::none; }
    std::size_t filingCount() const { return filings_.size(); }

private:
    struct Pair {
        std::uint32_t handle;        // in handles_
        std::uint32_t nextOfHandle;  // the handle's next pair, in filing order
        Value value;
    };
    struct Filing {
        std::uint32_t pair;  // in pairs_
        std::uint32_t next;  // the key's next filing, in filing order
    };

    static std::uint32_t checkedId(std::size_t size) {
        if (size >= IdTable::none) throw std::length_error("handle index full");
        return static_cast<std::uint32_t>(size);
    }

    void file(std::string&& key, std::uint32_t keyHash, std::uint32_t pair) {
        checkedId(keys_.size());
        const auto [k, added] = keyIds_.intern(std::move(key), keyHash, keys_);
        if (added) {
            firstFiling_.push_back(IdTable::none);
            lastFiling_.push_back(IdTable::none);
        }
        const std::uint32_t f = checkedId(filings_.size());
        filings_.push_back({pair, IdTable::none});
        if (lastFiling_[k] == IdTable::none)
            firstFiling_[k] = f;
        else
            filings_[lastFiling_[k]].next = f;
        lastFiling_[k] = f;
    }

    // matches(entry handle, looked-up handle): the stored handle is a normal
    // form, normalised once more here (normalize is not idempotent). A phone
    // number that does not begin with "00" is its own normal form.
    bool entryMatches(const std::string& stored, const std::string& lookedUp) const {
        const bool stable = HandleIdentity::isPhoneNumber(stored) && !(stored.size() >= 5 && stored.starts_with("00"));
        return HandleIdentity::matchesNormalized(stable ? stored : HandleIdentity::normalize(stored), lookedUp,
                                                 callingCode);
    }

    std::vector<std::string> handles_;  // normalised, each once
    IdTable handleIds_;
    std::vector<std::uint32_t> firstPair_, lastPair_;  // by handle
    std::vector<Pair> pairs_;
    std::vector<std::string> keys_;  // candidate keys, each once
    IdTable keyIds_;
    std::vector<std::uint32_t> firstFiling_, lastFiling_;  // by key
    std::vector<Filing> filings_;
};

// One canonical key for every handle of a set of sources being merged.
class HandleIdentity::Canonicalizer {
public:
    std::unordered_map<std::string, std::string> map;
    std::optional<std::string> callingCode;

    Canonicalizer(const std::vector<std::string>& handles, std::optional<std::string> code = std::nullopt);
    std::string key(std::string_view handle) const;
};

}  // namespace courtleaf
