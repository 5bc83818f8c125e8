#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exhibit-engine/library/LibraryError.h"
#include "exhibit-engine/readers/CallHistoryReader.h"
#include "exhibit-engine/readers/MessagesDBSource.h"
#include "platform/Date.h"

namespace courtleaf {

class IPhoneBackup;
class WhatsAppChatStore;
struct SourceFingerprint;

using DateRange = std::pair<platform::Date, platform::Date>;  // both ends included

// One Messages source the library keeps open between refreshes: this Mac's
// chat.db, or one backup's sms.db with the backup, its contacts and call
// history. Reads bracket themselves with a lease; a source the store drops
// while leased is retired and closes when its last lease ends. Every operation
// may be called from any thread; a read that finds the source closed fails
// with LibraryError::sourceNotFound rather than touching closed readers.
class OpenSource {
public:
    using ContactNames = std::function<std::vector<std::string>(const std::string& handle)>;

    struct Fields {
        std::string entryID;
        std::string fingerprint;
        std::shared_ptr<MessagesDBSource> source;
        std::shared_ptr<IPhoneBackup> backup;  // none for this Mac
        MessagesDBSource::ContactLookup contactLookup;
        ContactNames contactNames;
        std::optional<std::filesystem::path> callHistoryURL;
        bool callHistoryIsPrivate = false;
        MessagesDBSource::AttachmentResolver attachmentResolver;  // this Mac only
        std::vector<LibraryError> warnings;
        std::optional<std::string> whatsAppProblem;
        std::optional<std::string> whatsAppDomain;
        std::optional<std::filesystem::path> whatsAppDatabase;  // the private copy of ChatStorage.sqlite
        std::shared_ptr<WhatsAppChatStore> whatsApp;
    };

    static constexpr const char* whatsAppDomains[2] = {"AppDomainGroup-group.net.whatsapp.WhatsApp.shared",
                                                       "AppDomainGroup-group.net.whatsapp.WhatsAppSMB.shared"};
    static constexpr const char* whatsAppNoData =
        "the backup has no data for its chat database (WhatsApp data may be kept in iCloud only)";

    explicit OpenSource(Fields fields);
    ~OpenSource();
    OpenSource(const OpenSource&) = delete;
    OpenSource& operator=(const OpenSource&) = delete;

    const std::string& entryID() const { return fields_.entryID; }
    const std::string& fingerprint() const { return fields_.fingerprint; }
    const std::shared_ptr<MessagesDBSource>& source() const { return fields_.source; }
    const std::shared_ptr<IPhoneBackup>& backup() const { return fields_.backup; }
    const MessagesDBSource::ContactLookup& contactLookup() const { return fields_.contactLookup; }
    const ContactNames& contactNames() const { return fields_.contactNames; }
    const std::vector<LibraryError>& warnings() const { return fields_.warnings; }
    const std::optional<std::string>& whatsAppProblem() const { return fields_.whatsAppProblem; }
    const std::optional<std::string>& whatsAppDomain() const { return fields_.whatsAppDomain; }
    const std::optional<std::filesystem::path>& whatsAppDatabase() const { return fields_.whatsAppDatabase; }
    const std::shared_ptr<WhatsAppChatStore>& whatsApp() const { return fields_.whatsApp; }

    // SHA-256 records of the Messages database files read (the backup's
    // private Manifest.db, the database, a non-empty -wal); for an encrypted
    // backup each record also names the stored file and its hash. A file read
    // that cannot be hashed ends the operation with the hashing failure.
    std::vector<SourceFingerprint> sourceFingerprints();
    // The same for WhatsApp's database of a backup; empty without one.
    std::vector<SourceFingerprint> whatsAppFingerprints();

    // Part of opening a backup source: finds WhatsApp's ChatStorage.sqlite in
    // the WhatsApp, then the WhatsApp Business app-group domain, and extracts
    // it with its companions, or records why it could not be had. Never fails.
    void attachWhatsApp();

    // Closes once: the Messages database's copy, then the backup with its
    // working folder. A second call does nothing.
    void close();
    bool isClosed() const;
    bool isRetired() const;
    int leaseCount() const;

    // Refused (false) once closed.
    bool acquireLease();
    void releaseLease();
    // Called by the store when it drops the source.
    void retire();

    // The user texts of the source's warnings.
    std::vector<std::string> warningTexts() const;

    // One chat's messages and group events, ids carrying the entry id
    // ("mac:17"), evidence ids "guid:"… or "id:"…, attachments tagged with the
    // entry id. Cancelled passes through; other failures are LibraryErrors.
    MessagesDBSource::ChatContents contents(const std::string& chatID, const std::optional<DateRange>& range);

    struct CallsRead {
        std::vector<Call> calls;
        std::int64_t skippedRecords = 0;    // missing or damaged date
        std::int64_t invalidDurations = 0;  // damaged duration read as 0
    };
    // The call history, its reader made on the first read and kept. Holds the
    // source's lock for the whole read, so close() waits for it. Without a
    // call history: nothing, even when closed.
    CallsRead calls(const std::optional<DateRange>& range);
    bool hasCallHistory() const { return fields_.callHistoryURL.has_value(); }

    // Writes an attachment's data to `destination`; false when the source
    // does not hold it.
    bool copyAttachment(const Attachment& attachment, const std::filesystem::path& destination);
    // A readable file of an attachment (extracted into the backup's working
    // folder on demand), or none.
    std::optional<std::filesystem::path> fileURL(const Attachment& attachment);

    // "<entry><part of the id from its first colon>", or "<entry>:<id>".
    static std::string libraryID(const std::string& entryID, const std::string& id);

    // Test hook: runs inside contents() after the read was checked for a
    // closed source and before the database is read.
    std::function<void()> midReadHook;

private:
    Fields fields_;
    mutable std::mutex lock_;
    int leases_ = 0;
    bool retired_ = false;
    bool closed_ = false;
    std::unique_ptr<CallHistoryReader> callReader_;
};

// The open sources of one library by entry id, in insertion order.
class OpenSourceStore {
public:
    // Keeps a source already held under the id and closes the newcomer.
    std::shared_ptr<OpenSource> insert(std::shared_ptr<OpenSource> source);
    std::shared_ptr<OpenSource> lookup(const std::string& entryID) const;
    // Retires the source: closed now without leases, by its last lease otherwise.
    void remove(const std::string& entryID);
    std::vector<std::shared_ptr<OpenSource>> all() const;
    // Closes every source, leases or not.
    void closeAll();

private:
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<OpenSource>> items_;
    std::vector<std::string> order_;
};

// A lease held for a scope; `granted()` says whether the source was still open.
class SourceLease {
public:
    explicit SourceLease(std::shared_ptr<OpenSource> source);
    ~SourceLease();
    SourceLease(const SourceLease&) = delete;
    SourceLease& operator=(const SourceLease&) = delete;
    bool granted() const { return granted_; }

private:
    std::shared_ptr<OpenSource> source_;
    bool granted_;
};

}  // namespace courtleaf
