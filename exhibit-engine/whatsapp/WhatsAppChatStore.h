#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exhibit-engine/model/Conversation.h"
#include "exhibit-engine/model/Message.h"
#include "exhibit-engine/model/SourceInfo.h"

namespace courtleaf {

class SQLiteReader;

// WhatsApp's own chat database ("ChatStorage.sqlite", a Core Data store) read
// into the exhibit model: one Conversation per chat session, and the messages,
// media attachments and notices of one chat between two dates. Optional
// columns are read through select lists that turn a missing column into NULL,
// so any WhatsApp version reads. Read only, through a query-only reader opened
// in place.
//
// Threads: the lock guards only the two caches; the caller keeps reads of one
// store on one thread at a time (the reader serves one statement at a time).
class WhatsAppChatStore {
public:
    // The fixed server names of WhatsApp addresses (JIDs), lower case.
    static constexpr std::string_view personalServer = "s.whatsapp.net";
    static constexpr std::string_view olderPersonalServer = "c.us";
    static constexpr std::string_view groupServer = "g.us";
    // The public web map a location text links to.
    static constexpr std::string_view mapAddress = "https://maps.google.com/?q=";

    struct Session {
        std::int64_t pk = 0;
        std::string jid;
        std::optional<std::string> name;
        std::int64_t type = 0;
        bool isGroup = false;
        std::int64_t count = 0;
        std::optional<platform::Date> first;
        std::optional<platform::Date> last;
        bool removed = false;
        friend bool operator==(const Session&, const Session&) = default;
    };

    struct Names {
        std::map<std::string, std::string> contact;  // JID -> member contact or first name
        std::map<std::string, std::string> push;     // JID -> profile (push) name
        std::map<std::int64_t, std::string> members;  // ZWAGROUPMEMBER Z_PK -> JID
    };

    struct ChatContents {
        std::vector<Message> messages;
        std::vector<ConversationEvent> events;
        std::vector<ConversationEvent> earlierEvents;  // always empty from this reader
        std::int64_t undated = 0;
        bool usesLinkedIDs = false;
    };

    using MediaCheck = std::function<bool(const std::string& storedPath)>;
    using StopCheck = std::function<bool()>;

    // Opens the database in place. Throws WhatsAppImportError (notReadable).
    WhatsAppChatStore(const std::filesystem::path& url, SourceInfo info, MediaCheck mediaAvailable);
    ~WhatsAppChatStore();
    WhatsAppChatStore(const WhatsAppChatStore&) = delete;
    WhatsAppChatStore& operator=(const WhatsAppChatStore&) = delete;

    const SourceInfo& info() const { return info_; }
    const std::optional<std::string>& ownerHandle() const { return ownerHandle_; }
    const std::filesystem::path& databaseURL() const { return url_; }

    // One conversation per listed chat session, in Z_PK order. Throws the
    // reader's error when the sessions cannot be read.
    std::vector<Conversation> conversations();

    // One chat (chatID: a Conversation.id of conversations()) between two
    // inclusive dates. The stop check is asked before each row and throws
    // Cancelled. Throws WhatsAppImportError "chat not found" or the reader's error.
    ChatContents contents(const std::string& chatID, std::optional<platform::Date> start = std::nullopt,
                          std::optional<platform::Date> end = std::nullopt, const StopCheck& isCancelled = {});

    void close();

    std::vector<Session> loadSessions();
    Names loadNames();

    // "q.C AS C" for each wanted column the table has, "NULL AS C" otherwise.
    std::string selectList(std::string_view qualifier, std::string_view table,
                           const std::vector<std::string_view>& columns);

    static std::optional<std::string> handle(std::string_view jid);
    static std::optional<std::string> knownName(const std::string& jid, const std::map<std::string, std::string>& contact,
                                                const std::map<std::string, std::string>& push);
    static std::optional<std::string> guessOwnerHandle(SQLiteReader& reader);

    // A location number as text: shortest round trip, ".0" on whole numbers,
    // an exponent for magnitudes below 0.0001.
    static std::string coordinateText(double value);

private:
    std::filesystem::path url_;
    SourceInfo info_;
    std::optional<std::string> ownerHandle_;
    std::shared_ptr<SQLiteReader> reader_;
    MediaCheck mediaAvailable_;
    std::mutex lock_;
    std::optional<std::vector<Session>> sessionCache_;
    std::optional<Names> names_;
};

}  // namespace courtleaf
