#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exhibit-engine/model/Conversation.h"
#include "platform/Date.h"

// The plain values the message library publishes and accepts: the rows of the
// source list, the conversations of the merged list, where the library looks,
// whether it could see anything, and the fixed texts its notes share. None of
// them holds a resource; all are copied freely between threads.
namespace courtleaf {

struct SourceEntry {
    // What the source is and where it is read from.
    struct Kind {
        enum class Case { macMessages, iPhoneBackup, whatsAppExport };
        Case kind = Case::macMessages;
        std::filesystem::path url;  // databaseURL, folderURL or fileURL
        bool isEncrypted = false;   // iPhoneBackup only

        static Kind macMessages(std::filesystem::path databaseURL) { return {Case::macMessages, std::move(databaseURL), false}; }
        static Kind iPhoneBackup(std::filesystem::path folderURL, bool isEncrypted) {
            return {Case::iPhoneBackup, std::move(folderURL), isEncrypted};
        }
        static Kind whatsAppExport(std::filesystem::path fileURL) { return {Case::whatsAppExport, std::move(fileURL), false}; }

        friend bool operator==(const Kind& a, const Kind& b) {
            return a.kind == b.kind && a.url == b.url && (a.kind != Case::iPhoneBackup || a.isEncrypted == b.isEncrypted);
        }
    };

    std::string id;
    Kind kind;
    std::string title;
    std::string subtitle;
    bool isLocked = false;
    std::optional<std::string> unreadableReason;
    std::vector<std::string> warnings;

    friend bool operator==(const SourceEntry&, const SourceEntry&) = default;
};

struct LibraryConversation {
    std::string id;
    Conversation conversation;
    std::vector<std::string> sourceIDs;

    friend bool operator==(const LibraryConversation&, const LibraryConversation&) = default;

    // Newest first, undated last; then by title, then by id. Titles and ids
    // compare by code point of their NFC forms, case-sensitively.
    static bool isOrderedBefore(const LibraryConversation& a, const LibraryConversation& b);
};

// Sorts a list by LibraryConversation::isOrderedBefore.
void sortConversations(std::vector<LibraryConversation>& list);

struct LibraryLocations {
    std::filesystem::path homeDirectory;
    std::filesystem::path backupRoot;
    std::vector<std::filesystem::path> extraBackupFolders;

    // The current user's home ($HOME, else the password database) and its
    // "Library/Application Support/MobileSync/Backup"; no extra folders.
    static LibraryLocations standard();
};

enum class AccessStatus { granted, needsFullDiskAccess, nothingFound };

namespace LibraryText {
inline constexpr std::string_view backupUnreadable = "This backup could not be read";
inline constexpr std::string_view macMessagesUnreadable = "The messages on this Mac could not be read";
inline constexpr std::string_view recentMessagesUnreadable = "Some recent messages could not be read";
inline constexpr std::string_view callsUnavailable =
    "Calls not available from this source: its call history could not be read";

// "<handle> belongs to more than one contact in this address book (A / B), so no name is shown for it"
std::string ambiguousContact(std::string_view handle, const std::vector<std::string>& names);
}  // namespace LibraryText

// Hashes over every field, in declaration order.
std::size_t hashValue(const SourceEntry::Kind& kind);
std::size_t hashValue(const SourceEntry& entry);

}  // namespace courtleaf

template <>
struct std::hash<courtleaf::SourceEntry> {
    std::size_t operator()(const courtleaf::SourceEntry& e) const { return courtleaf::hashValue(e); }
};
