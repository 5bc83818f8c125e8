#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "exhibit-engine/bundle/MessageMerger.h"
#include "exhibit-engine/library/ConversationIndex.h"
#include "exhibit-engine/library/LibraryError.h"
#include "exhibit-engine/library/LibraryTypes.h"
#include "exhibit-engine/library/OpenSource.h"

// WhatsApp chats beside the Messages conversations: the same chat found in
// several backups is one conversation ("wa:" + its key), read merged with the
// newest backup first. Never merged with Messages conversations.
//
// Imported exports ("wa-export:") join this listing and reading once the
// export source is part of the build; this file covers the backup side.
namespace courtleaf::WhatsAppLibrary {

struct BackupItem {
    std::shared_ptr<OpenSource> source;
    std::string chatID;
};

struct Read {
    MergedMessages merged;
    std::vector<ConversationEvent> events;
    std::vector<ConversationEvent> earlierEvents;
    std::vector<std::string> notes;
};

struct Listing {
    std::vector<LibraryConversation> conversations;
    std::map<std::string, std::vector<ConversationMember>> members;
    std::vector<LibraryError> problems;
};

using Found = std::tuple<std::string, Conversation, ConversationMember>;  // key, chat, member

inline constexpr const char* noteExact =
    "WhatsApp in iPhone backup: read from ChatStorage.sqlite, WhatsApp's own database; times are exact and carry no "
    "time zone assumption.";
inline constexpr const char* noteReactions = "WhatsApp in iPhone backup: reactions to messages are not part of this export.";
inline constexpr const char* noteEdited =
    "WhatsApp in iPhone backup: where WhatsApp keeps its own \u201cedited\u201d mark is not known, so a message shown "
    "without one may still have been edited. Differences between two backups are shown.";
inline constexpr const char* noteLinkedIDs =
    "WhatsApp in iPhone backup: some senders are stored only as WhatsApp IDs (not phone numbers) and are shown as "
    "\u201cWhatsApp ID\u201d followed by the number WhatsApp stored.";

Listing conversations(const std::vector<std::shared_ptr<OpenSource>>& sources);
Listing assemble(const std::vector<Found>& found, std::vector<LibraryError> problems);
// Throws when a chat cannot be read, or Cancelled.
Read read(const std::vector<BackupItem>& items, const std::optional<DateRange>& range);

}  // namespace courtleaf::WhatsAppLibrary
