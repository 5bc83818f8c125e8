/*
 * Folds the copies of one chat, read from several sources, into a single list, and groups the
 * sources' conversations by chat. merge visits every copy in date order and looks for an earlier
 * entry with the same guid. Failing that, it looks for one with the same composed text, direction
 * and sender within timeTolerance. The richer copy is kept and the other is folded in by
 * combineInPlace, then fillGapsInPlace. The result maps each kept id to its sources and each other
 * copy id to the kept id, while mergeConversations keys one-to-one chats by canonical handles and
 * group chats by identifier.
 */
#include "exhibit-engine/bundle/MessageMerger.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <unordered_map>

#include "exhibit-engine/bundle/SourceFingerprint.h"
#include "exhibit-engine/model/HandleIdentity.h"

namespace courtleaf {

MergedMessages::MergedMessages(std::vector<Message> m, std::map<std::string, std::vector<SourceKind>> s, int d,
                               std::map<std::string, std::string> a)
    : messages(std::move(m)), sources(std::move(s)), duplicatesRemoved(d), aliases(std::move(a)) {}

// A folded copy's id resolves to the kept id; any other id comes back unchanged.
std::string MergedMessages::keptID(const std::string& id) const {
    auto it = aliases.find(id);
    return it == aliases.end() ? id : it->second;
}

std::vector<SourceKind> MergedConversation::sourceKinds() const {
    std::vector<SourceKind> kinds;
    for (const Conversation& c : members) {
        if (std::find(kinds.begin(), kinds.end(), c.source) == kinds.end()) kinds.push_back(c.source);
    }
    return kinds;
}

namespace MessageMerger {

namespace {

// Orders undated edits and versions before every dated one.
constexpr double distantPast = -std::numeric_limits<double>::max();

// index is the copy's position in the flattened input and breaks date ties; copyIDs lists every
// copy folded into the entry, the first included.
struct Entry {
    std::size_t index = 0;
    Message message;
    std::vector<SourceKind> sources;
    std::vector<std::string> copyIDs;
};

// An edited message without an edit date gets distantPast, so any dated edit outranks it.
std::optional<double> editKey(const Message& m) {
    if (!m.isEdited) return std::nullopt;
    return m.dateEdited ? m.dateEdited->seconds : distantPast;
}

std::optional<platform::Date> later(const std::optional<platform::Date>& a, const std::optional<platform::Date>& b) {
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

// Texts compare in their composed forms; ASCII texts as they stand.
std::string textKey(const std::string& text) { return composedText(text); }

}  // namespace

// Example: one attachment with a local file, a read date and a guid score 10 + 2 + 1 = 13; each
// reaction adds 1 more.
int richness(const Message& m) {
    int score = 0;
    for (const Attachment& a : m.attachments) score += a.localURL ? 10 : 0;
    score += m.dateRead ? 2 : 0;
    score += m.dateDelivered ? 1 : 0;
    score += m.dateEdited ? 1 : 0;
    score += m.guid ? 1 : 0;
    score += m.sender.displayName ? 1 : 0;
    score += static_cast<int>(m.reactions.size());
    return score;
}

// A text already listed only lends its date to a version that has none; new texts are appended and
// re-sorted by date, undated first, stable among equal dates.
void addVersion(const MessageVersion& v, Message& r) {
    if (v.text.empty() || v.text == r.text) return;
    for (MessageVersion& existing : r.previousVersions) {
        if (existing.text == v.text) {
            if (!existing.date) existing.date = v.date;
            return;
        }
    }
    r.previousVersions.push_back(v);
    std::stable_sort(r.previousVersions.begin(), r.previousVersions.end(),
                     [](const MessageVersion& a, const MessageVersion& b) {
                         return (a.date ? a.date->seconds : distantPast) < (b.date ? b.date->seconds : distantPast);
                     });
}

namespace {

// combine() on the winner in place (r holds the winner on entry).
void combineInPlace(Message& r, const Message& l) {
    const bool winnerEdited = r.isEdited;
    if (r.bodyUndecodable && !l.bodyUndecodable && !l.text.empty()) {
        r.text = l.text;
        r.bodyUndecodable = false;
    }
    const std::optional<double> winnerKey = editKey(r);
    const std::optional<double> loserKey = editKey(l);
    // When both copies are live and their texts differ, the newer edit wins. A loser edited later
    // than the winner (an unedited winner counts as distantPast) supplies the text, and the
    // winner's text becomes a previous version. Otherwise an edited winner records the loser's
    // text as a version, and with neither edited the loser's text is dropped. A loser edited
    // without a date never takes over.
    if (!l.isUnsent && !l.text.empty() && l.text != r.text && !r.isUnsent) {
        if (loserKey && *loserKey > winnerKey.value_or(distantPast)) {
            const std::string previous = r.text;
            r.text = l.text;
            addVersion({std::nullopt, previous}, r);
        } else if (winnerKey) {
            addVersion({std::nullopt, l.text}, r);
        }
    }
    for (const MessageVersion& v : l.previousVersions) addVersion(v, r);
    if (!r.isUnsent && !l.isUnsent) {
        r.isEdited = winnerEdited || l.isEdited;
        r.dateEdited = later(r.dateEdited, l.dateEdited);
    }
    // If either copy was unsent the result is unsent. The first non-empty of both recovered texts
    // and then both texts is kept as recovered text, and the visible text is cleared. The unsent
    // date is the later of both, else the winner's edit date.
    if (r.isUnsent || l.isUnsent) {
        std::optional<std::string> recovered;
        for (const std::optional<std::string>& candidate :
             {r.recoveredText, l.recoveredText, std::optional<std::string>(r.text), std::optional<std::string>(l.text)}) {
            if (candidate && !candidate->empty()) {
                recovered = candidate;
                break;
            }
        }
        r.recoveredText = recovered;
        r.text.clear();
        r.isUnsent = true;
        r.isEdited = false;
        const std::optional<platform::Date> editedBefore = r.dateEdited;
        r.dateUnsent = later(r.dateUnsent, l.dateUnsent);
        if (!r.dateUnsent) r.dateUnsent = editedBefore;
        r.dateEdited.reset();
    }
    for (const std::string& reaction : l.reactions) {
        if (std::find(r.reactions.begin(), r.reactions.end(), reaction) == r.reactions.end()) r.reactions.push_back(reaction);
    }
    for (const std::string& id : l.mergedIDs) {
        if (std::find(r.mergedIDs.begin(), r.mergedIDs.end(), id) == r.mergedIDs.end()) r.mergedIDs.push_back(id);
    }
}

// Copies only what the winner lacks; the edit date stays empty on an unsent message so the
// clearing done by combineInPlace holds.
void fillGapsInPlace(Message& r, const Message& l) {
    if (!r.guid) r.guid = l.guid;
    if (!r.dateRead) r.dateRead = l.dateRead;
    if (!r.dateDelivered) r.dateDelivered = l.dateDelivered;
    if (!r.replyToGUID) r.replyToGUID = l.replyToGUID;
    if (!r.dateEdited && !r.isUnsent) r.dateEdited = l.dateEdited;
    if (!r.sender.displayName) r.sender.displayName = l.sender.displayName;
    if (r.reactions.empty()) r.reactions = l.reactions;
    if (r.attachments.empty()) {
        r.attachments = l.attachments;
        return;
    }
    // A winner attachment without a local file borrows file, size and type from the first
    // same-named loser attachment that has a file.
    for (Attachment& a : r.attachments) {
        if (a.localURL) continue;
        for (const Attachment& b : l.attachments) {
            if (b.filename == a.filename && b.localURL) {
                a.localURL = b.localURL;
                if (!a.byteCount) a.byteCount = b.byteCount;
                if (!a.mimeType) a.mimeType = b.mimeType;
                break;
            }
        }
    }
}

}  // namespace

// Both work on a copy; merge calls the in-place forms, combine before fillGaps.
Message combine(const Message& winner, const Message& loser) {
    Message r = winner;
    combineInPlace(r, loser);
    return r;
}

Message fillGaps(Message merged, const Message& loser) {
    fillGapsInPlace(merged, loser);
    return merged;
}

MergedMessages merge(const std::vector<std::vector<Message>>& lists) {
    std::vector<const Message*> copies;
    for (const auto& list : lists) {
        for (const Message& m : list) copies.push_back(&m);
    }
    // Sorting indices keeps input position as the tie-break, so copies with equal dates are seen
    // in list order.
    std::vector<std::size_t> order(copies.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (copies[a]->date != copies[b]->date) return copies[a]->date < copies[b]->date;
        return a < b;
    });

