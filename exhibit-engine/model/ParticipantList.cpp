/*
 * Builds, for one conversation, the list of other people taking part and the owner's own handles.
 * It draws on the conversation's participants, each source's owner handle, the message senders and
 * the conversation events, in that order. record and lookup keep tables in which a handle is found
 * either exactly or through candidate keys confirmed by HandleIdentity::matches, and the earliest
 * recorded match wins. The constructor uses such a table to keep one entry per person even when
 * that person appears under handles written differently.
 */
#include "exhibit-engine/model/ParticipantList.h"

#include <set>
#include <unordered_set>

#include "exhibit-engine/model/HandleIdentity.h"

namespace courtleaf {

namespace {

// Ignores an empty normalized handle and any handle already recorded exactly, so the first value
// stored for a handle stays. nextOrder advances only for new entries and decides which entry wins
// later lookups.
template <class T>
void record(const T& value, std::string_view handle, HandleTable<T>& table) {
    const std::string n = HandleIdentity::normalize(handle);
    if (n.empty() || table.exact.count(n)) return;
    table.exact[n] = {table.nextOrder, value};
    for (const std::string& key : HandleIdentity::candidateKeys(n))
        table.byCandidate[key].push_back({table.nextOrder, n, value});
    ++table.nextOrder;
}

// Starts from an exact hit, which a candidate entry replaces only if it was recorded earlier and
// HandleIdentity::matches confirms it. With A recorded at order 0 and B at order 1, looking up B
// hits order 1 exactly, but if A matches B, A wins.
template <class T>
std::optional<T> lookup(std::string_view handle, const HandleTable<T>& table) {
    const std::string n = HandleIdentity::normalize(handle);
    if (n.empty()) return std::nullopt;
    std::optional<long long> bestOrder;
    std::optional<T> best;
    if (auto it = table.exact.find(n); it != table.exact.end()) {
        bestOrder = it->second.order;
        best = it->second.value;
    }
    for (const std::string& key : HandleIdentity::candidateKeys(n)) {
        auto it = table.byCandidate.find(key);
        if (it == table.byCandidate.end()) continue;
        for (const auto& entry : it->second) {
            if (bestOrder && entry.order >= *bestOrder) continue;
            if (!HandleIdentity::matches(entry.handle, n)) continue;
            bestOrder = entry.order;
            best = entry.value;
        }
    }
    return best;
}

}  // namespace

void ParticipantList::recordName(const std::string& name, std::string_view handle, NameTable& table) {
    record(name, handle, table);
}
void ParticipantList::recordFlag(bool value, std::string_view handle, FlagTable& table) { record(value, handle, table); }
std::optional<std::string> ParticipantList::name(std::string_view handle, const NameTable& table) {
    return lookup(handle, table);
}
std::optional<bool> ParticipantList::flag(std::string_view handle, const FlagTable& table) {
    return lookup(handle, table);
}

ParticipantList::ParticipantList(const Conversation& conversation, const std::vector<Message>& messages,
                                 const std::vector<SourceInfo>& sources) {
    std::unordered_set<std::string> takenOthers, takenOwn;
    FlagTable people;
    // Skipped when the same normalized handle was taken before or when the table already matches
    // it loosely. Entries keep the handle as written, with isMe false.
    const auto takeOther = [&](const Participant& p) {
        const std::string n = HandleIdentity::normalize(p.handle);
        if (n.empty()) return;
        if (!takenOthers.insert(n).second) return;
        if (flag(p.handle, people)) return;
        recordFlag(true, p.handle, people);
        others.push_back({p.handle, p.displayName, false});
    };
    // Empty handles and the literal "me" are skipped, repeats of a normalized form are dropped,
    // and ownHandles stores the normalized form.
    const auto takeOwn = [&](std::string_view handle) {
        const std::string n = HandleIdentity::normalize(handle);
        if (n.empty() || n == "me") return;
        if (takenOwn.insert(n).second) ownHandles.push_back(n);
    };
    for (const Participant& p : conversation.participants)
        if (!p.isMe) takeOther(p);
    for (const SourceInfo& s : sources)
        if (s.ownerHandle) takeOwn(*s.ownerHandle);
    std::unordered_map<std::string, Participant> senders;
    std::vector<std::string> senderKeys;
    for (const Message& m : messages) {
        if (m.isFromMe || m.sender.isMe) {
            takeOwn(m.sender.handle);
            continue;
        }
        const std::string n = HandleIdentity::normalize(m.sender.handle);
        // For each normalized handle, the first sender with a display name is kept. Until one
        // appears, each later sender replaces the previous one, and senderKeys gets the key again
        // each time.
        auto it = senders.find(n);
        if (it != senders.end() && it->second.displayName) continue;
        senders[n] = m.sender;
        senderKeys.push_back(n);
    }
    std::set<std::string> doneKeys;
    // doneKeys drops the repeated keys, so each sender is offered once, in the order its handle
    // first appeared.
    for (const std::string& key : senderKeys)
        if (doneKeys.insert(key).second) takeOther(senders[key]);
    const auto visitEvent = [&](const ConversationEvent& e) {
        // Both actor and target are visited. An owner-side participant adds an own handle, and
        // anyone else is offered as another person.
        for (const std::optional<Participant>* p : {&e.actor, &e.target}) {
            if (!*p) continue;
            if ((*p)->isMe) takeOwn((*p)->handle);
            else takeOther(**p);
        }
    };
    for (const ConversationEvent& e : conversation.earlierEvents) visitEvent(e);
    for (const ConversationEvent& e : conversation.events) visitEvent(e);
    // Phone-number handles move to the front, and each group keeps its first-seen order.
    std::stable_partition(ownHandles.begin(), ownHandles.end(),
                          [](const std::string& h) { return HandleIdentity::isPhoneNumber(h); });
}

}  // namespace courtleaf
