#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "exhibit-engine/model/Message.h"
#include "exhibit-engine/model/ModelHash.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "platform/Date.h"
#include "platform/Plist.h"

// One Messages database (a Mac's chat.db of any system version, a backup's
// sms.db), opened read-only through SQLiteReader and validated; its chats,
// members, statistics and the message rows of one chat as plain records,
// converted but not interpreted.
//
// No column is taken for granted: an optional column a schema version lacks
// is selected as "NULL AS name". Only message, chat and chat_message_join are
// required. No blob above maxBlobBytes ever leaves SQLite (the query selects
// NULL and the blob's length instead). Not thread-safe: its owner serialises
// calls. Reading operations pass SQLiteReaderError and Cancelled on unchanged.
namespace courtleaf {

class MessagesDatabaseError : public std::exception {
public:
    enum class Case { notAMessagesDatabase };

    static MessagesDatabaseError notAMessagesDatabase(std::string reason);

    Case kind() const { return Case::notAMessagesDatabase; }
    const std::string& reason() const { return reason_; }
    // "Not a readable Messages database: " + reason.
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    explicit MessagesDatabaseError(std::string reason);
    std::string reason_;
    std::string message_;
};

class MessagesDatabase {
public:
    static constexpr std::int64_t maxBlobBytes = 67108864;  // 64 MiB

    static const std::vector<std::string>& requiredTables();            // message, chat, chat_message_join
    static const std::vector<std::string>& viewedTables();              // handle, chat_handle_join, attachment, message_attachment_join
    static const std::vector<std::string>& ownHandleCandidateColumns(); // destination_caller_id, account

    // --- Records -------------------------------------------------------------

    struct ChatRecord {
        std::int64_t rowID = 0;
        std::string guid;
        std::optional<std::string> chatIdentifier;
        std::optional<std::string> displayName;
        std::optional<std::string> serviceName;
        std::optional<std::int64_t> style;
        std::vector<std::string> handles;
        std::optional<std::string> groupID;
        std::optional<std::string> ownHandle;
        std::vector<std::string> formerMembers;

        // Style 43 when the style is known; else a display name or two members.
        bool isGroup() const;

        friend bool operator==(const ChatRecord&, const ChatRecord&) = default;
        auto fields() const {
            return std::tie(rowID, guid, chatIdentifier, displayName, serviceName, style, handles, groupID, ownHandle,
                            formerMembers);
        }
    };

    struct ChatStatistics {
        std::int64_t count = 0;
        std::optional<platform::Date> first;
        std::optional<platform::Date> last;
        friend bool operator==(const ChatStatistics&, const ChatStatistics&) = default;
    };

    struct AttachmentRecord {
        std::int64_t rowID = 0;
        std::optional<std::string> guid;
        std::optional<std::string> storedPath;
        std::optional<std::string> mimeType;
        std::optional<std::int64_t> totalBytes;
        std::optional<std::string> transferName;

        friend bool operator==(const AttachmentRecord&, const AttachmentRecord&) = default;
        auto fields() const { return std::tie(rowID, guid, storedPath, mimeType, totalBytes, transferName); }
    };

    struct MessageRecord {
        std::int64_t rowID = 0;
        std::optional<std::string> guid;
        std::string text;
        std::optional<platform::Date> date;
        std::optional<platform::Date> dateRead;
        std::optional<platform::Date> dateDelivered;
        std::optional<platform::Date> dateEdited;
        std::optional<platform::Date> dateRetracted;
        bool isFromMe = false;
        std::optional<std::string> service;
        std::optional<std::string> handle;
        std::optional<std::string> threadOriginatorGUID;
        bool hasAttributedBody = false;
        std::optional<std::string> associatedMessageGUID;
        std::int64_t associatedMessageType = 0;
        std::optional<std::string> associatedMessageEmoji;
        std::int64_t itemType = 0;
        std::vector<AttachmentRecord> attachments;
        std::int64_t groupActionType = 0;
        std::optional<std::string> groupTitle;
        std::optional<std::string> otherHandle;
        std::optional<std::string> ownHandle;
        std::vector<MessageVersion> previousVersions;
        bool bodyUndecodable = false;
        bool oversizedData = false;

