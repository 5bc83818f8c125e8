#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "exhibit-engine/bundle/MessageMerger.h"
#include "exhibit-engine/library/ConversationIndex.h"
#include "exhibit-engine/library/LibraryError.h"
#include "exhibit-engine/library/LibraryTypes.h"
#include "exhibit-engine/library/OpenSource.h"
#include "exhibit-engine/whatsapp/WhatsAppExportSource.h"

// WhatsApp chats beside the Messages conversations: the same chat found in
// several backups is one conversation ("wa:" + its key), read merged with the
// newest backup first; every imported export is a conversation of its own
// ("wa-export:" + its entry id). Never merged with Messages conversations.
namespace courtleaf::WhatsAppLibrary {

// One chat of the WhatsApp store of an open backup source.
struct BackupItem {
    std::shared_ptr<OpenSource> source;
    std::string chatID;
};

// An imported export: the whole export is the chat.
struct ExportItem {
    std::shared_ptr<WhatsAppExportSource> source;
};

// One readable member of a WhatsApp conversation.
using Item = std::variant<ExportItem, BackupItem>;

using Exports = std::vector<std::shared_ptr<WhatsAppExportSource>>;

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

struct ExportRead {
    Read read;
    std::vector<SourceFingerprint> fingerprints;
};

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

// The settings an imported export's source gets in the library: the default
// limits, and the cancellation of whichever library task calls it (its parse,
// extractions and copies stop with courtleaf::Cancelled).
WhatsAppExportSourceSettings exportSourceSettings();

// The backup chats (grouped by key) followed by the imported exports.
Listing conversations(const std::vector<std::shared_ptr<OpenSource>>& sources, const Exports& exports = {});
Listing assemble(const std::vector<Found>& found, std::vector<LibraryError> problems, const Exports& exports = {});
// Throws when a chat cannot be read, or Cancelled (checked before each item
// and every 1000 messages).
Read read(const std::vector<Item>& items, const std::optional<DateRange>& range);
Read read(const std::vector<BackupItem>& items, const std::optional<DateRange>& range);
// The change check of every imported export (WhatsAppImportError::fileChanged
// when its chat file's size, modification time or inode moved), the read,
// and the fingerprints of the sources.
ExportRead readForExport(const std::vector<Item>& items, const std::optional<DateRange>& range);
// Once per entry id, first record of equal ones kept. Throws when a backup's
// WhatsApp database cannot be fingerprinted.
std::vector<SourceFingerprint> fingerprints(const std::vector<Item>& items);

}  // namespace courtleaf::WhatsAppLibrary