    std::vector<Entry> entries;
    entries.reserve(copies.size());
    // textTable lists entries per composed text, oldest first; an entry stays filed under the text
    // of the copy that opened it.
    std::unordered_map<std::string, std::size_t> guidTable;
    std::unordered_map<std::string, std::vector<std::size_t>> textTable;
    int duplicates = 0;
    // Each distinct handle is normalised once.
    std::unordered_map<std::string, std::string> normalizedHandles;
    auto normalized = [&normalizedHandles](const std::string& handle) -> const std::string& {
        auto it = normalizedHandles.find(handle);
        if (it == normalizedHandles.end()) it = normalizedHandles.emplace(handle, HandleIdentity::normalize(handle)).first;
        return it->second;
    };

    for (std::size_t index : order) {
        const Message& m = *copies[index];
        std::optional<std::size_t> found;
        // A guid match is taken on its own, without checking text, time or sender.
        if (m.guid) {
            if (auto it = guidTable.find(*m.guid); it != guidTable.end()) found = it->second;
        }
        const std::string key = textKey(m.text);
        if (!found) {
            if (auto it = textTable.find(key); it != textTable.end()) {
                // Same-text candidates are tried newest first. Two copies that both have guids
                // never match by text, as their guids already differed; received copies also need
                // the same sender identity.
                for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) {
                    const Message& candidate = entries[*e].message;
                    // Cheap tests first; the handle identity last.
                    if (m.guid && candidate.guid) continue;
                    if (m.isFromMe != candidate.isFromMe) continue;
                    // Inclusive: copies 2.0 seconds apart match, 2.1 do not.
                    if (std::fabs(candidate.date - m.date) > timeTolerance) continue;
                    if (!m.isFromMe &&
                        !HandleIdentity::matchesNormalized(normalized(m.sender.handle), normalized(candidate.sender.handle), std::nullopt)) {
                        continue;
                    }
                    found = *e;
                    break;
                }
            }
        }
        if (!found) {
            entries.push_back({index, m, {m.source}, {m.id}});
            if (m.guid) guidTable.emplace(*m.guid, entries.size() - 1);
            textTable[key].push_back(entries.size() - 1);
            continue;
        }
        ++duplicates;
        Entry& e = entries[*found];
        if (std::find(e.sources.begin(), e.sources.end(), m.source) == e.sources.end()) e.sources.push_back(m.source);
        e.copyIDs.push_back(m.id);
        // Only a strictly richer copy takes over, so a tie keeps the earlier copy; the old message
        // is moved out before being overwritten and is then folded in as the loser.
        if (richness(e.message) < richness(m)) {
            const Message loser = std::move(e.message);
            e.message = m;
            combineInPlace(e.message, loser);
            fillGapsInPlace(e.message, loser);
        } else {
            combineInPlace(e.message, m);
            fillGapsInPlace(e.message, m);
        }
        // emplace keeps an existing mapping, so a guid already filed under an entry is not moved.
        if (m.guid) guidTable.emplace(*m.guid, *found);
    }

