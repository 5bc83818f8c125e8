/*
 * Builds attachments, reaction events and messages, and derives the strings shown for them.
 * Reaction events are replayed in date order to find which reactions still stand, and each
 * standing one becomes a line such as "Liked by Me". Actors are compared by normalised handle, and
 * every event from the owner shares one key that begins with a NUL byte. At construction a message
 * gets a default evidence id and a list of merged ids, which later answer id matches.
 */
#include "exhibit-engine/model/Message.h"

#include <algorithm>

#include "exhibit-engine/model/HandleIdentity.h"

namespace courtleaf {

// When `available` is not given, the attachment counts as available exactly when it has a local
// URL.
Attachment::Attachment(std::string id_, std::string filename_, std::optional<std::string> mimeType_,
                       std::optional<std::int64_t> byteCount_, std::optional<std::filesystem::path> localURL_,
                       std::optional<bool> available, std::optional<std::string> storedPath_,
                       std::optional<std::string> sourceEntryID_)
    : id(std::move(id_)),
      filename(std::move(filename_)),
      mimeType(std::move(mimeType_)),
      byteCount(byteCount_),
      localURL(std::move(localURL_)),
      isAvailable(available.value_or(localURL.has_value())),
      storedPath(std::move(storedPath_)),
      sourceEntryID(std::move(sourceEntryID_)) {}

// A missing MIME type counts as not an image.
bool Attachment::isImage() const { return mimeType.value_or("").starts_with("image/"); }

ReactionEvent::ReactionEvent(std::optional<std::string> guid_, std::optional<platform::Date> date_,
                             std::string actorHandle_, std::optional<std::string> actorName_, bool isFromMe_,
                             int kind_, long long part_, std::optional<std::string> emoji_, bool isRemoval_)
    : guid(std::move(guid_)),
      date(date_),
      actorHandle(std::move(actorHandle_)),
      actorName(std::move(actorName_)),
      isFromMe(isFromMe_),
      kind(kind_),
      part(clampedPart(part_)),
      emoji(std::move(emoji_)),
      isRemoval(isRemoval_) {}

// Parts outside 0 through maximumPart become 0, so -1 or maximumPart + 1 both file the reaction
// under the first part.
int ReactionEvent::clampedPart(long long part) {
    return part >= 0 && part <= maximumPart ? static_cast<int>(part) : 0;
}

// Kinds 2000 to 2007 have fixed labels, and 2006 names its emoji when one is known. Every other
// kind reads "Reacted".
std::string ReactionEvent::label(int kind, const std::optional<std::string>& emoji) {
    switch (kind) {
        case 2000: return "Loved";
        case 2001: return "Liked";
        case 2002: return "Disliked";
        case 2003: return "Laughed at";
        case 2004: return "Emphasized";
        case 2005: return "Questioned";
        case 2006: return emoji ? "Reacted " + *emoji : "Reacted with emoji";
        case 2007: return "Sticker";
        default: return "Reacted";
    }
}

const std::string& ReactionEvent::ownerActorKey() {
    // The explicit length of 3 keeps the leading NUL byte, which a plain literal would treat as
    // the end of the string.
    static const std::string key(std::string_view("\0me", 3));
    return key;
}

namespace {

// Only kinds 2000 to 2006 replace one another; stickers (2007) and other kinds pile up.
bool isTapback(int kind) { return kind >= 2000 && kind <= 2006; }

}  // namespace

std::vector<ReactionEvent::Active> ReactionEvent::activeReactions(const std::vector<ReactionEvent>& events) {
    std::vector<const ReactionEvent*> ordered;
    ordered.reserve(events.size());
    for (const ReactionEvent& e : events) ordered.push_back(&e);
    // The stable sort puts undated events first and orders dated ones by seconds, and ties keep
    // their input order.
    std::stable_sort(ordered.begin(), ordered.end(), [](const ReactionEvent* a, const ReactionEvent* b) {
        if (!a->date) return b->date.has_value();
        if (!b->date) return false;
        return a->date->seconds < b->date->seconds;
    });
    std::vector<Active> active;
    for (const ReactionEvent* e : ordered) {
        const std::string actor = e->isFromMe ? ownerActorKey() : HandleIdentity::normalize(e->actorHandle);
        if (!e->isRemoval) {
            if (isTapback(e->kind)) {
                // A new tapback replaces the same actor's earlier tapback on the same part, so
                // each actor keeps at most one tapback per part.
                std::erase_if(active, [&](const Active& a) {
                    return a.actor == actor && a.event.part == e->part && isTapback(a.event.kind);
                });
            }
            active.push_back({*e, actor});
            continue;
        }
        // A removal scans from the newest standing reaction and drops only the latest one with the
        // same actor, part and kind. A removal with no match changes nothing.
        for (auto it = active.rbegin(); it != active.rend(); ++it) {
            if (it->actor != actor || it->event.part != e->part || it->event.kind != e->kind) continue;
            // An emoji removal that names its emoji only drops a reaction with that emoji. One
            // without an emoji drops the latest emoji reaction of that actor and part.
            if (e->kind == 2006 && e->emoji && it->event.emoji != e->emoji) continue;
            // std::next(it).base() is the forward iterator to the element that `it` points at.
            active.erase(std::next(it).base());
            break;
        }
    }
    return active;
}

std::vector<std::string> ReactionEvent::reactionTexts(const std::vector<ReactionEvent>& events,
                                                      const NameLookup& displayName) {
    std::vector<std::string> out;
    for (const Active& a : activeReactions(events)) {
        const ReactionEvent& e = a.event;
        std::string text = label(e.kind, e.emoji);
        // Part 0 gets no suffix, and parts are shown counting from one, so part 2 reads "(item
        // 3)".
        if (e.part >= 1 && e.part <= maximumPart) text += " (item " + std::to_string(e.part + 1) + ")";
        std::string name;
        if (e.isFromMe) {
            name = "Me";
        } else {
            // A given lookup replaces actorName outright: when it finds nothing, the handle is
            // shown even if actorName is set.
            std::optional<std::string> found = displayName ? displayName(e) : e.actorName;
            if (found) name = *found;
            else if (!e.actorHandle.empty()) name = e.actorHandle;
            else name = "Unknown";
        }
        out.push_back(text + " by " + name);
    }
    return out;
}

// Without a lookup, each event's own actorName is used.
std::vector<std::string> ReactionEvent::reactionTexts(const std::vector<ReactionEvent>& events) {
    return reactionTexts(events, NameLookup{});
}

// A missing evidenceID comes from defaultEvidenceID, and missing mergedIDs become a list holding
// only this message's id.
Message::Message(std::string id_, std::optional<std::string> guid_, platform::Date date_,
                 std::optional<platform::Date> dateRead_, std::optional<platform::Date> dateDelivered_,
                 std::optional<platform::Date> dateEdited_, Participant sender_, bool isFromMe_, Service service_,
                 std::string text_, std::vector<Attachment> attachments_, bool isEdited_, bool isUnsent_,
                 std::vector<std::string> reactions_, std::optional<std::string> replyToGUID_, SourceKind source_,
                 std::optional<std::string> evidenceID_, std::optional<platform::Date> dateUnsent_,
                 std::vector<MessageVersion> previousVersions_, bool bodyUndecodable_,
                 std::optional<std::string> recoveredText_, std::optional<std::vector<std::string>> mergedIDs_)
    : id(std::move(id_)),
      guid(std::move(guid_)),
      date(date_),
      dateRead(dateRead_),
      dateDelivered(dateDelivered_),
      dateEdited(dateEdited_),
      sender(std::move(sender_)),
      isFromMe(isFromMe_),
      service(service_),
      text(std::move(text_)),
      attachments(std::move(attachments_)),
      isEdited(isEdited_),
      isUnsent(isUnsent_),
      reactions(std::move(reactions_)),
      replyToGUID(std::move(replyToGUID_)),
      source(source_),
      evidenceID(evidenceID_ ? std::move(*evidenceID_) : defaultEvidenceID(guid, id)),
      dateUnsent(dateUnsent_),
      previousVersions(std::move(previousVersions_)),
      bodyUndecodable(bodyUndecodable_),
      recoveredText(std::move(recoveredText_)),
      mergedIDs(mergedIDs_ ? std::move(*mergedIDs_) : std::vector<std::string>{id}) {}

// A guid "A1" gives "guid:A1". An absent or empty guid falls back to "id:" followed by the id.
std::string Message::defaultEvidenceID(const std::optional<std::string>& guid, std::string_view id) {
    if (guid && !guid->empty()) return "guid:" + *guid;
    return "id:" + std::string(id);
}

std::vector<std::string> Message::notes(std::string_view displayZone) const {
    std::vector<std::string> out;
    // The written-time note appears only when a written time and zone exist and the zone differs
    // from the display zone.
    if (writtenTime && !writtenTime->empty() && writtenZone && *writtenZone != displayZone)
        out.push_back("Written in the chat file as " + *writtenTime + ", read as " + *writtenZone + ".");
    if (readerNote && !readerNote->empty()) out.push_back(*readerNote);
    return out;
}

std::string_view Message::unsentPrefix() const {
    // WhatsApp messages read "Deleted"; every other service reads "Unsent".
    return service == Service::whatsApp ? "Deleted by the sender at " : "Unsent by the sender at ";
}

std::vector<std::string> Message::previousTexts() const {
    std::vector<std::string> out;
    for (const MessageVersion& v : previousVersions) out.push_back(v.text);
    return out;
}

// Replaces all older versions, and each new version has its first field left empty.
void Message::setPreviousTexts(const std::vector<std::string>& texts) {
    previousVersions.clear();
    for (const std::string& t : texts) previousVersions.push_back({std::nullopt, t});
}

// True when the identifier equals the id, the evidence id or any merged id.
bool Message::matchesID(std::string_view identifier) const {
    return identifier == id || identifier == evidenceID ||
           std::find(mergedIDs.begin(), mergedIDs.end(), identifier) != mergedIDs.end();
}

// The static empty string keeps the returned reference valid. Empty text falls back to recovered
// text whenever it is present, even when that is empty too.
const std::string& Message::visibleText() const {
    static const std::string empty;
    if (!text.empty()) return text;
    if (recoveredText) return *recoveredText;
    return empty;
}

}  // namespace courtleaf
