/*
 * Reads one library conversation by asking each member, a source and chat id pair, for its
 * contents in member order. It then merges the messages through LibraryMerge, merges events by
 * key, and gathers notes on source warnings, undated or oversized messages and handles with
 * ambiguous contact names. Calls are read separately and only for a one-to-one conversation: every
 * source with a call history is asked, and matching calls are kept once per rounded date, duration
 * and direction, then sorted by date. Per-source counts and notes follow each source's first
 * appearance among the members.
 */
#include "exhibit-engine/library/LibraryReading.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "exhibit-engine/bundle/ExportCancellation.h"
#include "exhibit-engine/library/ConversationIndex.h"
#include "exhibit-engine/library/LibraryMerge.h"
#include "exhibit-engine/library/LibraryTypes.h"
#include "exhibit-engine/model/HandleIdentity.h"
#include "exhibit-engine/sqlite/Cancelled.h"

namespace courtleaf::LibraryReading {

namespace {

const std::string& labelOf(const OpenSource& source) { return source.source()->info().label; }

// Each kind gets its own name, and that name becomes the first field of eventKey; a value outside
// the listed cases falls back to "system".
const char* kindName(ConversationEvent::Kind kind) {
    switch (kind) {
    case ConversationEvent::Kind::renamed: return "renamed";
    case ConversationEvent::Kind::memberAdded: return "memberAdded";
    case ConversationEvent::Kind::memberRemoved: return "memberRemoved";
    case ConversationEvent::Kind::memberLeft: return "memberLeft";
    case ConversationEvent::Kind::photoChanged: return "photoChanged";
    case ConversationEvent::Kind::system: return "system";
    }
    return "system";
}

// Whole seconds, halves away from zero, clamped to 64 bits.
long long roundedSeconds(double seconds) {
    const double r = std::round(seconds);
    // The negated comparisons also send NaN to INT64_MIN. Both limits stay inside the 64-bit
    // range, so the cast cannot overflow; 2.5 gives 3 and -2.5 gives -3.
    if (!(r > -9.2e18)) return INT64_MIN;
    if (!(r < 9.2e18)) return INT64_MAX;
    return static_cast<long long>(r);
}

// The distinct open sources of the members, in order of first appearance.
std::vector<OpenSource*> distinctSources(const std::vector<Member>& members) {
    std::vector<OpenSource*> list;
    // A linear search: member lists are scanned once per call, so the first member of each source
    // fixes its position.
    for (const auto& [source, chat] : members)
        if (std::find(list.begin(), list.end(), source.get()) == list.end()) list.push_back(source.get());
    return list;
}

struct Counts {
    OpenSource* source;
    std::int64_t count;
};

// Adds to the source's running total, or appends a new entry so sources keep the order in which
// they first reported a count.
void addCount(std::vector<Counts>& counts, OpenSource* source, std::int64_t n) {
    for (auto& c : counts)
        if (c.source == source) {
            c.count += n;
            return;
        }
    counts.push_back({source, n});
}

}  // namespace

// An event with a GUID is keyed by the GUID alone. Any other event is keyed by kind, date rounded
// to whole seconds, actor ("me" or the normalised handle), normalised target and new title. The
// fields are joined by the ASCII unit separator so adjacent fields cannot run together; a rename
// by me at 10.4 s to "Trip" keys as renamed, 10, me, empty, Trip.
std::string eventKey(const ConversationEvent& e) {
    if (e.guid) return "g:" + *e.guid;
    const std::string sep = "\x1f";
    std::string actor, target;
    if (e.actor) actor = e.actor->isMe ? "me" : HandleIdentity::normalize(e.actor->handle);
    if (e.target) target = HandleIdentity::normalize(e.target->handle);
    return std::string(kindName(e.kind)) + sep + std::to_string(roundedSeconds(e.date.seconds)) + sep + actor + sep +
           target + sep + e.newTitle.value_or("");
}

// The first event with a given key wins, in list order. The stable sort then keeps that order
// among events with equal dates.
std::vector<ConversationEvent> mergeEvents(const std::vector<std::vector<ConversationEvent>>& lists) {
    std::set<std::string> keys;
    std::vector<ConversationEvent> kept;
    for (const auto& list : lists)
        for (const auto& e : list)
            if (keys.insert(eventKey(e)).second) kept.push_back(e);
    std::stable_sort(kept.begin(), kept.end(),
                     [](const ConversationEvent& a, const ConversationEvent& b) { return a.date < b.date; });
    return kept;
}

// Builds a note for each source and each unnamed, non-me handle that the source's contact lookup
// maps to two or more names. Handles are collected once per normalised form, keeping the first
// spelling seen in messages and then in events.
std::vector<std::string> ambiguousNameNotes(const std::vector<Member>& members, const std::vector<Message>& messages,
                                            const std::vector<ConversationEvent>& events) {
    std::set<std::string> seen;
    std::vector<std::string> handles;
    auto collect = [&](const Participant& p) {
        if (p.isMe || p.displayName) return;
        if (seen.insert(HandleIdentity::normalize(p.handle)).second) handles.push_back(p.handle);
    };
    for (const auto& m : messages)
        if (!m.isFromMe) collect(m.sender);
    for (const auto& e : events) {
        if (e.actor) collect(*e.actor);
        if (e.target) collect(*e.target);
    }
    std::vector<std::string> notes;
    for (OpenSource* source : distinctSources(members)) {
        const auto& names = source->contactNames();
        // Sources without a name lookup are skipped.
        if (!names) continue;
        for (const auto& handle : handles) {
            const auto found = names(handle);
            if (found.size() >= 2)
                notes.push_back(labelOf(*source) + ": " + LibraryText::ambiguousContact(handle, found) + ".");
        }
    }
    return notes;
}

// Message lists stay in member order, so LibraryMerge's first-listed-source rule makes the
// earliest member's copy win. Notes come in a fixed order: source warnings, undated counts,
// oversized counts, then ambiguous names.
ConversationRead readConversation(const std::vector<Member>& members, const std::optional<DateRange>& range) {
    std::vector<std::vector<Message>> messageLists;
    std::vector<std::vector<ConversationEvent>> eventLists, earlierLists;
    std::vector<Counts> undated, oversized;
    for (const auto& [source, chat] : members) {
        if (CurrentTask::isCancelled()) throw Cancelled();
        auto contents = source->contents(chat, range);
        messageLists.push_back(std::move(contents.messages));
        eventLists.push_back(std::move(contents.events));
        earlierLists.push_back(std::move(contents.earlierEvents));
        // Zero counts add no entry, so no note is written for them.
        if (contents.oversized >= 1) addCount(oversized, source.get(), contents.oversized);
        if (contents.undated >= 1) addCount(undated, source.get(), contents.undated);
    }
    ConversationRead read;
    for (OpenSource* source : distinctSources(members))
        for (const auto& text : source->warningTexts()) read.notes.push_back(labelOf(*source) + ": " + text);
    for (const auto& c : undated)
        read.notes.push_back(labelOf(*c.source) + ": " + std::to_string(c.count) +
                             " message(s) of this conversation have no readable date (missing or damaged) and are not "
                             "included.");
    for (const auto& c : oversized)
        read.notes.push_back(labelOf(*c.source) + ": " + std::to_string(c.count) +
                             " message(s) of this conversation have stored data over 64 MB (formatted text or earlier "
                             "versions) that was not read.");
    // The merge checks the cancel token too and may throw Cancelled.
    read.merged = LibraryMerge::merge(messageLists);
    read.events = mergeEvents(eventLists);
    // Ambiguous names are looked for only in the merged messages and the current events, not in
    // earlier events.
    for (auto& note : ambiguousNameNotes(members, read.merged.messages, read.events)) read.notes.push_back(std::move(note));
    read.earlierEvents = mergeEvents(earlierLists);
    return read;
}

// Returns an empty result for a group, or when the conversation has other than exactly one non-me
// participant.
CallsRead readCalls(const std::vector<std::shared_ptr<OpenSource>>& sources, const Conversation& conversation,
                    const std::optional<DateRange>& range) {
    CallsRead read;
    std::vector<Participant> others;
    for (const auto& p : ConversationIndex::others(conversation))
        if (!p.isMe) others.push_back(p);
    if (conversation.isGroup || others.size() != 1) return read;
    const Participant& person = others.front();
    const auto callingCode = ConversationIndex::callingCode(sources);
    std::int64_t skipped = 0, damaged = 0;
    std::set<std::tuple<long long, long long, CallDirection>> seen;
    for (const auto& source : sources) {
        if (!source->hasCallHistory()) continue;
        OpenSource::CallsRead calls;
        // A source whose call read throws is recorded as a failure with a note. It is not counted
        // in readableSources, and the remaining sources are still read.
        try {
            calls = source->calls(range);
        } catch (const std::exception& error) {
            read.failures.push_back(LibraryError::wrapping(error, source->backup() != nullptr));
            read.notes.push_back(labelOf(*source) + ": " + std::string(LibraryText::callsUnavailable) + ".");
            continue;
        }
        ++read.readableSources;
        skipped += calls.skippedRecords;
        damaged += calls.invalidDurations;
        for (auto& call : calls.calls) {
            if (!HandleIdentity::matches(call.participant.handle, person.handle, callingCode)) continue;
            // A non-finite duration takes part in the duplicate key as -1.
            const long long duration = std::isfinite(call.duration) ? roundedSeconds(call.duration) : -1;
            // Copies of one call from several sources collapse to the first seen. Dates 99.6 and
            // 100.4 both round to 100, so they count as the same call if duration and direction
            // also agree.
            if (!seen.insert({roundedSeconds(call.date.seconds), duration, call.direction}).second) continue;
            // A call without its own name takes the conversation participant's display name.
            if (!call.participant.displayName) call.participant.displayName = person.displayName;
            read.calls.push_back(std::move(call));
        }
    }
    if (skipped > 0)
        read.notes.push_back(std::to_string(skipped) +
                             " call record(s) in the call history have a missing or damaged date and are not included.");
    if (damaged > 0)
        read.notes.push_back(std::to_string(damaged) + " call(s) with a damaged duration are shown with a duration of 0.");
    std::stable_sort(read.calls.begin(), read.calls.end(), [](const Call& a, const Call& b) { return a.date < b.date; });
    return read;
}

}  // namespace courtleaf::LibraryReading