        bool isReaction() const;  // associated type 2000...3999
        bool isUnsent() const;
        bool isEdited() const;
        std::optional<std::string> reactionTargetGUID() const;
        int reactionPart() const;

        friend bool operator==(const MessageRecord&, const MessageRecord&) = default;
        auto fields() const {
            return std::tie(rowID, guid, text, date, dateRead, dateDelivered, dateEdited, dateRetracted, isFromMe,
                            service, handle, threadOriginatorGUID, hasAttributedBody, associatedMessageGUID,
                            associatedMessageType, associatedMessageEmoji, itemType, attachments, groupActionType,
                            groupTitle, otherHandle, ownHandle, previousVersions, bodyUndecodable, oversizedData);
        }
    };

    // --- Opening ---------------------------------------------------------------

    // A private copy (3 attempts), validated. Throws SQLiteReaderError or MessagesDatabaseError.
    static std::shared_ptr<MessagesDatabase> copying(const std::filesystem::path& database);
    // A file that is already private, opened where it lies, validated.
    static std::shared_ptr<MessagesDatabase> inPlace(const std::filesystem::path& database);

    const std::shared_ptr<SQLiteReader>& reader() const { return reader_; }

    // Closes the reader and throws when a required table is missing.
    void validate();
    const std::optional<std::string>& walIssue() const { return reader_->walIssue(); }
    // A note when one of the viewed tables is a view without a real table. Never throws.
    std::optional<std::string> viewIssue();
    // SELECT count(*) of message; none on a failure. Never throws.
    std::optional<std::int64_t> messageCount();
    // The handle the owner sent from: phone numbers first, then most used. Never throws.
    std::optional<std::string> ownHandle();
    static std::optional<std::string> cleanHandle(const std::optional<std::string>& handle);
    // "alias.column AS column", or "NULL AS column" when the table lacks it.
    std::string column(std::string_view name, std::string_view table, std::string_view alias);

    // --- Chats -------------------------------------------------------------------

    std::map<std::int64_t, ChatStatistics> chatStatistics();
    std::string contentFilter(std::string_view alias);
    std::vector<ChatRecord> chats();
    std::map<std::int64_t, std::vector<std::string>> memberHandles();
    std::map<std::int64_t, std::vector<std::string>> senderHandles();

    // --- Messages ------------------------------------------------------------------

    // Every message row of the chat (reactions and group events included), in
    // stored date order, then ROWID; each row once.
    std::vector<MessageRecord> messages(std::int64_t chat);
    std::map<std::int64_t, std::vector<AttachmentRecord>> attachments(std::int64_t chat);
    std::string blobColumns(std::string_view name);
    // The SELECT that messages(chat) runs (the chat bound as its one parameter).
    std::string messageQuery();
    static std::string reactionTargetGUID(std::string_view associated);
    static int reactionPart(std::string_view associated);

    // --- Edit history ----------------------------------------------------------------

    static std::vector<MessageVersion> editHistory(std::span<const std::uint8_t> summaryInfo,
                                                   const std::string& currentText);
    static std::optional<MessageVersion> editVersion(const platform::plist::Value& entry);
    static bool editKeyPrecedes(std::string_view a, std::string_view b);

private:
    explicit MessagesDatabase(std::shared_ptr<SQLiteReader> reader) : reader_(std::move(reader)) {}
    static std::shared_ptr<MessagesDatabase> opened(std::shared_ptr<SQLiteReader> reader);
    bool hasColumn(std::string_view table, std::string_view column);

    std::shared_ptr<SQLiteReader> reader_;
};

}  // namespace courtleaf

COURTLEAF_MODEL_HASH(courtleaf::MessagesDatabase::ChatRecord)
COURTLEAF_MODEL_HASH(courtleaf::MessagesDatabase::AttachmentRecord)
COURTLEAF_MODEL_HASH(courtleaf::MessagesDatabase::MessageRecord)
