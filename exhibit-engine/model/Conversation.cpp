/*
 * Turns conversation events into display sentences, converts event kinds and call directions to
 * and from their stored names, and selects a conversation's events by date. actorName picks the
 * label for a participant, and displayText uses it for both the actor and the target. Each
 * FromString function searches the enumerators through the matching toString, so any name toString
 * gives reads back to its value. eventsBefore merges earlierEvents with the events before a cutoff
 * and drops repeated ids, while eventsAfter reads only events.
 */
#include "exhibit-engine/model/Conversation.h"

#include <algorithm>
#include <set>

namespace courtleaf {

namespace {

// Order of preference: "Me" for the owner, then a display name, then a non-empty handle. A missing
// participant, or one with none of these, gives nullopt, and the caller picks its own fallback.
std::optional<std::string> actorName(const std::optional<Participant>& p) {
    if (!p) return std::nullopt;
    if (p->isMe) return "Me";
    if (p->displayName) return *p->displayName;
    if (!p->handle.empty()) return p->handle;
    return std::nullopt;
}

}  // namespace

std::string ConversationEvent::displayText() const {
    const std::optional<std::string> a = actorName(actor);
    // The target falls back to "someone", but the actor stays optional because each sentence has a
    // passive form for an unknown actor.
    const std::string t = actorName(target).value_or("someone");
    switch (kind) {
        case Kind::renamed:
            // An empty title counts as no title, so setting it reads as the name being removed.
            if (newTitle && !newTitle->empty())
                return a ? *a + " named the conversation \u201C" + *newTitle + "\u201D"
                         : "The conversation was named \u201C" + *newTitle + "\u201D";
            return a ? *a + " removed the conversation name" : "The conversation name was removed";
        case Kind::memberAdded: return a ? *a + " added " + t : t + " was added to the conversation";
        case Kind::memberRemoved: return a ? *a + " removed " + t : t + " was removed from the conversation";
        // With no actor the target is named as the one who left: no actor and target Bob give "Bob
        // left the conversation", and neither gives "someone left the conversation".
        case Kind::memberLeft: return (a ? *a : t) + " left the conversation";
        case Kind::photoChanged: return a ? *a + " changed the group photo" : "The group photo was changed";
        case Kind::system: return systemText.value_or("");
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer.
    return systemText.value_or("");
}

std::string_view toString(ConversationEvent::Kind kind) {
    using K = ConversationEvent::Kind;
    switch (kind) {
        case K::renamed: return "renamed";
        case K::memberAdded: return "memberAdded";
        case K::memberRemoved: return "memberRemoved";
        case K::memberLeft: return "memberLeft";
        case K::photoChanged: return "photoChanged";
        case K::system: return "system";
    }
    return "system";
}

std::optional<ConversationEvent::Kind> eventKindFromString(std::string_view text) {
    using K = ConversationEvent::Kind;
    // A linear search through toString, so the names are written in one place only; unknown or
    // differently cased text gives nullopt.
    for (K k : {K::renamed, K::memberAdded, K::memberRemoved, K::memberLeft, K::photoChanged, K::system})
        if (toString(k) == text) return k;
    return std::nullopt;
}

std::vector<ConversationEvent> Conversation::eventsBefore(platform::Date date) const {
    // earlierEvents goes first so that, when an id is in both lists, the copy from earlierEvents
    // is the one kept.
    std::vector<ConversationEvent> list = earlierEvents;
    for (const ConversationEvent& e : events)
        if (e.date < date) list.push_back(e);
    std::vector<ConversationEvent> kept;
    std::set<std::string> seen;
    for (ConversationEvent& e : list) {
        // Also filters earlierEvents, which was copied without a date check.
        if (!(e.date < date)) continue;
        // insert returns false for an id already seen, so only the first occurrence survives.
        if (!seen.insert(e.id).second) continue;
        kept.push_back(std::move(e));
    }
    // A stable sort keeps the merged order among equal dates, so an earlier-list event stays ahead
    // of a later-list one at the same instant.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const ConversationEvent& a, const ConversationEvent& b) { return a.date < b.date; });
    return kept;
}

std::vector<ConversationEvent> Conversation::eventsAfter(platform::Date date) const {
    std::vector<ConversationEvent> out;
    for (const ConversationEvent& e : events)
        if (e.date > date) out.push_back(e);
    return out;
}

std::string_view toString(CallDirection direction) {
    switch (direction) {
        case CallDirection::incoming: return "incoming";
        case CallDirection::outgoing: return "outgoing";
        case CallDirection::missed: return "missed";
    }
    // Fallback for a value outside the enumerators.
    return "incoming";
}

// Works like eventKindFromString: any text other than the three names gives nullopt.
std::optional<CallDirection> callDirectionFromString(std::string_view text) {
    for (CallDirection d : {CallDirection::incoming, CallDirection::outgoing, CallDirection::missed})
        if (toString(d) == text) return d;
    return std::nullopt;
}

}  // namespace courtleaf
