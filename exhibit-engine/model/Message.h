#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "exhibit-engine/model/ModelHash.h"
#include "exhibit-engine/model/SourceInfo.h"
#include "platform/Date.h"

// One message of one conversation as a reader found it, with its attachments,
// the earlier texts of an edited message and the tapback reactions given to it.
namespace courtleaf {

struct ReactionEventActive;

struct Attachment {
    std::string id;
    std::string filename;
    std::optional<std::string> mimeType;
    std::optional<std::int64_t> byteCount;
    std::optional<std::filesystem::path> localURL;
    bool isAvailable = false;
    std::optional<std::string> storedPath;
    std::optional<std::string> sourceEntryID;

    Attachment() = default;
    // Without `available`, the attachment is available exactly when it has a local URL.
    Attachment(std::string id, std::string filename, std::optional<std::string> mimeType,
               std::optional<std::int64_t> byteCount, std::optional<std::filesystem::path> localURL,
               std::optional<bool> available = std::nullopt, std::optional<std::string> storedPath = std::nullopt,
               std::optional<std::string> sourceEntryID = std::nullopt);

    bool isImage() const;  // the media type begins with "image/"

    friend bool operator==(const Attachment&, const Attachment&) = default;
    auto fields() const {
        return std::tie(id, filename, mimeType, byteCount, localURL, isAvailable, storedPath, sourceEntryID);
    }
};

struct MessageVersion {
    std::optional<platform::Date> date;
    std::string text;

    friend bool operator==(const MessageVersion&, const MessageVersion&) = default;
    auto fields() const { return std::tie(date, text); }
};

// One reaction given to a message, or taken back.
struct ReactionEvent {
    static constexpr int maximumPart = 10000;

    std::optional<std::string> guid;
    std::optional<platform::Date> date;
    std::string actorHandle;
    std::optional<std::string> actorName;
    bool isFromMe = false;
    int kind = 0;
    int part = 0;
    std::optional<std::string> emoji;
    bool isRemoval = false;

    ReactionEvent() = default;
    // `part` is stored through clampedPart.
    ReactionEvent(std::optional<std::string> guid, std::optional<platform::Date> date, std::string actorHandle,
                  std::optional<std::string> actorName, bool isFromMe, int kind, long long part,
                  std::optional<std::string> emoji, bool isRemoval);

    static int clampedPart(long long part);  // 0...10000, anything else 0
    static std::string label(int kind, const std::optional<std::string>& emoji);

    using Active = ReactionEventActive;
    // The owner's actor key: U+0000 followed by "me" (3 bytes).
    static const std::string& ownerActorKey();

    using NameLookup = std::function<std::optional<std::string>(const ReactionEvent&)>;
    // The reactions still in force, worded ("Liked by Ann", "Loved (item 2) by Me").
    static std::vector<std::string> reactionTexts(const std::vector<ReactionEvent>& events);
    static std::vector<std::string> reactionTexts(const std::vector<ReactionEvent>& events,
                                                  const NameLookup& displayName);
    static std::vector<Active> activeReactions(const std::vector<ReactionEvent>& events);

    friend bool operator==(const ReactionEvent&, const ReactionEvent&) = default;
    auto fields() const { return std::tie(guid, date, actorHandle, actorName, isFromMe, kind, part, emoji, isRemoval); }
};

// The record the folding keeps for a reaction in force.
struct ReactionEventActive {
    ReactionEvent event;
    std::string actor;  // the actor key
};

// Identified by `id`; equal (and hashed) over all 27 fields.
struct Message {
    std::string id;
    std::optional<std::string> guid;
    platform::Date date;
    std::optional<platform::Date> dateRead;
    std::optional<platform::Date> dateDelivered;
    std::optional<platform::Date> dateEdited;
    Participant sender;
    bool isFromMe = false;
    Service service = Service::unknown;
    std::string text;
    std::vector<Attachment> attachments;
    bool isEdited = false;
    bool isUnsent = false;
    std::vector<std::string> reactions;
    std::optional<std::string> replyToGUID;
    SourceKind source = SourceKind::macMessages;
    std::string evidenceID;
    std::optional<platform::Date> dateUnsent;
    std::vector<MessageVersion> previousVersions;
    std::optional<std::string> writtenTime;
    std::optional<std::string> writtenZone;
    std::optional<std::string> readerNote;
    bool bodyUndecodable = false;
    std::optional<std::string> recoveredText;
    std::vector<std::string> mergedIDs;
    std::vector<ReactionEvent> reactionEvents;
    std::vector<SourceKind> recoveredTextSources;

    Message() = default;
    // Without `evidenceID` it is defaultEvidenceID(guid, id); without
    // `mergedIDs` it is [id]. writtenTime, writtenZone and readerNote start
    // absent, reactionEvents and recoveredTextSources empty.
    Message(std::string id, std::optional<std::string> guid, platform::Date date,
            std::optional<platform::Date> dateRead, std::optional<platform::Date> dateDelivered,
            std::optional<platform::Date> dateEdited, Participant sender, bool isFromMe, Service service,
            std::string text, std::vector<Attachment> attachments, bool isEdited, bool isUnsent,
            std::vector<std::string> reactions, std::optional<std::string> replyToGUID, SourceKind source,
            std::optional<std::string> evidenceID = std::nullopt, std::optional<platform::Date> dateUnsent = std::nullopt,
            std::vector<MessageVersion> previousVersions = {}, bool bodyUndecodable = false,
            std::optional<std::string> recoveredText = std::nullopt,
            std::optional<std::vector<std::string>> mergedIDs = std::nullopt);

    static std::string defaultEvidenceID(const std::optional<std::string>& guid, std::string_view id);

    // At most two notes: the written time read in another zone, then readerNote.
    std::vector<std::string> notes(std::string_view displayZone) const;
    // "Deleted by the sender at " (WhatsApp) or "Unsent by the sender at ".
    std::string_view unsentPrefix() const;
    std::vector<std::string> previousTexts() const;
    void setPreviousTexts(const std::vector<std::string>& texts);  // undated versions
    bool matchesID(std::string_view identifier) const;
    // The text, else the recovered text, else "".
    const std::string& visibleText() const;

    friend bool operator==(const Message&, const Message&) = default;
    auto fields() const {
        return std::tie(id, guid, date, dateRead, dateDelivered, dateEdited, sender, isFromMe, service, text,
                        attachments, isEdited, isUnsent, reactions, replyToGUID, source, evidenceID, dateUnsent,
                        previousVersions, writtenTime, writtenZone, readerNote, bodyUndecodable, recoveredText,
                        mergedIDs, reactionEvents, recoveredTextSources);
    }
};

}  // namespace courtleaf

COURTLEAF_MODEL_HASH(courtleaf::Attachment)
COURTLEAF_MODEL_HASH(courtleaf::MessageVersion)
COURTLEAF_MODEL_HASH(courtleaf::ReactionEvent)
COURTLEAF_MODEL_HASH(courtleaf::Message)
