#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "exhibit-engine/model/Conversation.h"
#include "exhibit-engine/model/Message.h"
#include "exhibit-engine/model/SourceInfo.h"
#include "exhibit-engine/readers/MessagesDatabase.h"

// A Messages database (a Mac's chat.db, a backup's sms.db) as a message
// source: its conversations, titled and peopled as the user knows them, the
// contents of one conversation in a date window, its read issues, and where
// each attachment's file is.
//
// Identifiers: messages and group events are "<sourceKind>:<ROWID>", so two
// sources of one kind give colliding ids; callers that mix sources prefix
// them. A call's id is built elsewhere ("call:" and its unique id, which may be
// empty and then shared by several calls).
//
// Threads: any thread may call a source. One non-recursive mutex is held for
// every read of the database; the contact lookup and the attachment locator
// run under it and must not call back into the same source (such a call fails
// with std::logic_error instead of deadlocking).
//
// Attachments found by the default resolver were checked when they were
// looked up only: whoever opens one later opens it with O_NOFOLLOW and checks
// its link count again.
namespace courtleaf {

// A readable message source.
class MessageSource {
public:
    virtual ~MessageSource() = default;
    virtual const SourceInfo& info() const = 0;
    virtual std::vector<Conversation> conversations() = 0;
    virtual std::vector<Message> messages(const std::string& chat, std::optional<platform::Date> from,
                                          std::optional<platform::Date> to) = 0;
    // The calls the source holds beside its conversations; none for a Messages database.
    virtual std::vector<Call> calls() { return {}; }
};

class MessagesDBSource final : public MessageSource, public std::enable_shared_from_this<MessagesDBSource> {
public:
    struct AttachmentLocation {
        enum class Kind { file, available, missing };
        Kind kind = Kind::missing;
        std::filesystem::path url;  // for `file`

        static AttachmentLocation file(std::filesystem::path url) { return {Kind::file, std::move(url)}; }
        static AttachmentLocation available() { return {Kind::available, {}}; }
        static AttachmentLocation missing() { return {Kind::missing, {}}; }
        friend bool operator==(const AttachmentLocation&, const AttachmentLocation&) = default;
    };

    using ContactLookup = std::function<std::optional<std::string>(const std::string& handle)>;
    using AttachmentResolver = std::function<std::optional<std::filesystem::path>(const std::string& storedPath)>;
    using AttachmentLocator = std::function<AttachmentLocation(const std::string& storedPath)>;
    using StopCheck = std::function<bool()>;

    struct ChatContents {
        std::vector<Message> messages;
        std::int64_t undated = 0;
        std::vector<ConversationEvent> events;
        std::vector<ConversationEvent> earlierEvents;
        std::int64_t oversized = 0;
    };

    // Opens the database (a private copy, or in place) and validates it.
    // Throws SQLiteReaderError or MessagesDatabaseError.
    static std::shared_ptr<MessagesDBSource> open(const std::filesystem::path& url, SourceInfo info,
                                                  ContactLookup contactLookup = {},
                                                  AttachmentResolver attachmentResolver = {},
                                                  std::optional<std::string> meHandle = std::nullopt,
                                                  AttachmentLocator attachmentLocator = {}, bool inPlace = false);
    // A source on a database that is already open, built field by field (for
    // backups, whose locator answers `available`).
    static std::shared_ptr<MessagesDBSource> make(std::shared_ptr<MessagesDatabase> database, SourceInfo info,
                                                  std::optional<std::string> meHandle, ContactLookup contactLookup,
                                                  AttachmentLocator attachmentLocator);

    const SourceInfo& info() const override { return info_; }
    const std::optional<std::string>& meHandle() const { return meHandle_; }

    std::vector<std::string> readIssues();
    std::vector<Conversation> conversations() override;
    // Both bounds inclusive. The stop check is polled after the message query
    // and every thousandth record; it throws Cancelled.
    ChatContents contents(const std::string& chat, std::optional<platform::Date> from,
                          std::optional<platform::Date> to, const StopCheck& stop = {});
    std::vector<Message> messages(const std::string& chat, std::optional<platform::Date> from,
                                  std::optional<platform::Date> to) override;
    std::pair<std::vector<Message>, std::int64_t> messagesAndUndatedCount(const std::string& chat,
                                                                          std::optional<platform::Date> from,
                                                                          std::optional<platform::Date> to);

    const std::optional<std::string>& walIssue() const { return database_->reader()->walIssue(); }
    const std::optional<std::string>& snapshotIssue() const { return database_->reader()->snapshotIssue(); }
    const std::filesystem::path& copyURL() const { return database_->reader()->copyURL(); }
    bool sourceUnchanged();
    void close();

    // The resolver that only finds regular files with one link inside
    // <home>/Library/Messages/Attachments or .../StickerCache.
    static AttachmentResolver defaultAttachmentLocator(const std::filesystem::path& home);
    static AttachmentLocation location(const std::string& storedPath, const AttachmentResolver& resolver);
    // $HOME, else the home folder of the password database.
    static std::filesystem::path currentHome();

private:
    struct ChatCache {
        std::vector<MessagesDatabase::ChatRecord> list;
        std::map<std::string, MessagesDatabase::ChatRecord> byGUID;
    };
    class Guard;

    MessagesDBSource() = default;
    const ChatCache& chatRecords();  // under the lock
    Conversation conversation(const MessagesDatabase::ChatRecord& chat,
                              const std::map<std::int64_t, MessagesDatabase::ChatStatistics>& statistics);
    std::optional<std::string> lookup(const std::string& handle) const;

    SourceInfo info_;
    std::optional<std::string> meHandle_;
    ContactLookup contactLookup_;
    AttachmentLocator attachmentLocator_;
    std::shared_ptr<MessagesDatabase> database_;

    std::mutex lock_;
    std::atomic<std::thread::id> lockOwner_{};
    std::optional<ChatCache> chatCache_;
    std::optional<std::vector<Conversation>> conversationCache_;
    std::optional<std::vector<std::string>> cachedReadIssues_;
};

}  // namespace courtleaf
