#include "photo-engine/export/UniqueNames.h"

#include <algorithm>
#include <optional>

#include "photo-engine/export/SafeNames.h"

namespace snapwarden {

namespace {

constexpr std::size_t maxName = SafeNames::maxFileNameBytes;
// Below this many bytes a stem is not cut any further, whatever the extensions.
constexpr std::size_t minStemBytes = 16;

std::string counterSuffix(int c) { return " (" + std::to_string(c) + ")"; }

// `base` with the counter suffix (none for 1), the base cut at a character
// boundary so that the whole stays within `maxBytes`.
std::string withCounter(std::string_view base, int c, std::size_t maxBytes) {
    std::string suffix = c == 1 ? std::string() : counterSuffix(c);
    if (base.size() + suffix.size() <= maxBytes) return std::string(base) + suffix;
    std::size_t room = maxBytes > suffix.size() + 1 ? maxBytes - suffix.size() : 1;
    return SafeNames::truncated(base, room) + suffix;
}

}  // namespace

std::string FolderNames::allocate(std::string_view wanted) {
    std::string name = wanted.size() <= maxName ? std::string(wanted) : SafeNames::truncated(wanted, maxName);
    std::string key = SafeNames::collisionKey(name);
    if (used.insert(key).second) return name;

    auto found = next.find(key);
    int c = found != next.end() ? found->second : 2;
    std::string candidate;
    for (;; ++c) {
        candidate = withCounter(name, c, maxName);
        if (used.insert(SafeNames::collisionKey(candidate)).second) break;
    }
    next[key] = c + 1;
    return candidate;
}

NameAllocator::Names NameAllocator::allocate(std::string_view stem, std::string_view ext,
                                             const std::vector<std::string>& companionExts) {
    std::string base(stem);
    std::string key = SafeNames::collisionKey(base + '\x01' + std::string(ext));
    auto found = next.find(key);
    const int first = found != next.end() ? found->second : 1;

    // Room for the stem: the longest ".<ext>" of the group must still fit.
    std::size_t tail = 1 + std::max<std::size_t>(ext.size(), 3);
    for (const auto& e : companionExts) tail = std::max(tail, 1 + e.size());
    std::size_t maxStem = tail + minStemBytes < maxName ? maxName - tail : minStemBytes;

    for (;;) {
        int c = first;
        std::string candidate;
        std::vector<std::string> tentative;
        for (;; ++c) {
            candidate = withCounter(base, c, maxStem);
            std::string mainKey = SafeNames::collisionKey(candidate + "." + std::string(ext));
            std::string sidecarKey = SafeNames::collisionKey(candidate + ".xmp");
            if (used.count(mainKey) == 0 && used.count(sidecarKey) == 0) {
                tentative = {std::move(mainKey), std::move(sidecarKey)};
                break;
            }
        }

        auto inTentative = [&](const std::string& k) {
            return std::find(tentative.begin(), tentative.end(), k) != tentative.end();
        };
        Names names{candidate, {}};
        std::size_t overflow = 0;
        for (const auto& e : companionExts) {
            std::string name = candidate + "." + e;
            std::string k = SafeNames::collisionKey(name);
            for (int d = 2; used.count(k) > 0 || inTentative(k); ++d) {
                name = candidate + counterSuffix(d) + "." + e;
                k = SafeNames::collisionKey(name);
            }
            overflow = std::max(overflow, name.size() > maxName ? name.size() - maxName : 0);
            tentative.push_back(std::move(k));
            names.companionNames.push_back(std::move(name));
        }
        // A companion counter pushed a name past the limit: shorten the stem
        // for the whole group and choose again, so the group keeps one stem.
        if (overflow > 0 && maxStem > minStemBytes) {
            maxStem = maxStem > minStemBytes + overflow ? maxStem - overflow : minStemBytes;
            continue;
        }
        for (auto& k : tentative) used.insert(std::move(k));
        next[key] = c + 1;
        return names;
    }
}

}  // namespace snapwarden
