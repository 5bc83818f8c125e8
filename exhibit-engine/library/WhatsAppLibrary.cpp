#include "exhibit-engine/library/WhatsAppLibrary.h"

#include <algorithm>
#include <set>

#include "exhibit-engine/bundle/ExportCancellation.h"
#include "exhibit-engine/library/LibraryMerge.h"
#include "exhibit-engine/library/LibraryReading.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/whatsapp/WhatsAppChatStore.h"

namespace courtleaf::WhatsAppLibrary {

Listing conversations(const std::vector<std::shared_ptr<OpenSource>>& sources) {
    std::vector<Found> found;
    std::vector<LibraryError> problems;
    for (const auto& source : sources) {
        const auto& store = source->whatsApp();
        if (!store) continue;
        std::vector<Conversation> listed;
        try {
            listed = store->conversations();
        } catch (const std::exception& error) {
            problems.push_back(LibraryError::backupUnreadable("WhatsApp: " + errorText(error)));
            continue;
        }
        for (auto& c : listed) {
            if (c.messageCount < 1) continue;
            const std::string key = (c.chatIdentifier && !c.chatIdentifier->empty())
                                        ? *c.chatIdentifier
                                        : "wa:" + source->entryID() + ":" + c.id;
            ConversationMember member{source->entryID(), c.id};
            found.emplace_back(key, std::move(c), std::move(member));
        }
    }
    return assemble(found, std::move(problems));
}

Listing assemble(const std::vector<Found>& found, std::vector<LibraryError> problems) {
    std::vector<std::string> keys;
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto& key = std::get<0>(found[i]);
        auto [it, inserted] = groups.emplace(key, std::vector<std::size_t>{});
        if (inserted) keys.push_back(key);
        it->second.push_back(i);
    }
    Listing listing;
    for (const auto& key : keys) {
        const auto& group = groups.at(key);
        std::size_t representative = group.front();
        for (std::size_t i : group)
            if (std::get<1>(found[i]).messageCount > std::get<1>(found[representative]).messageCount) representative = i;
        Conversation conversation = std::get<1>(found[representative]);
        conversation.id = "wa:" + key;
        std::optional<platform::Date> first, last;
        std::vector<ConversationMember> members;
        std::vector<std::string> sourceIDs;
        for (std::size_t i : group) {
            const auto& c = std::get<1>(found[i]);
            if (c.firstDate && (!first || *c.firstDate < *first)) first = c.firstDate;
            if (c.lastDate && (!last || *c.lastDate > *last)) last = c.lastDate;
            members.push_back(std::get<2>(found[i]));
            if (std::find(sourceIDs.begin(), sourceIDs.end(), members.back().entryID) == sourceIDs.end())
                sourceIDs.push_back(members.back().entryID);
        }
        conversation.firstDate = first;
        conversation.lastDate = last;
        listing.members[conversation.id] = std::move(members);
        listing.conversations.push_back(LibraryConversation{conversation.id, std::move(conversation), std::move(sourceIDs)});
    }
    listing.problems = std::move(problems);
    return listing;
}

Read read(const std::vector<BackupItem>& items, const std::optional<DateRange>& range) {
    struct Collected {
        std::vector<Message> messages;
        std::optional<platform::Date> asOf;
        std::vector<ConversationEvent> events, earlier;
    };
    std::vector<Collected> lists;
    Read result;
    std::set<std::string> seen;
    const std::string label = "WhatsApp in iPhone backup: ";
    for (const auto& item : items) {
        if (CurrentTask::isCancelled()) throw Cancelled();
        const auto& store = item.source->whatsApp();
        if (!store) continue;
        const std::string& entry = item.source->entryID();
        const auto stop = [] { return CurrentTask::isCancelled(); };
        auto contents = store->contents(item.chatID, range ? std::optional(range->first) : std::nullopt,
                                        range ? std::optional(range->second) : std::nullopt, stop);
        Collected collected;
        for (auto& m : contents.messages) {
            m.id = entry + ":" + m.id;
            m.mergedIDs = {m.id};
            m.evidenceID = (m.guid && !m.guid->empty()) ? "guid:" + *m.guid : "id:" + m.id;
            for (auto& a : m.attachments) a.sourceEntryID = entry;
            collected.messages.push_back(std::move(m));
        }
        collected.asOf = item.source->source()->info().capturedAt;
        for (auto& e : contents.events) {
            e.id = entry + ":" + e.id;
            collected.events.push_back(std::move(e));
        }
        if (range) {
            auto before = store->contents(item.chatID, std::nullopt, platform::Date{range->first.seconds - 0.001}, stop);
            for (auto& e : before.events) {
                e.id = entry + ":" + e.id;
                collected.earlier.push_back(std::move(e));
            }
        }
        if (seen.insert(entry).second) {
            result.notes.push_back(noteExact);
            for (const auto& text : item.source->warningTexts())
                if (text.rfind("WhatsApp", 0) == 0) result.notes.push_back(text);
            result.notes.push_back(noteReactions);
            result.notes.push_back(noteEdited);
        }
        if (contents.usesLinkedIDs) result.notes.push_back(noteLinkedIDs);
        if (contents.undated >= 1)
            result.notes.push_back(label + std::to_string(contents.undated) +
                                   " message(s) of this chat have no readable date and are not included.");
        lists.push_back(std::move(collected));
    }
    // The newest backup's copy wins.
    std::vector<const Collected*> byDate;
    for (const auto& l : lists) byDate.push_back(&l);
    std::stable_sort(byDate.begin(), byDate.end(), [](const Collected* a, const Collected* b) {
        const double da = a->asOf ? a->asOf->seconds : -1e300, db = b->asOf ? b->asOf->seconds : -1e300;
        return da > db;
    });
    std::vector<std::vector<Message>> messageLists;
    for (const auto* l : byDate) messageLists.push_back(l->messages);
    result.merged = LibraryMerge::merge(messageLists);
    std::vector<std::vector<ConversationEvent>> events, earlier;
    for (const auto& l : lists) {
        events.push_back(l.events);
        earlier.push_back(l.earlier);
    }
    result.events = LibraryReading::mergeEvents(events);
    result.earlierEvents = LibraryReading::mergeEvents(earlier);
    return result;
}

}  // namespace courtleaf::WhatsAppLibrary
