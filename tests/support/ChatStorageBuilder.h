#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Builds WhatsApp chat databases ("ChatStorage.sqlite") for reader, backup
// and facade tests: the five tables the reader uses, with the column types of
// a real iOS database. Columns and tables can be left out to imitate other
// WhatsApp versions. Values are SQL literals ("NULL", "'text'", "X'..'",
// "12.5") so that any storage class can be written.
namespace testsupport {

class ChatStorageBuilder {
public:
    struct Session {
        std::int64_t pk = 0;
        std::string jid = "NULL";           // SQL literal
        std::string partnerName = "NULL";   // SQL literal
        std::string sessionType = "0";
        std::string groupInfo = "NULL";
        std::string removed = "0";
    };
    struct MessageRow {
        std::int64_t pk = 0;
        std::int64_t chat = 0;
        std::string isFromMe = "0";
        std::string date = "NULL";     // seconds since 2001 (SQL literal)
        std::string sentDate = "NULL";
        std::string text = "NULL";
        std::string type = "0";
        std::string groupEventType = "NULL";
        std::string groupMember = "NULL";
        std::string mediaItem = "NULL";
        std::string stanzaID = "NULL";
        std::string fromJID = "NULL";
        std::string toJID = "NULL";
        std::string pushName = "NULL";
        std::string parent = "NULL";
    };
    struct MediaRow {
        std::int64_t pk = 0;
        std::string localPath = "NULL";
        std::string vcardString = "NULL";
        std::string vcardName = "NULL";
        std::string title = "NULL";
        std::string fileSize = "NULL";
        std::string latitude = "NULL";
        std::string longitude = "NULL";
    };
    struct Member {
        std::int64_t pk = 0;
        std::int64_t chat = 0;
        std::string jid = "NULL";
        std::string contactName = "NULL";
        std::string firstName = "NULL";
    };
    struct PushName {
        std::string jid;
        std::string name;
    };

    // SQL text literal with quotes doubled.
    static std::string quoted(const std::string& text);

    ChatStorageBuilder& session(Session s);
    ChatStorageBuilder& message(MessageRow m);
    ChatStorageBuilder& media(MediaRow m);
    ChatStorageBuilder& member(Member m);
    ChatStorageBuilder& pushName(PushName p);
    // Leaves a table or column ("ZWAMESSAGE.ZTOJID") out of the schema.
    ChatStorageBuilder& without(std::string tableOrColumn);

    void write(const std::filesystem::path& path) const;

private:
    std::vector<Session> sessions_;
    std::vector<MessageRow> messages_;
    std::vector<MediaRow> media_;
    std::vector<Member> members_;
    std::vector<PushName> pushNames_;
    std::set<std::string> without_;
};

}  // namespace testsupport
