/*
 * Builds the rows that set one app's items, found in several sources, against today's data.
 * compare indexes today's items by key, orders the sources newest first, and groups every source's
 * items by key into an Entry that collects each distinct content version. It then derives one
 * RecoverableItem per key with its status, its shown version and its version list, and sorts the
 * rows. The helpers supply text order: composed gives NFC, folded drops case and diacritics,
 * naturalSortKey pads digit runs. The string_views in the maps point into the caller's vectors and
 * are used only during the call.
 */
#include "recovery-engine/recovery/TodayComparison.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <cstdint>

#include "platform/Text.h"

namespace vantor::MissingVsToday {

namespace {

// Any byte at or above 0x80 sends text down the Unicode path; everything else takes the cheap
// ASCII path.
bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII text is already in NFC, so the normalizer is skipped.
std::string composed(std::string_view text) { return isASCII(text) ? std::string(text) : platform::text::nfc(text); }

// ASCII only lowercases A to Z. Other text is repaired to valid UTF-8, decomposed to NFD, stripped
// of nonspacing marks, case folded and recomposed, so "É" becomes "E" plus a combining accent,
// then "E", then "e".
std::string folded(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const std::string repaired = platform::text::repairUTF8(text);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(repaired);
    // This checks the status of both normalizer lookups and of the conversion; on failure the
    // repaired text is returned unfolded.
    if (U_FAILURE(status)) return repaired;
    icu::UnicodeString decomposed = nfd->normalize(source, status);
    icu::UnicodeString kept;
    // Advancing by U16_LENGTH steps over a surrogate pair as one code point.
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
        i += U16_LENGTH(c);
    }
    kept.foldCase(U_FOLD_CASE_DEFAULT);
    icu::UnicodeString result = nfc->normalize(kept, status);
    if (U_FAILURE(status)) return repaired;
    std::string out;
    result.toUTF8String(out);
    return out;
}

// Lower ranks sort first. The final return gives values outside the switch the rank of same.
int rank(ItemStatus status) {
    switch (status) {
    case ItemStatus::missing: return 0;
    case ItemStatus::changed: return 1;
    case ItemStatus::unknown: return 2;
    case ItemStatus::same: return 3;
    }
    return 3;
}

// One distinct content of a key. item and source come from its newest occurrence, since sources
// are visited newest first; date is that source's date and oldest is the date of the oldest source
// seen holding the same hash.
struct Version {
    const StoreItem* item;
    const std::string* source;
    std::optional<platform::Date> date;
    std::optional<platform::Date> oldest;
};

// Everything gathered for one key across all sources.
struct Entry {
    std::vector<std::string> foundIn;
    std::vector<Version> versions;
    // Version by content hash; a key has few versions, so the index is built
    // only once there are more than a handful (until then the walk is shorter).
    std::unordered_map<std::string_view, std::size_t> indexByHash;
    std::optional<std::string> payloadSource;
    // SIZE_MAX marks no source yet; it lets only the first item of a key count within each source.
    std::size_t lastSource = SIZE_MAX;  // the source that last held the key

    static constexpr std::size_t indexFrom = 8;

    // Up to eight versions are searched linearly; past that, the hash index is used.
    std::optional<std::size_t> version(std::string_view hash) const {
        if (versions.size() <= indexFrom) {
            for (std::size_t i = 0; i < versions.size(); ++i)
                if (versions[i].item->contentHash == hash) return i;
            return std::nullopt;
        }
        const auto found = indexByHash.find(hash);
        if (found == indexByHash.end()) return std::nullopt;
        return found->second;
    }
    void addVersion(const Version& v) {
        versions.push_back(v);
        // On the ninth version the index is built from all nine; after that each new version is
        // added as it comes. Hashes stay unique because addVersion is called only for a hash not
        // found.
        if (versions.size() == indexFrom + 1) {
            for (std::size_t i = 0; i < versions.size(); ++i) indexByHash.emplace(versions[i].item->contentHash, i);
        } else if (versions.size() > indexFrom + 1) {
            indexByHash.emplace(v.item->contentHash, versions.size() - 1);
        }
    }
};

// A source comes first when it is newer; undated sources count as oldest;
// equal dates go by source id.
bool newerFirst(const SourceItems* a, const SourceItems* b) {
    // Two dated sources compare by seconds, newest first. A dated source comes before an undated
    // one. Equal dates, or two undated sources, fall back to source id order.
    if (a->date != b->date) {
        if (!a->date) return false;
        if (!b->date) return true;
        return a->date->seconds > b->date->seconds;
    }
    return plainLess(a->sourceID, b->sourceID);
}

}  // namespace

// Byte order of UTF-8 matches code-point order, so comparing the NFC strings directly gives
// code-point order.
bool plainLess(std::string_view a, std::string_view b) {
    if (isASCII(a) && isASCII(b)) return a < b;
    return composed(a) < composed(b);
}

