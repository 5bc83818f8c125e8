/*
 * Lists the WhatsApp chats of the open backup sources and of the imported exports, and reads the
 * members of one conversation into a single merged message list with its events and notes.
 * conversations gathers each backup store's chats that have messages, keyed so the same chat in
 * several backups shares a key, and hands them to assemble. assemble groups equal keys into one
 * conversation and then appends one conversation per export. read collects each item's messages
 * and events within the range, prefixing backup ids with their entry id, and merges them with the
 * newest capture first. readForExport runs every export's change check before reading and then
 * adds the deduplicated fingerprints.
 */
#include "exhibit-engine/library/WhatsAppLibrary.h"

#include <algorithm>
#include <set>

#include "exhibit-engine/bundle/ExportCancellation.h"
#include "exhibit-engine/bundle/SourceFingerprint.h"
#include "exhibit-engine/library/LibraryMerge.h"
#include "exhibit-engine/library/LibraryReading.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/whatsapp/WhatsAppChatStore.h"

namespace courtleaf::WhatsAppLibrary {

namespace {

// Called before each item and every 1000 messages, so a cancelled task stops with Cancelled
// partway through a long read.
void checkCancelled() {
    if (CurrentTask::isCancelled()) throw Cancelled();
}

// Both ends are inclusive, and no range lets every date through; for a range of 10 to 20, a date
// of 20 is in range.
bool inRange(platform::Date date, const std::optional<DateRange>& range) {
    return !range || (range->first <= date && date <= range->second);
}

// Gives the entry id of either kind of item, so fingerprints can visit each source only once.
const std::string& entryOf(const Item& item) {
    if (const auto* e = std::get_if<ExportItem>(&item)) return e->source->entryID();
    return std::get<BackupItem>(item).source->entryID();
}

}  // namespace

// Only the cancellation hook is set and the other fields keep their defaults; the lambda asks
// CurrentTask at call time, so it follows whichever task happens to call the source.
WhatsAppExportSourceSettings exportSourceSettings() {
    WhatsAppExportSourceSettings settings;
    settings.isCancelled = [] { return CurrentTask::isCancelled(); };
    return settings;
}

Listing conversations(const std::vector<std::shared_ptr<OpenSource>>& sources, const Exports& exports) {
    std::vector<Found> found;
    std::vector<LibraryError> problems;
    for (const auto& source : sources) {
        const auto& store = source->whatsApp();
        if (!store) continue;
        std::vector<Conversation> listed;
        // A store that throws becomes a "WhatsApp: …" problem, and the chats of the other sources
        // are still listed.
        try {
            listed = store->conversations();
        } catch (const std::exception& error) {
            problems.push_back(LibraryError::backupUnreadable("WhatsApp: " + errorText(error)));
            continue;
        }
        for (auto& c : listed) {
            // Chats without messages are left out of the listing.
            if (c.messageCount < 1) continue;
            // A non-empty chat identifier lets the same chat in two backups share a key; otherwise
            // the key includes the entry id, so that chat is never grouped with another source's
            // chat.
            const std::string key = (c.chatIdentifier && !c.chatIdentifier->empty())
                                        ? *c.chatIdentifier
                                        : "wa:" + source->entryID() + ":" + c.id;
            ConversationMember member{source->entryID(), c.id};
            found.emplace_back(key, std::move(c), std::move(member));
        }
    }
    return assemble(found, std::move(problems), exports);
}

Listing assemble(const std::vector<Found>& found, std::vector<LibraryError> problems, const Exports& exports) {
    // keys keeps the first-appearance order of the keys, because the std::map would order them
    // alphabetically.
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
        // The chat with the most messages supplies the title and other fields, and a tie keeps the
        // earliest found; for counts 5, 9 and 9, the second entry wins.
        std::size_t representative = group.front();
        for (std::size_t i : group)
            if (std::get<1>(found[i]).messageCount > std::get<1>(found[representative]).messageCount) representative = i;
        Conversation conversation = std::get<1>(found[representative]);
        // With a fallback key this gives "wa:wa:<entry>:<chat id>".
        conversation.id = "wa:" + key;
        std::optional<platform::Date> first, last;
        std::vector<ConversationMember> members;
        std::vector<std::string> sourceIDs;
        // The dates span the whole group (earliest first, latest last); members keep their found
        // order, and each source id is listed once.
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
    // Exports follow every backup chat, and each has a single member whose chat id is empty.
    for (const auto& source : exports) {
        Conversation conversation = source->conversation();
        conversation.id = "wa-export:" + source->entryID();
        listing.members[conversation.id] = {ConversationMember{source->entryID(), ""}};
        listing.conversations.push_back(
            LibraryConversation{conversation.id, std::move(conversation), {source->entryID()}});
    }
    listing.problems = std::move(problems);
    return listing;
}

Read read(const std::vector<BackupItem>& items, const std::optional<DateRange>& range) {
    return read(std::vector<Item>(items.begin(), items.end()), range);
}

Read read(const std::vector<Item>& items, const std::optional<DateRange>& range) {
    struct Collected {
        std::vector<Message> messages;
        std::optional<platform::Date> asOf;
        std::vector<ConversationEvent> events, earlier;
    };
    std::vector<Collected> lists;
    Read result;
    std::set<std::string> seen;
    const std::string label = "WhatsApp in iPhone backup: ";
    // Stays true only when no backup item appears, which decides below whether a lone export skips
    // the merge.
    bool onlyExports = true;
    for (const auto& any : items) {
        checkCancelled();
        if (const auto* exported = std::get_if<ExportItem>(&any)) {
            // The messages and events as the import built them, ids included.
            const WhatsAppExportSource& source = *exported->source;
            // The whole export is the chat: an export named twice is read once.
            if (!seen.insert(source.entryID()).second) continue;
            Collected collected;
            std::size_t n = 0;
            for (const auto& m : source.messages()) {
                if (++n % 1000 == 0) checkCancelled();
                if (inRange(m.date, range)) collected.messages.push_back(m);
            }
            for (const auto& e : source.events()) {
                if (inRange(e.date, range)) collected.events.push_back(e);
                else if (range && e.date < range->first) collected.earlier.push_back(e);
            }
            for (const auto& note : source.notes()) result.notes.push_back(source.info().label + ": " + note);
            lists.push_back(std::move(collected));
            continue;
        }
        onlyExports = false;
        const BackupItem& item = std::get<BackupItem>(any);
        const auto& store = item.source->whatsApp();
        // A backup item without a WhatsApp store adds nothing, yet it has already made onlyExports
        // false.
        if (!store) continue;
        const std::string& entry = item.source->entryID();
        const auto stop = [] { return CurrentTask::isCancelled(); };
        auto contents = store->contents(item.chatID, range ? std::optional(range->first) : std::nullopt,
                                        range ? std::optional(range->second) : std::nullopt, stop);
        Collected collected;
        std::size_t n = 0;
        for (auto& m : contents.messages) {
            if (++n % 1000 == 0) checkCancelled();
            // Prefixing the entry id keeps equal message ids from two backups distinct; the
            // evidence id uses the guid when there is one, so the same message in two backups gets
            // the same evidence id.
            m.id = entry + ":" + m.id;
            m.mergedIDs = {m.id};
            m.evidenceID = (m.guid && !m.guid->empty()) ? "guid:" + *m.guid : "id:" + m.id;
            for (auto& a : m.attachments) a.sourceEntryID = entry;
            collected.messages.push_back(std::move(m));
        }
        // The backup's capture time orders the lists below; export lists never set it.
        collected.asOf = item.source->source()->info().capturedAt;
        for (auto& e : contents.events) {
            e.id = entry + ":" + e.id;
            collected.events.push_back(std::move(e));
        }
        if (range) {
            // Reads up to 0.001 s before the range start, so an event at the start is not also
            // counted as earlier; a range starting at 1000.0 reads to 999.999.
            auto before = store->contents(item.chatID, std::nullopt, platform::Date{range->first.seconds - 0.001}, stop);
            for (auto& e : before.events) {
                e.id = entry + ":" + e.id;
                collected.earlier.push_back(std::move(e));
            }
        }
        // These notes appear once per backup entry, while the linked-id and undated notes below
        // are added for every item.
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
    // Stable sort, newest capture first; a missing capture time counts as -1e300 and sorts last,
    // and ties keep the item order.
    std::stable_sort(byDate.begin(), byDate.end(), [](const Collected* a, const Collected* b) {
        const double da = a->asOf ? a->asOf->seconds : -1e300, db = b->asOf ? b->asOf->seconds : -1e300;
        return da > db;
    });
    // A single export read alone keeps its messages unmerged, each marked as coming from a
    // WhatsApp export.
    if (onlyExports && lists.size() == 1) {
        // One export alone: its messages as they are, nothing merged.
        MergedMessages merged;
        for (const auto& m : lists.front().messages) merged.sources.emplace(m.id, std::vector{SourceKind::whatsAppExport});
        merged.messages = lists.front().messages;
        result.merged = std::move(merged);
    } else {
        std::vector<std::vector<Message>> messageLists;
        for (const auto* l : byDate) messageLists.push_back(l->messages);
        result.merged = LibraryMerge::merge(messageLists);
    }
    // Events are merged in item order, not in the newest-first order used for messages.
    std::vector<std::vector<ConversationEvent>> events, earlier;
    for (const auto& l : lists) {
        events.push_back(l.events);
        earlier.push_back(l.earlier);
    }
    result.events = LibraryReading::mergeEvents(events);
    result.earlierEvents = LibraryReading::mergeEvents(earlier);
    return result;
}

// The first changed export throws before anything is read.
ExportRead readForExport(const std::vector<Item>& items, const std::optional<DateRange>& range) {
    // A chat file edited, replaced or only touched since its import is not
    // printed: what was read would no longer match it.
    for (const auto& item : items)
        if (const auto* exported = std::get_if<ExportItem>(&item)) exported->source->checkUnchanged();
    ExportRead result;
    result.read = read(items, range);
    result.fingerprints = fingerprints(items);
    return result;
}

std::vector<SourceFingerprint> fingerprints(const std::vector<Item>& items) {
    std::vector<SourceFingerprint> list;
    std::set<std::string> seen;
    for (const auto& item : items) {
        // Each entry id contributes its fingerprints once, however many of its chats are listed.
        if (!seen.insert(entryOf(item)).second) continue;
        if (const auto* exported = std::get_if<ExportItem>(&item)) {
            const auto& own = exported->source->fingerprints();
            list.insert(list.end(), own.begin(), own.end());
        } else {
            auto own = std::get<BackupItem>(item).source->whatsAppFingerprints();
            list.insert(list.end(), own.begin(), own.end());
        }
    }
    return SourceFingerprint::unique(list);
}

}  // namespace courtleaf::WhatsAppLibrary
