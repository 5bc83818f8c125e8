/*
 * Merges conversations listed by several sources into one index entry for each real conversation.
 * build collects conversations with messages and the problems each source reports. fromChats links
 * them with union-find on identity keys, so any shared key joins two conversations. Each group
 * takes the conversation with the most named participants as its base, then gets merged
 * participants and title, per-source message counts and a date span. Participant lists follow an
 * order of current others, then the owner's entry, then former members, which others and
 * formerMembers read and mergedParticipants writes.
 */
#include "exhibit-engine/library/ConversationIndex.h"

#include <algorithm>
#include <numeric>

#include "exhibit-engine/library/OpenSource.h"
#include "exhibit-engine/library/SourceDiscovery.h"
#include "exhibit-engine/model/ParticipantList.h"

namespace courtleaf {

namespace {

// An absent value and an empty string are treated alike.
bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// Path halving: each node on the way is re-pointed to its grandparent, which shortens later
// searches.
std::size_t findRoot(std::vector<std::size_t>& parent, std::size_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

std::size_t namedCount(const Conversation& c) {
    return static_cast<std::size_t>(
        std::count_if(c.participants.begin(), c.participants.end(), [](const Participant& p) { return p.displayName.has_value(); }));
}

// A group keeps a real name, first from the primary and then from any chat in the group, only if
// it differs from the generated names list. A names title is regenerated from the merged
// participants; other titles stay as they are.
std::string titleOf(const Conversation& primary, const Conversation& merged, const std::vector<Conversation>& chats) {
    if (primary.isGroup) {
        if (!primary.title.empty() && primary.title != ConversationIndex::namesTitle(primary)) return primary.title;
        for (const auto& c : chats)
            if (!c.title.empty() && c.title != ConversationIndex::namesTitle(c)) return c.title;
    }
    if (primary.title == ConversationIndex::namesTitle(primary)) {
        const std::string names = ConversationIndex::namesTitle(merged);
        return names.empty() ? primary.title : names;
    }
    return primary.title;
}

}  // namespace

// Collects the participants listed before the first owner entry, which are the current other
// members.
std::vector<Participant> ConversationIndex::others(const Conversation& conversation) {
    std::vector<Participant> list;
    for (const auto& p : conversation.participants) {
        if (p.isMe) break;
        list.push_back(p);
    }
    return list;
}

// Collects the participants after the first owner entry, skipping any further owner entries; with
// no owner entry there are none.
std::vector<Participant> ConversationIndex::formerMembers(const Conversation& conversation) {
    std::vector<Participant> list;
    const auto& all = conversation.participants;
    auto me = std::find_if(all.begin(), all.end(), [](const Participant& p) { return p.isMe; });
    if (me == all.end()) return list;
    for (auto it = std::next(me); it != all.end(); ++it)
        if (!it->isMe) list.push_back(*it);
    return list;
}

// Joins display names, or handles when a name is missing, with ", "; with no other members the
// result is empty.
std::string ConversationIndex::namesTitle(const Conversation& conversation) {
    std::string title;
    bool first = true;
    for (const auto& p : others(conversation)) {
        if (!first) title += ", ";
        first = false;
        title += p.displayName ? *p.displayName : p.handle;
    }
    return title;
}

// Only text with exactly two semicolons is cut, to what follows the second, for example
// "x;-;chat7" gives "chat7". Any other count returns the text whole.
std::string ConversationIndex::guidTail(const std::string& text) {
    const auto a = text.find(';');
    if (a == std::string::npos) return text;
    const auto b = text.find(';', a + 1);
    if (b == std::string::npos) return text;
    if (text.find(';', b + 1) != std::string::npos) return text;
    return text.substr(b + 1);
}

std::vector<std::string> ConversationIndex::identityKeys(const Conversation& c, const ConversationMember& m,
                                                         const HandleIdentity::Canonicalizer& canonicalizer) {
    // A one-to-one chat is keyed by its canonical other handle, so chats with the same person from
    // different sources join. Any other non-group chat keys on its source entry and chat ID and so
    // joins nothing.
    if (!c.isGroup) {
        const auto o = others(c);
        if (o.size() == 1) return {"with:" + canonicalizer.key(o.front().handle)};
        return {"chat:" + m.entryID + ":" + m.chatID};
    }
    // Group chats carry several keys, so two sources that share any one of them end up in the same
    // group.
    std::vector<std::string> keys{"guid:" + guidTail(c.id)};
    if (present(c.chatIdentifier)) keys.push_back("ident:" + *c.chatIdentifier);
    if (present(c.groupID)) keys.push_back("gid:" + *c.groupID);
    return keys;
}

std::vector<std::vector<std::size_t>> ConversationIndex::groups(const std::vector<Conversation>& conversations,
                                                                const std::vector<ConversationMember>& members,
                                                                const HandleIdentity::Canonicalizer& canonicalizer) {
    const std::size_t n = conversations.size();
    std::vector<std::size_t> parent(n);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    std::map<std::string, std::size_t> keyMap;
    for (std::size_t i = 0; i < n; ++i) {
        for (const auto& k : identityKeys(conversations[i], members[i], canonicalizer)) {
            auto [it, inserted] = keyMap.emplace(k, i);
            if (inserted) continue;
            const std::size_t a = findRoot(parent, i), b = findRoot(parent, it->second);
            // The smaller root wins, so each group's root is its lowest index.
            if (a != b) parent[std::max(a, b)] = std::min(a, b);
        }
    }
    std::vector<std::vector<std::size_t>> result;
    std::map<std::size_t, std::size_t> groupOfRoot;
    // Groups come out in the order of their lowest index, each listing its indices in ascending
    // order; for example, keys shared by 0 and 5 and by 2 and 5 give [0, 2, 5].
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t root = findRoot(parent, i);
        auto [it, inserted] = groupOfRoot.emplace(root, result.size());
        if (inserted) result.emplace_back();
        result[it->second].push_back(i);
    }
    return result;
}

// Builds the base of the merged ID: groups by identifier or group ID, one-to-one chats by
// canonical handle, and anything else by its source entry and chat ID.
std::string ConversationIndex::key(const Conversation& c, const ConversationMember& m,
                                   const HandleIdentity::Canonicalizer& canonicalizer) {
    if (c.isGroup) {
        if (present(c.chatIdentifier)) return "group:" + *c.chatIdentifier;
        if (present(c.groupID)) return "group:" + *c.groupID;
    } else {
        const auto o = others(c);
        if (o.size() == 1) return "with:" + canonicalizer.key(o.front().handle);
    }
    return "chat:" + m.entryID + ":" + m.chatID;
}

std::vector<Participant> ConversationIndex::mergedParticipants(const std::vector<Conversation>& chats,
                                                               const Conversation& primary) {
    // Names are gathered from every chat first, so a member unnamed in one source can take a name
    // recorded in another.
    NameTable names;
    for (const auto& c : chats)
        for (const auto& p : c.participants)
            if (!p.isMe && p.displayName) ParticipantList::recordName(*p.displayName, p.handle, names);

    FlagTable currentTaken, formerTaken;
    std::vector<Participant> current, former;
    // The primary is visited first, so its member order leads. A handle already taken is skipped,
    // but a handle that normalizes to empty is always added.
    auto visit = [&](const Conversation& c) {
        for (const auto& p : others(c)) {
            if (!HandleIdentity::normalize(p.handle).empty() && ParticipantList::flag(p.handle, currentTaken)) continue;
            std::optional<std::string> name = p.displayName;
            if (!name && !p.isMe) name = ParticipantList::name(p.handle, names);
            current.push_back(Participant{p.handle, name, p.isMe});
            ParticipantList::recordFlag(true, p.handle, currentTaken);
        }
        for (const auto& q : formerMembers(c)) {
            if (!HandleIdentity::normalize(q.handle).empty() && ParticipantList::flag(q.handle, formerTaken)) continue;
            std::optional<std::string> name = q.displayName;
            if (!name) name = ParticipantList::name(q.handle, names);
            former.push_back(Participant{q.handle, name, false});
            ParticipantList::recordFlag(true, q.handle, formerTaken);
        }
    };
    visit(primary);
    for (const auto& c : chats) visit(c);
    // Anyone still current in any chat is removed from the former list.
    std::erase_if(former, [&](const Participant& q) { return ParticipantList::flag(q.handle, currentTaken).has_value(); });

    std::optional<Participant> owner;
    auto findOwner = [&](const Conversation& c) {
        for (const auto& p : c.participants)
            if (p.isMe && !p.handle.empty()) return std::optional<Participant>(p);
        return std::optional<Participant>();
    };
    // Prefers an owner entry with a handle, from the primary and then the other chats; any owner
    // entry of the primary is the last resort.
    owner = findOwner(primary);
    for (std::size_t i = 0; !owner && i < chats.size(); ++i) owner = findOwner(chats[i]);
    if (!owner)
        for (const auto& p : primary.participants)
            if (p.isMe) {
                owner = p;
                break;
            }

    // Keeps the current, owner and former order, so others and formerMembers also work on the
    // merged conversation.
    std::vector<Participant> merged = std::move(current);
    if (owner) merged.push_back(*owner);
    merged.insert(merged.end(), former.begin(), former.end());
    return merged;
}

// Takes the calling code from the first source whose owner handle normalizes to a number starting
// with '+'; otherwise HandleIdentity chooses one from the locale alone.
std::optional<std::string> ConversationIndex::callingCode(const std::vector<std::shared_ptr<OpenSource>>& sources) {
    for (const auto& source : sources) {
        const auto& owner = source->source()->info().ownerHandle;
        if (!owner) continue;
        const std::string normalized = HandleIdentity::normalize(*owner);
        if (!normalized.empty() && normalized.front() == '+' && HandleIdentity::isPhoneNumber(normalized))
            return HandleIdentity::callingCode(*owner, callingCodeLocale());
    }
    return HandleIdentity::callingCode(std::nullopt, callingCodeLocale());
}

ConversationIndex ConversationIndex::fromChats(const std::vector<Conversation>& chats,
                                               const std::vector<ConversationMember>& members,
                                               std::optional<std::string> callingCode) {
    std::vector<std::string> handles;
    for (const auto& c : chats)
        for (const auto& p : c.participants)
            if (!p.isMe) handles.push_back(p.handle);
    // One canonicalizer over every non-owner handle, so keys for the same person agree across
    // sources.
    const HandleIdentity::Canonicalizer canonicalizer(handles, std::move(callingCode));

    ConversationIndex index;
    for (const auto& group : groups(chats, members, canonicalizer)) {
        // Ties keep the earlier conversation, because only a strictly higher named count replaces
        // the primary.
        std::size_t primary = group.front();
        for (std::size_t k = 1; k < group.size(); ++k)
            if (namedCount(chats[group[k]]) > namedCount(chats[primary])) primary = group[k];
        std::vector<Conversation> list;
        for (std::size_t i : group) list.push_back(chats[i]);

        Conversation merged = chats[primary];
        // The key comes from the group's first conversation, not the primary, so the ID does not
        // depend on which member has more names.
        const std::string baseKey = key(chats[group.front()], members[group.front()], canonicalizer);
        merged.participants = mergedParticipants(list, chats[primary]);
        merged.title = titleOf(chats[primary], merged, list);
        std::map<std::string, long long> totals;
        std::optional<platform::Date> first, last;
        std::vector<std::string> sourceIDs;
        std::vector<ConversationMember> groupMembers;
        for (std::size_t i : group) {
            // Counts are summed within a source and the largest source total is kept, so copies of
            // one conversation in several sources are not added twice; for example, 10+5 from one
            // source and 12 from another give 15.
            totals[members[i].entryID] += chats[i].messageCount;
            if (chats[i].firstDate && (!first || *chats[i].firstDate < *first)) first = chats[i].firstDate;
            if (chats[i].lastDate && (!last || *chats[i].lastDate > *last)) last = chats[i].lastDate;
            if (std::find(sourceIDs.begin(), sourceIDs.end(), members[i].entryID) == sourceIDs.end())
                sourceIDs.push_back(members[i].entryID);
            groupMembers.push_back(members[i]);
        }
        long long count = 0;
        for (const auto& [id, total] : totals) count = std::max(count, total);
        merged.messageCount = count;
        merged.firstDate = first;
        merged.lastDate = last;
        std::string id = baseKey;
        // Repeated keys get "#2", "#3" and so on, in group order.
        for (int n = 2; index.members.count(id); ++n) id = baseKey + "#" + std::to_string(n);
        merged.id = id;
        index.members[id] = std::move(groupMembers);
        index.conversations.push_back(LibraryConversation{id, std::move(merged), std::move(sourceIDs)});
    }
    sortConversations(index.conversations);
    return index;
}

ConversationIndex ConversationIndex::build(const std::vector<std::shared_ptr<OpenSource>>& sources) {
    std::vector<LibraryError> problems;
    std::vector<Conversation> chats;
    std::vector<ConversationMember> members;
    for (const auto& source : sources) {
        // Warnings from every source are kept, even when listing its conversations fails.
        problems.insert(problems.end(), source->warnings().begin(), source->warnings().end());
        std::vector<Conversation> listed;
        try {
            listed = source->source()->conversations();
        } catch (const std::exception& error) {
            // A source whose listing throws adds one wrapped error and contributes no
            // conversations.
            problems.push_back(LibraryError::wrapping(error, source->backup() != nullptr));
            continue;
        }
        for (auto& c : listed) {
            // Conversations without messages are left out; `members` stays index-aligned with
            // `chats`.
            if (c.messageCount < 1) continue;
            members.push_back({source->entryID(), c.id});
            chats.push_back(std::move(c));
        }
    }
    ConversationIndex index = fromChats(chats, members, callingCode(sources));
    index.problems = std::move(problems);
    return index;
}

}  // namespace courtleaf