// Example: "Item 9" folds to "item 9" and becomes "item 000000000009", while "item 10" becomes
// "item 000000000010", which sorts after it. Only ASCII digits are padded.
std::string naturalSortKey(std::string_view title) {
    const std::string text = folded(title);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] >= '0' && text[i] <= '9') {
            std::size_t end = i;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
            const std::size_t run = end - i;
            // A run of twelve or more digits is appended unchanged.
            if (run < 12) out.append(12 - run, '0');
            out.append(text, i, run);
            i = end;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::vector<RecoverableItem> compare(VantorAppID app, const std::vector<SourceItems>& sources,
                                     const std::optional<std::vector<StoreItem>>& today) {
    // 1. Today's index: the first item of a key decides.
    std::optional<std::unordered_map<std::string_view, std::string_view>> todayIndex;
    if (today) {
        // emplace never overwrites, so the first item of a duplicated key sets today's hash.
        todayIndex.emplace();
        todayIndex->reserve(today->size());
        for (const StoreItem& item : *today) todayIndex->emplace(item.key, item.contentHash);
    }

    // 2. Sources newest first (stable).
    std::vector<const SourceItems*> order;
    order.reserve(sources.size());
    for (const SourceItems& s : sources) order.push_back(&s);
    // stable_sort keeps input order for sources that newerFirst treats as equal.
    std::stable_sort(order.begin(), order.end(), newerFirst);

    // 3. Group by key; only the first item of a key counts in each source.
    std::unordered_map<std::string_view, Entry> entries;
    std::vector<std::string_view> keys;
    std::size_t totalItems = 0;
    for (const SourceItems* source : order) totalItems += source->items.size();
    // The reserve is capped at 2^20 entries so very large inputs do not preallocate without bound.
    entries.reserve(std::min<std::size_t>(totalItems, 1u << 20));
    for (std::size_t sourceIndex = 0; sourceIndex < order.size(); ++sourceIndex) {
        const SourceItems* source = order[sourceIndex];
        for (const StoreItem& item : source->items) {
            auto [it, inserted] = entries.try_emplace(item.key);
            Entry& entry = it->second;
            // A key repeated within the same source is skipped after its first item.
            if (entry.lastSource == sourceIndex) continue;
            entry.lastSource = sourceIndex;
            const bool payload = item.payloadPresent.value_or(false);
            if (inserted) keys.push_back(item.key);
            entry.foundIn.push_back(source->sourceID);
            // A hash already seen in a newer source only pushes that version's oldest date back; a
            // new hash adds a version, so versions[0] is always the newest content.
            if (const auto known = entry.version(item.contentHash)) {
                entry.versions[*known].oldest = source->date;
            } else {
                entry.addVersion({&item, &source->sourceID, source->date, source->date});
            }
            // payloadSource is the newest source whose item reports its payload present.
            if (!entry.payloadSource && payload) entry.payloadSource = source->sourceID;
        }
    }

    // 4.-7. One row per key.
    struct Row {
        RecoverableItem item;
        int rank;
        std::string group, title, key;
    };
    std::vector<Row> rows;
    rows.reserve(keys.size());
    const std::string appText(toString(app));
    for (const std::string_view key : keys) {
        Entry& entry = entries.at(key);
        // Without today the status stays unknown and the newest version is shown.
        ItemStatus status = ItemStatus::unknown;
        std::size_t shown = 0;
        bool olderOnly = false;
        std::optional<std::string_view> todayHash;
        if (todayIndex) {
            const auto found = todayIndex->find(key);
            if (found == todayIndex->end()) {
                status = ItemStatus::missing;
            } else {
                todayHash = found->second;
                status = ItemStatus::same;
                // The shown version is the newest one that differs from today. Example: versions A
                // (newest) and B with today at A gives shown 1, changed, and olderOnly true. If
                // every version matches today, the status is same and version 0 is shown.
                for (std::size_t i = 0; i < entry.versions.size(); ++i) {
                    if (entry.versions[i].item->contentHash != *todayHash) {
                        shown = i;
                        status = ItemStatus::changed;
                        olderOnly = entry.versions[0].item->contentHash == *todayHash;
                        break;
                    }
                }
            }
        }

        const Version& version = entry.versions[shown];
        StoreItem item = *version.item;
        // A payload in any source marks the row present; otherwise a shown item explicitly without
        // payload gets its note appended to the subtitle, as "subtitle, note" or the note alone.
        // An unset payloadPresent does not compare equal to false.
        if (entry.payloadSource) {
            item.payloadPresent = true;
        } else if (item.payloadPresent == false && item.payloadMissingNote) {
            item.subtitle = item.subtitle ? *item.subtitle + ", " + *item.payloadMissingNote : *item.payloadMissingNote;
        }

        std::vector<ItemVersion> versions;
        versions.reserve(entry.versions.size());
        for (const Version& v : entry.versions) {
            std::optional<bool> sameAsToday;
            // sameAsToday stays unset without today; with today but the key absent from it, every
            // version reads false.
            if (todayIndex) sameAsToday = todayHash && v.item->contentHash == *todayHash;
            versions.push_back(ItemVersion{*v.source, v.date, v.oldest, v.item->contentHash, v.item->title,
                                           v.item->subtitle, sameAsToday});
        }

        RecoverableItem row;
        // The row id joins the app name and the key with a slash.
        row.id = appText + "/" + std::string(key);
        row.app = app;
        row.status = status;
        row.sourceID = *version.source;
        row.foundIn = std::move(entry.foundIn);
        row.versionCount = static_cast<std::int64_t>(versions.size());
        row.versions = std::move(versions);
        row.changedOnlyInOlderBackups = status == ItemStatus::changed && olderOnly;
        row.payloadSourceID = entry.payloadSource;
        row.item = std::move(item);

        // Sort fields, computed once per row.
        Row sorted{std::move(row), rank(status), {}, {}, {}};
        sorted.group = composed(sorted.item.item.group.value_or(""));
        sorted.title = naturalSortKey(sorted.item.item.title);
        sorted.key = composed(sorted.item.item.key);
        rows.push_back(std::move(sorted));
    }

    // 8. Stable order by rank, group, natural title, key.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (const int c = a.group.compare(b.group); c != 0) return c < 0;
        if (const int c = a.title.compare(b.title); c != 0) return c < 0;
        return a.key < b.key;
    });
    std::vector<RecoverableItem> out;
    out.reserve(rows.size());
    for (Row& row : rows) out.push_back(std::move(row.item));
    return out;
}

}  // namespace vantor::MissingVsToday