    // Re-sorted since a new winner can carry another date than the copy that opened the entry.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.message.date != b.message.date) return a.message.date < b.message.date;
        return a.index < b.index;
    });
    MergedMessages result;
    result.duplicatesRemoved = duplicates;
    result.messages.reserve(entries.size());
    for (Entry& e : entries) {
        const std::string& id = e.message.id;
        result.sources[id] = e.sources;
        for (const std::string& c : e.copyIDs) {
            if (c != id) result.aliases[c] = id;
        }
        result.messages.push_back(std::move(e.message));
    }
    return result;
}

// lastPiece returns the last non-empty ";" piece, or the whole text when there is none: "a;b;"
// gives "b", and ";;" stays ";;".
std::string groupPart(const std::string& id) {
    auto lastPiece = [](const std::string& text, char separator) -> std::string {
        std::string last;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find(separator, start);
            if (end == std::string::npos) end = text.size();
            if (end > start) last = text.substr(start, end - start);
            start = end + 1;
        }
        return last.empty() ? text : last;
    };
    // Only the first unit separator splits: the text after it is kept whole.
    std::string text = id;
    if (const auto us = id.find('\x1f'); us != std::string::npos) {
        const std::string after = id.substr(us + 1);
        // If nothing follows the separator, the text before it is used; "x", the separator and
        // "y;z" give "z".
        text = !after.empty() ? after : (us > 0 ? id.substr(0, us) : id);
    }
    return lastPiece(text, ';');
}

