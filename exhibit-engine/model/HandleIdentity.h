#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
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

    template <class Value>
    class Index;

private:
    // normalize() once prefixes, format characters and outer white space are gone.
    static std::string normalizeCleaned(std::string_view cleaned);

public:
    class Canonicalizer;
};

// Values (contact names and the like) filed by handle and found under the
// matching rules. Lookups read the exact entry and the few entries of the
// handle's candidate keys; the full match decides.
template <class Value>
class HandleIdentity::Index {
public:
    struct Entry {
        std::string handle;  // normalised
        Value value;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    std::unordered_map<std::string, std::vector<Value>> exact;
    std::unordered_map<std::string, std::vector<Entry>> byCandidate;
    std::optional<std::string> callingCode;

    explicit Index(std::optional<std::string> code = std::nullopt) : callingCode(std::move(code)) {}
    Index(const std::vector<std::pair<std::string, Value>>& pairs, std::optional<std::string> code = std::nullopt)
        : callingCode(std::move(code)) {
        exact.reserve(pairs.size());
        byCandidate.reserve(pairs.size());
        for (const auto& [handle, value] : pairs) insert(value, handle);
    }

    void insert(const Value& value, std::string_view handle) {
        std::string n = HandleIdentity::normalize(handle);
        if (n.empty()) return;
        auto& list = exact[n];
        if (std::find(list.begin(), list.end(), value) != list.end()) return;
        list.push_back(value);
        for (const std::string& key : HandleIdentity::candidateKeys(n)) byCandidate[key].push_back({n, value});
        if (callingCode) {
            auto form = HandleIdentity::internationalOfNormalized(n, *callingCode);
            if (form && *form != n) byCandidate["x:" + *form].push_back({n, value});
        }
    }

    std::vector<Value> values(std::string_view handle) const {
        const std::string n = HandleIdentity::normalize(handle);
        std::vector<Value> result;
        const auto add = [&](const Value& v) {
            if (std::find(result.begin(), result.end(), v) == result.end()) result.push_back(v);
        };
        if (auto it = exact.find(n); it != exact.end()) result = it->second;
        std::vector<std::string> keys = HandleIdentity::candidateKeys(n);
        if (callingCode) {
            if (auto form = HandleIdentity::internationalOfNormalized(n, *callingCode)) {
                keys.push_back("x:" + *form);
                if (*form != n && HandleIdentity::isInternational(*form))
                    if (auto it = exact.find(*form); it != exact.end())
                        for (const Value& v : it->second) add(v);
            }
        }
        for (const std::string& key : keys) {
            auto it = byCandidate.find(key);
            if (it == byCandidate.end()) continue;
            for (const Entry& e : it->second) {
                if (std::find(result.begin(), result.end(), e.value) != result.end()) continue;
                if (entryMatches(e.handle, n)) result.push_back(e.value);
            }
        }
        return result;
    }

    std::optional<Value> value(std::string_view handle) const {
        std::vector<Value> all = values(handle);
        if (all.size() != 1) return std::nullopt;
        return std::move(all.front());
    }

private:
    // matches(entry handle, looked-up handle): the stored handle is a normal
    // form, normalised once more here (normalize is not idempotent). A phone
    // number that does not begin with "00" is its own normal form.
    bool entryMatches(const std::string& stored, const std::string& lookedUp) const {
        const bool stable = HandleIdentity::isPhoneNumber(stored) && !(stored.size() >= 5 && stored.starts_with("00"));
        return HandleIdentity::matchesNormalized(stable ? stored : HandleIdentity::normalize(stored), lookedUp,
                                                 callingCode);
    }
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
