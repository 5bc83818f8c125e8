#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/SQLiteFixture.h"

// Messages databases (a Mac's chat.db, a backup's sms.db) for tests.
//
//   MessagesDatabaseBuilder db(dir / "chat.db");                 // modern schema (macOS 13 and later)
//   auto ann = db.addHandle("+447700900123");
//   auto chat = db.addChat({.guid = "iMessage;-;+447700900123", .chatIdentifier = "+447700900123"});
//   db.addMember(chat, ann);
//   db.addMessage(chat, {.guid = "M1", .text = std::nullopt,
//                        .attributedBody = typedstream::attributedString("hi"),
//                        .date = Cell::integer(700000000LL * 1000000000), .handleID = ann});
//   db.close();
//
// Schemas: `modern` has the columns a current Mac writes (edits, unsends,
// reactions with emoji, message_summary_info, destination_caller_id); `old`
// is the OS X 10.11 set (no edit or reaction columns, dates in seconds).
// Options make the awkward variants readers must survive: only the three
// required tables, upper-case table names, views in place of tables.
// Rows are inserted with bound values, so text, blobs and dates of any type
// (seconds, nanoseconds, text, 0, out of range) go in as given.
namespace testsupport {

// One SQLite value as stored: NULL, integer, real, text or blob.
struct Cell {
    std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>> value;

    static Cell null() { return {}; }
    static Cell integer(std::int64_t v) { return {v}; }
    static Cell real(double v) { return {v}; }
    static Cell text(std::string v) { return {std::move(v)}; }
    static Cell blob(std::string_view bytes) {
        return {std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    }
};

class MessagesDatabaseBuilder {
public:
    enum class Schema { modern, old };
    struct Options {
        Schema schema = Schema::modern;
        bool onlyRequiredTables = false;  // message, chat, chat_message_join
        bool upperCaseNames = false;      // "MESSAGE", "Chat", ...
        bool handleAsView = false;        // handle is a view over handle_data
        bool attachmentAsView = false;    // attachment is a view over attachment_data
        bool indexes = true;              // the indexes a real database has
    };

    struct ChatRow {
        std::optional<std::string> guid{};  // NULL when absent
        std::optional<std::string> chatIdentifier{};
        std::optional<std::string> displayName{};
        std::optional<std::string> serviceName = std::string("iMessage");
        std::optional<std::int64_t> style = 45;  // 43 group, 45 one-to-one
        std::optional<std::string> groupID{};
        std::optional<std::string> lastAddressedHandle{};
        std::optional<std::string> accountLogin{};
    };

    struct MessageRow {
        std::optional<std::string> guid{};
        std::optional<std::string> text{};
        std::optional<std::string> attributedBody{};  // bytes
        Cell date = Cell::integer(0);
        Cell dateRead = Cell::integer(0);
        Cell dateDelivered = Cell::integer(0);
        Cell dateEdited = Cell::integer(0);    // modern only
        Cell dateRetracted = Cell::integer(0); // modern only
        std::int64_t handleID = 0;
        std::optional<std::int64_t> isFromMe = 0;
        std::optional<std::string> service = std::string("iMessage");
        std::optional<std::string> account{};
        std::optional<std::string> destinationCallerID{};       // modern only
        std::optional<std::string> threadOriginatorGUID{};      // modern only
        std::optional<std::string> associatedMessageGUID{};     // modern only
        std::int64_t associatedMessageType = 0;               // modern only
        std::optional<std::string> associatedMessageEmoji{};    // modern only
        std::int64_t itemType = 0;
        std::int64_t otherHandle = 0;
        std::optional<std::string> groupTitle{};
        std::int64_t groupActionType = 0;
        std::optional<std::string> messageSummaryInfo{};        // bytes; modern only
        std::optional<Cell> rawAttributedBody{};                // overrides attributedBody (e.g. a text value)
    };

    struct AttachmentRow {
        std::optional<std::string> guid{};
        std::optional<std::string> filename{};  // stored path, often "~/Library/Messages/Attachments/..."
        std::optional<std::string> mimeType{};
        std::optional<std::int64_t> totalBytes{};
        std::optional<std::string> transferName{};
    };

    explicit MessagesDatabaseBuilder(const std::filesystem::path& path);
    MessagesDatabaseBuilder(const std::filesystem::path& path, Options options);

    std::int64_t addHandle(std::string_view id, std::string_view service = "iMessage");
    std::int64_t addChat(const ChatRow& row);
    void addMember(std::int64_t chat, std::int64_t handle);
    // Inserts the message and joins it to `chat` (no join when chat is 0).
    std::int64_t addMessage(std::int64_t chat, const MessageRow& row);
    void joinMessage(std::int64_t chat, std::int64_t message);  // a further (or repeated) join
    std::int64_t addAttachment(const AttachmentRow& row);
    void joinAttachment(std::int64_t message, std::int64_t attachment);

    // Raw SQL on the database being built.
    SQLiteFixture& fixture() { return db_; }
    void begin() { db_.exec("BEGIN"); }
    void commit() { db_.exec("COMMIT"); }
    void close() { db_.close(); }

    // The table names as this builder spells them.
    std::string table(std::string_view name) const;

private:
    std::int64_t insert(std::string_view sql, const std::vector<Cell>& values);
    Options options_;
    SQLiteFixture db_;
};

// A file of zero bytes (an "empty database").
void makeEmptyFile(const std::filesystem::path& path);

}  // namespace testsupport
