/*
 * Merges per-source message lists into one list in which a message seen by several sources appears
 * once. merge flattens the lists into Items, sorts them by date, source and row ID, and groups
 * them: a copy joins an earlier group that lacks its source either by sharing its GUID or by
 * matching sender, normalized text and a time within two seconds. Each group is then reduced by
 * combine, which starts from the copy of the lowest source index and fills in dates, reactions,
 * text, edit history, unsent state and attachments from the others. The result also records, per
 * merged message, its source kinds, copy count and the IDs of absorbed copies; cancellation is
 * polled between and during the stages.
 */
#include "exhibit-engine/library/LibraryMerge.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "exhibit-engine/bundle/ExportCancellation.h"
#include "exhibit-engine/model/HandleIdentity.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "platform/Text.h"

namespace courtleaf::LibraryMerge {

namespace {

struct KeyHash {
    std::size_t operator()(const ContentKey& k) const {
        std::size_t h = std::hash<std::string>{}(k.sender);
        // Mixes the three fields with the golden-ratio constant and shifts, so keys differing only
        // in text or bucket spread apart.
        h ^= std::hash<std::string>{}(k.text) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<std::int64_t>{}(k.bucket) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};

// A thrown Cancelled unwinds merge entirely; no partial result is returned.
void checkCancelled() {
    if (CurrentTask::isCancelled()) throw Cancelled();
}

// Total order for items: date first, then source index, then row ID, so equal-dated copies sort
// the same way on every run.
bool itemBefore(const Item& a, const Item& b) {
    if (a.message.date != b.message.date) return a.message.date < b.message.date;
    if (a.source != b.source) return a.source < b.source;
    return a.rowID < b.rowID;
}

// Own messages all share the key "@me" whatever handle a source recorded for them, so copies that
// disagree on the own handle can still match.
std::string senderKey(const Message& m) { return m.isFromMe ? "@me" : HandleIdentity::normalize(m.sender.handle); }

bool isWhatsAppDatabase(SourceKind kind) {
    return kind == SourceKind::whatsAppBackup || kind == SourceKind::whatsAppMac;
}

// Linear search that keeps first-seen order.
template <class T>
void pushUnique(std::vector<T>& list, const T& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Holds at most one item per source index: every path that adds an item checks sources first.
struct Group {
    std::vector<Item> items;
    std::set<int> sources;
};

// Two modes: if any copy carries reaction texts without events, texts and events are simply
// unioned; otherwise the texts are rebuilt from deduplicated events.
void mergeReactions(const std::vector<Item>& copies, Message& out) {
    bool simple = false;
    for (const auto& c : copies)
        if (!c.message.reactions.empty() && c.message.reactionEvents.empty()) simple = true;
    out.reactions.clear();
    out.reactionEvents.clear();
    if (simple) {
        for (const auto& c : copies) {
            for (const auto& r : c.message.reactions) pushUnique(out.reactions, r);
            for (const auto& e : c.message.reactionEvents) pushUnique(out.reactionEvents, e);
        }
        return;
    }
    // Events with a GUID are deduplicated by GUID; events without one by full equality ignoring
    // actorName, so the same reaction named differently by two sources is kept once.
    std::set<std::string> guids;
    std::vector<ReactionEvent> kept;
    for (const auto& c : copies)
        for (const auto& e : c.message.reactionEvents) {
            if (e.guid) {
                if (guids.insert(*e.guid).second) kept.push_back(e);
                continue;
            }
            const bool seen = std::any_of(kept.begin(), kept.end(), [&](const ReactionEvent& k) {
                ReactionEvent a = k, b = e;
                a.actorName.reset();
                b.actorName.reset();
                return a == b;
            });
            if (!seen) kept.push_back(e);
        }
    // Sorted by date with undated events first, so later events overwrite earlier names in the
    // map; kept itself stays in copy order.
    std::vector<ReactionEvent> byDate = kept;
    std::stable_sort(byDate.begin(), byDate.end(), [](const ReactionEvent& a, const ReactionEvent& b) {
        const double da = a.date ? a.date->seconds : -std::numeric_limits<double>::infinity();
        const double db = b.date ? b.date->seconds : -std::numeric_limits<double>::infinity();
        return da < db;
    });
    std::map<std::string, std::string> names;
    for (const auto& e : byDate) {
        if (e.isFromMe || !e.actorName) continue;
        // The name "Unknown" is never recorded for an actor that has a handle, so it cannot
        // override a real name.
        if (*e.actorName == "Unknown" && !e.actorHandle.empty()) continue;
        names[HandleIdentity::normalize(e.actorHandle)] = *e.actorName;
    }
    // Falls back to the event's own name when no event supplied one for the handle.
    const auto lookup = [&](const ReactionEvent& e) -> std::optional<std::string> {
        auto found = names.find(HandleIdentity::normalize(e.actorHandle));
        if (found != names.end()) return found->second;
        return e.actorName;
    };
    for (const auto& t : ReactionEvent::reactionTexts(kept, lookup)) pushUnique(out.reactions, t);
    out.reactionEvents = std::move(kept);
}

}  // namespace

// Parses the part after the last colon as a signed decimal, e.g. "sms:42" gives 42 and "-7" gives
// -7. Empty, sign-only, non-digit or out-of-range text gives INT64_MAX, which sorts such items
// after numbered ones.
std::int64_t rowID(const std::string& id) {
    const auto colon = id.rfind(':');
    const std::string text = colon == std::string::npos ? id : id.substr(colon + 1);
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return INT64_MAX;
    // Accumulate negatively so that INT64_MIN fits.
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return INT64_MAX;
        const int digit = c - '0';
        // Stops before value * 10 - digit would fall below INT64_MIN; truncating division rounds
        // the negative bound toward zero, which matches the integer test exactly.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return INT64_MAX;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // "9223372036854775808" reaches INT64_MIN here and cannot be negated, so it counts as
    // unparsable.
    if (value == std::numeric_limits<std::int64_t>::min()) return INT64_MAX;
    return -value;
}

// Two-second buckets: floor(seconds / 2), so 10.9 and 11.0 share bucket 5 while 11.9 and 12.1 fall
// in 5 and 6; merge therefore probes the neighbouring buckets too.
std::int64_t bucket(double seconds) {
    const double b = std::floor(seconds * 0.5);
    // The negated comparisons also send NaN to INT64_MIN; values beyond about ±9.2e18 clamp
    // instead of overflowing the cast.
    if (!(b > -9.2e18)) return std::numeric_limits<std::int64_t>::min();
    if (!(b < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(b);
}

// Ranges 0 to 3: a local file outweighs availability alone, and a copy with both scores 3.
int attachmentRank(const Attachment& a) { return (a.localURL ? 2 : 0) + (a.isAvailable ? 1 : 0); }

// Undated versions come first in their given order, then dated ones ascending; equal dates keep
// their given order.
std::vector<MessageVersion> orderVersions(std::vector<MessageVersion> versions) {
    std::stable_partition(versions.begin(), versions.end(), [](const MessageVersion& v) { return !v.date; });
    const auto firstDated = std::find_if(versions.begin(), versions.end(), [](const MessageVersion& v) { return v.date.has_value(); });
    std::stable_sort(firstDated, versions.end(), [](const MessageVersion& a, const MessageVersion& b) { return *a.date < *b.date; });
    return versions;
}

// The first copy supplies ID, date, sender and every field not reset below; merge passes copies
// ordered by source then row ID.
Message combine(const std::vector<Item>& copies) {
    if (copies.size() == 1) return copies.front().message;
    Message out = copies.front().message;
    out.mergedIDs.clear();
    for (const auto& c : copies)
        for (const auto& id : c.message.mergedIDs) pushUnique(out.mergedIDs, id);
    out.guid.reset();
    for (const auto& c : copies)
        if (c.message.guid) {
            out.guid = c.message.guid;
            break;
        }
    // evidenceID follows the GUID taken from the first copy that has one, falling back to the
    // first copy's own ID when that GUID is absent or empty.
    out.evidenceID = (out.guid && !out.guid->empty()) ? "guid:" + *out.guid : "id:" + out.id;
    // Returns the first copy's value that tests true, else an empty value of the field's type.
    auto firstPresent = [&](auto field) {
        for (const auto& c : copies)
            if (c.message.*field) return c.message.*field;
        return decltype(copies.front().message.*field){};
    };
    out.dateRead = firstPresent(&Message::dateRead);
    out.dateDelivered = firstPresent(&Message::dateDelivered);
    out.replyToGUID = firstPresent(&Message::replyToGUID);
    if (!out.sender.displayName)
        for (const auto& c : copies)
            if (c.message.sender.displayName) {
                out.sender.displayName = c.message.sender.displayName;
                break;
            }
    // An own-message handle that is empty or the placeholder "Me" is replaced by the first other
    // handle any copy has.
    if (out.sender.isMe && (out.sender.handle.empty() || out.sender.handle == "Me"))
        for (const auto& c : copies)
            if (!c.message.sender.handle.empty() && c.message.sender.handle != "Me") {
                out.sender.handle = c.message.sender.handle;
                break;
            }
    mergeReactions(copies, out);

    // Text comes from the non-empty copy with the latest dateEdited; undated counts as earliest
    // and ties keep the earlier copy. E.g. texts A (no date), B (edited 5), C (edited 3) give B.
    const Message* chosen = nullptr;
    for (const auto& c : copies) {
        if (c.message.text.empty()) continue;
        if (!chosen) {
            chosen = &c.message;
            continue;
        }
        const double current = chosen->dateEdited ? chosen->dateEdited->seconds : -std::numeric_limits<double>::infinity();
        const double candidate = c.message.dateEdited ? c.message.dateEdited->seconds : -std::numeric_limits<double>::infinity();
        if (candidate > current) chosen = &c.message;
    }
    out.text = chosen ? chosen->text : std::string();
    // Undecodable is kept only when no copy gave readable text.
    out.bodyUndecodable = out.text.empty() && std::any_of(copies.begin(), copies.end(), [](const Item& c) { return c.message.bodyUndecodable; });

    // History is the union of previous versions by text, plus each other copy's differing text as
    // an undated version, minus the chosen text.
    std::set<std::string> seen;
    std::vector<MessageVersion> versions;
    for (const auto& c : copies)
        for (const auto& v : c.message.previousVersions)
            if (seen.insert(v.text).second) versions.push_back(v);
    for (const auto& c : copies)
        if (!c.message.text.empty() && c.message.text != out.text && seen.insert(c.message.text).second)
            versions.push_back(MessageVersion{std::nullopt, c.message.text});
    std::erase_if(versions, [&](const MessageVersion& v) { return v.text == out.text; });
    out.previousVersions = orderVersions(std::move(versions));

    const bool anyUnsent = std::any_of(copies.begin(), copies.end(), [](const Item& c) { return c.message.isUnsent; });
    out.isUnsent = anyUnsent;
    auto latest = [&](auto field) {
        std::optional<platform::Date> best;
        for (const auto& c : copies)
            if (c.message.*field && (!best || *(c.message.*field) > *best)) best = c.message.*field;
        return best;
    };
    if (!anyUnsent) {
        std::set<std::string> waTexts;
        for (const auto& c : copies)
            if (isWhatsAppDatabase(c.message.source) && !c.message.text.empty()) waTexts.insert(c.message.text);
        // Besides any copy's own edit flag, two or more distinct non-empty WhatsApp texts among
        // the copies mark the message edited.
        out.isEdited = waTexts.size() > 1 ||
                       std::any_of(copies.begin(), copies.end(), [](const Item& c) { return c.message.isEdited; });
        out.dateEdited = latest(&Message::dateEdited);
        out.recoveredText.reset();
        out.recoveredTextSources.clear();
    } else {
        out.isEdited = false;
        out.dateEdited.reset();
        out.dateUnsent = latest(&Message::dateUnsent);
        out.recoveredText = out.text.empty() ? std::nullopt : std::optional(out.text);
        out.recoveredTextSources.clear();
        if (out.recoveredText)
            for (const auto& c : copies)
                if (!c.message.isUnsent && !c.message.text.empty()) pushUnique(out.recoveredTextSources, c.message.source);
    }

    // Each entry remembers the copy index that added it, so attachments of one copy never merge
    // with each other.
    struct Entry {
        std::size_t position;
        Attachment attachment;
    };
    std::vector<Entry> entries;
    for (std::size_t k = 0; k < copies.size(); ++k)
        for (const auto& a : copies[k].message.attachments) {
            Entry* match = nullptr;
            for (auto& e : entries)
                if (e.position != k && e.attachment.id == a.id) {
                    match = &e;
                    break;
                }
            // Fallback match by filename when byte counts agree or either is unknown.
            if (!match)
                for (auto& e : entries)
                    if (e.position != k && e.attachment.filename == a.filename &&
                        (!e.attachment.byteCount || !a.byteCount || *e.attachment.byteCount == *a.byteCount)) {
                        match = &e;
                        break;
                    }
            if (!match) {
                entries.push_back({k, a});
                continue;
            }
            Attachment other = a;
            // The entry keeps the strictly higher-ranked attachment; the other only fills a
            // missing MIME type or byte count.
            if (attachmentRank(a) > attachmentRank(match->attachment)) std::swap(other, match->attachment);
            if (!match->attachment.mimeType) match->attachment.mimeType = other.mimeType;
            if (!match->attachment.byteCount) match->attachment.byteCount = other.byteCount;
        }
    out.attachments.clear();
    for (auto& e : entries) out.attachments.push_back(std::move(e.attachment));
    return out;
}

// Each inner list is one source; its index becomes Item::source and decides which copy leads in
// combine.
MergedMessages merge(const std::vector<std::vector<Message>>& lists) {
    std::vector<Item> items;
    for (std::size_t s = 0; s < lists.size(); ++s) {
        std::unordered_set<std::string> ids;
        for (const auto& m : lists[s]) {
            // A repeated ID within one source keeps only its first message.
            if (!ids.insert(m.id).second) continue;
            items.push_back(Item{static_cast<int>(s), rowID(m.id), m});
        }
    }
    std::stable_sort(items.begin(), items.end(), itemBefore);
    checkCancelled();

    std::vector<Group> groups;
    std::unordered_map<std::string, std::vector<std::size_t>> guidIndex;
    std::unordered_map<ContentKey, std::vector<std::size_t>, KeyHash> full, guidless;
    for (std::size_t n = 0; n < items.size(); ++n) {
        if (n % 1000 == 999) checkCancelled();
        Item& item = items[n];
        const Message& m = item.message;
        std::optional<std::size_t> target;
        // GUID match first: the earliest-created group with this GUID that lacks the item's
        // source.
        if (m.guid && !guidIndex.empty()) {
            auto found = guidIndex.find(*m.guid);
            if (found != guidIndex.end())
                for (std::size_t g : found->second)
                    if (!groups[g].sources.count(item.source)) {
                        target = g;
                        break;
                    }
        }
        const std::int64_t b = bucket(m.date.seconds);
        ContentKey key{senderKey(m), platform::text::nfc(m.text), b};
        if (!target) {
            // A message with a GUID only matches by content groups founded by a message without
            // one; a GUID-less message may match any group.
            auto& table = m.guid ? guidless : full;
            // Probes the item's bucket, then the one before and after (clamped at the ends),
            // newest group first within each; the 2.0-second test against the group's first item
            // decides.
            for (const std::int64_t candidate : {b, b == INT64_MIN ? b : b - 1, b == INT64_MAX ? b : b + 1}) {
                ContentKey probe = key;
                probe.bucket = candidate;
                auto found = table.find(probe);
                if (found == table.end()) continue;
                for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
                    const Group& g = groups[*it];
                    if (g.sources.count(item.source)) continue;
                    // Example: an item at 11.9 s probes buckets 5, 4, 6 and joins a group founded
                    // at 10.5 s (bucket 5, 1.4 s apart).
                    if (std::fabs(m.date.seconds - g.items.front().message.date.seconds) <= 2.0) {
                        target = *it;
                        break;
                    }
                }
                if (target) break;
            }
        }
        // Joining adds the group to the GUID index but not to the content tables, which hold only
        // each founder's key.
        if (target) {
            Group& g = groups[*target];
            g.items.push_back(std::move(item));
            g.sources.insert(g.items.back().source);
            if (g.items.back().message.guid) {
                auto& list = guidIndex[*g.items.back().message.guid];
                if (std::find(list.begin(), list.end(), *target) == list.end()) list.push_back(*target);
            }
            continue;
        }
        const std::size_t index = groups.size();
        const bool hasGUID = m.guid.has_value();
        if (hasGUID) guidIndex[*m.guid].push_back(index);
        full[key].push_back(index);
        if (!hasGUID) guidless[key].push_back(index);
        Group g;
        g.sources.insert(item.source);
        g.items.push_back(std::move(item));
        groups.push_back(std::move(g));
    }

    MergedMessages result;
    std::vector<Item> merged;
    merged.reserve(groups.size());
    for (std::size_t n = 0; n < groups.size(); ++n) {
        if (n % 1000 == 999) checkCancelled();
        auto& g = groups[n];
        // Ordering by source then row ID makes the lowest-indexed source's copy the base in
        // combine.
        if (g.items.size() > 1)
            std::stable_sort(g.items.begin(), g.items.end(), [](const Item& a, const Item& b) {
                return a.source != b.source ? a.source < b.source : a.rowID < b.rowID;
            });
        Message message = combine(g.items);
        result.duplicatesRemoved += static_cast<int>(g.items.size() - 1);
        std::vector<SourceKind> kinds;
        for (const auto& item : g.items) pushUnique(kinds, item.message.source);
        result.sources[message.id] = std::move(kinds);
        result.copyCounts[message.id] = static_cast<int>(g.items.size());
        // Aliases map every other copy's ID to the kept ID; a copy sharing the kept ID adds none.
        for (std::size_t k = 1; k < g.items.size(); ++k)
            if (g.items[k].message.id != message.id) result.aliases[g.items[k].message.id] = message.id;
        // Position in the final order uses the base copy's source, row ID and date, which may
        // differ from the group's earliest copy.
        merged.push_back(Item{g.items.front().source, g.items.front().rowID, std::move(message)});
    }
    std::stable_sort(merged.begin(), merged.end(), itemBefore);
    for (auto& item : merged) result.messages.push_back(std::move(item.message));
    return result;
}

}  // namespace courtleaf::LibraryMerge