std::vector<MergedConversation> mergeConversations(const std::vector<Conversation>& conversations) {
    // Handles from every conversation are gathered first so a local number can resolve against
    // international ones from any source.
    std::vector<std::string> handles;
    for (const Conversation& c : conversations) {
        for (const Participant& p : c.participants) {
            if (!p.isMe) handles.push_back(p.handle);
        }
    }
    const auto canonical = ExportHandleNormalizer::canonicalMap(handles);
    std::vector<MergedConversation> result;
    std::map<std::set<std::string>, std::size_t> positions;
    for (const Conversation& c : conversations) {
        std::set<std::string> key;
        if (c.isGroup) {
            key.insert("group:" + (c.chatIdentifier && !c.chatIdentifier->empty() ? *c.chatIdentifier : groupPart(c.id)));
        } else {
            for (const Participant& p : c.participants) {
                if (p.isMe) continue;
                auto it = canonical.find(p.handle);
                key.insert(it != canonical.end() ? it->second : HandleIdentity::normalize(p.handle));
            }
            // A one-to-one chat with no other participant keys on its own id and so stays alone.
            if (key.empty()) key.insert("id:" + c.id);
        }
        // The first conversation with a key is primary; later ones join as members and widen the
        // date span.
        if (auto it = positions.find(key); it != positions.end()) {
            MergedConversation& group = result[it->second];
            group.members.push_back(c);
            if (c.firstDate) group.firstDate = group.firstDate ? std::min(*group.firstDate, *c.firstDate) : c.firstDate;
            if (c.lastDate) group.lastDate = group.lastDate ? std::max(*group.lastDate, *c.lastDate) : c.lastDate;
        } else {
            positions.emplace(std::move(key), result.size());
            result.push_back({c, {c}, c.firstDate, c.lastDate});
        }
    }
    return result;
}

}  // namespace MessageMerger

namespace ExportHandleNormalizer {

std::string normalize(const std::string& handle) { return HandleIdentity::normalize(handle); }

bool sameAddress(const std::string& a, const std::string& b) { return a == b || HandleIdentity::matches(a, b); }

// International numbers and "@" addresses map to their normalised form. Any other handle maps to
// the one international number it matches, and keeps its own form when none or several match.
std::map<std::string, std::string> canonicalMap(const std::vector<std::string>& handles) {
    std::map<std::string, std::string> normalized;
    for (const std::string& h : handles) normalized.emplace(h, normalize(h));
    std::set<std::string> international;
    for (const auto& [h, n] : normalized) {
        if (!n.empty() && n[0] == '+') international.insert(n);
    }
    std::map<std::string, std::string> result;
    for (const auto& [h, n] : normalized) {
        if ((!n.empty() && n[0] == '+') || n.find('@') != std::string::npos) {
            result[h] = n;
            continue;
        }
        const std::string* only = nullptr;
        int count = 0;
        for (const std::string& i : international) {
            if (sameAddress(i, n)) {
                only = &i;
                ++count;
            }
        }
        result[h] = count == 1 ? *only : n;
    }
    return result;
}

}  // namespace ExportHandleNormalizer

}  // namespace courtleaf
