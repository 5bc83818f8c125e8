/*
 * Keeps one opened Messages source alive between refreshes and routes reads to it: chat contents,
 * call history, attachment files and SHA-256 fingerprints of the database files read. One mutex
 * guards the lease count, the retired and closed flags and the call reader made on first use.
 * Leases taken through SourceLease keep a retired source open until the last one is released, and
 * close() runs once, closing the readers outside the lock. OpenSourceStore holds sources by entry
 * id in insertion order, keeps the first source given an id, and retires the ones it drops. For a
 * backup, attachWhatsApp runs after construction and either opens WhatsApp's chat store or records
 * why it could not.
 */
#include "exhibit-engine/library/OpenSource.h"

#include <unicode/unistr.h>

#include "exhibit-engine/backup/IPhoneBackup.h"
#include "exhibit-engine/bundle/SourceFingerprint.h"
#include "exhibit-engine/whatsapp/ExportHasher.h"
#include "exhibit-engine/whatsapp/WhatsAppChatStore.h"
#include "exhibit-engine/bundle/ExportCancellation.h"
#include "exhibit-engine/library/LibraryTypes.h"
#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/sqlite/SafeFile.h"

namespace courtleaf {

namespace {

// The first character upper-cased and a full stop appended.
std::string sentence(const std::string& issue) {
    // An empty issue yields "." alone.
    if (issue.empty()) return ".";
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(issue);
    // Steps one code point, not one UTF-16 unit, so a character outside the BMP is upper-cased
    // whole; "wal damaged" becomes "Wal damaged.".
    const int32_t firstLength = text.moveIndex32(0, 1);
    icu::UnicodeString first = text.tempSubString(0, firstLength);
    first.toUpper();
    std::string out;
    first.append(text.tempSubString(firstLength)).toUTF8String(out);
    return out + ".";
}

}  // namespace

OpenSource::OpenSource(Fields fields) : fields_(std::move(fields)) {}

OpenSource::~OpenSource() { close(); }

void OpenSource::close() {
    // The call reader is moved out under the lock and closed after it is released. Because calls()
    // holds lock_ for its whole read, taking the lock here waits for a call read in flight.
    std::unique_ptr<CallHistoryReader> callReader;
    {
        std::lock_guard guard(lock_);
        // A second call returns here, so each reader is closed at most once even when
        // releaseLease, retire and closeAll race.
        if (closed_) return;
        closed_ = true;
        callReader = std::move(callReader_);
    }
    if (callReader) callReader->close();
    // The backup closes last, after the readers that read files extracted from it.
    if (fields_.whatsApp) fields_.whatsApp->close();
    // No lock of ours is held while the readers close: a read in flight holds
    // the Messages source's own lock, and closing waits for it.
    if (fields_.source) fields_.source->close();
    if (fields_.backup) fields_.backup->close();
}

bool OpenSource::isClosed() const {
    std::lock_guard guard(lock_);
    return closed_;
}

bool OpenSource::isRetired() const {
    std::lock_guard guard(lock_);
    return retired_;
}

int OpenSource::leaseCount() const {
    std::lock_guard guard(lock_);
    return leases_;
}

bool OpenSource::acquireLease() {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    ++leases_;
    return true;
}

// With the source retired and two leases out, the first release leaves one and keeps it open; the
// second reaches zero and closes it.
void OpenSource::releaseLease() {
    bool closeNow = false;
    {
        std::lock_guard guard(lock_);
        --leases_;
        closeNow = retired_ && leases_ <= 0;
    }
    if (closeNow) close();
}

// With no lease out the source closes now; otherwise the last releaseLease closes it.
void OpenSource::retire() {
    bool closeNow = false;
    {
        std::lock_guard guard(lock_);
        retired_ = true;
        closeNow = leases_ < 1;
    }
    if (closeNow) close();
}

std::vector<std::string> OpenSource::warningTexts() const {
    const bool inBackup = fields_.backup != nullptr;
    // The file and owner words name sms.db in a backup and chat.db on this Mac.
    const std::string file = inBackup ? "sms.db" : "chat.db";
    const std::string owner = inBackup ? "backup's" : "Mac's";
    const std::string opening(LibraryText::recentMessagesUnreadable);
    std::vector<std::string> texts;
    // A closed source reports no Messages issues; the try covers a close that lands between this
    // check and the reads.
    if (fields_.source && !isClosed()) {
        try {
            if (fields_.source->walIssue())
                texts.push_back(opening + ": the newest changes of this " + owner + " Messages database (" + file +
                                "-wal) are damaged and could not be applied.");
            if (fields_.source->snapshotIssue())
                texts.push_back(opening + ": Messages kept changing " + file +
                                " while Courtleaf copied it, so the newest messages may be missing. Refresh to read "
                                "it again.");
            // Each free-form read issue becomes a sentence: first letter upper-cased, full stop
            // added.
            for (const auto& issue : fields_.source->readIssues()) texts.push_back(sentence(issue));
        } catch (const std::exception&) {
            // A source closed meanwhile has no issues left to tell.
        }
    }
    // The WhatsApp problem is reported even when the source is closed.
    if (fields_.whatsAppProblem)
        texts.push_back("WhatsApp in this backup could not be read: " + *fields_.whatsAppProblem + ".");
    return texts;
}

void OpenSource::attachWhatsApp() {
    const auto& backup = fields_.backup;
    if (!backup) return;
    const std::string file = "ChatStorage.sqlite";
    // Domains are tried in order, WhatsApp then WhatsApp Business; the first that yields a working
    // chat store ends the loop.
    for (const char* domain : whatsAppDomains) {
        std::optional<BackupFileEntry> row;
        try {
            // A domain whose lookup fails, or that has no row (next check), is skipped without
            // recording a problem.
            row = backup->entry(domain, file);
        } catch (const std::exception&) {
            continue;
        }
        if (!row) continue;
        std::optional<std::filesystem::path> copy;
        try {
            copy = backup->extractIfPresent(domain, file);
        } catch (const IPhoneBackupError& error) {
            // A problem from one domain is overwritten by a later one, so only the last failure is
            // kept unless a later domain succeeds.
            fields_.whatsAppProblem = error.kind() == IPhoneBackupError::Case::missingFileData
                                          ? std::string(whatsAppNoData)
                                          : error.message();
            continue;
        } catch (const std::exception& error) {
            fields_.whatsAppProblem = errorText(error);
            continue;
        }
        // The row exists but the backup holds no data for it.
        if (!copy) {
            fields_.whatsAppProblem = whatsAppNoData;
            continue;
        }
        // The -wal and -shm companions are extracted where present so SQLite sees the database's
        // newest changes; their failures are ignored.
        for (const char* suffix : {"-wal", "-shm"}) {
            try {
                backup->extractIfPresent(domain, file + suffix);
            } catch (const std::exception&) {
            }
        }
        const BackupSummary summary = backup->summary();
        SourceInfo info;
        info.kind = SourceKind::whatsAppBackup;
        info.label = "WhatsApp in iPhone backup";
        info.path = summary.url.string();
        info.deviceName = summary.deviceName;
        if (summary.productVersion) info.systemVersion = BackupSummary::versionNumber(*summary.productVersion);
        info.capturedAt = summary.lastBackupDate;
        info.ownerHandle = summary.phoneNumber;
        // The media callback holds the backup weakly so it does not keep it alive; once the backup
        // is gone every media file reports unavailable.
        std::weak_ptr<IPhoneBackup> weak = backup;
        const std::string domainText = domain;
        auto mediaAvailable = [weak, domainText](const std::string& path) {
            auto strong = weak.lock();
            if (!strong) return false;
            try {
                auto row = strong->entry(domainText, path);
                // Only a row with flags 1 whose data state holds counts as available; a lookup
                // failure counts as unavailable.
                return row && row->flags == 1 && strong->dataState(*row);
            } catch (const std::exception&) {
                return false;
            }
        };
        try {
            fields_.whatsApp = std::make_shared<WhatsAppChatStore>(*copy, std::move(info), std::move(mediaAvailable));
        } catch (const std::exception& error) {
            fields_.whatsAppProblem = errorText(error);
            continue;
        }
        fields_.whatsAppDatabase = copy;
        fields_.whatsAppDomain = domain;
        // Success clears any problem left by an earlier domain.
        fields_.whatsAppProblem.reset();
        return;
    }
}

OpenSource::CallsRead OpenSource::calls(const std::optional<DateRange>& range) {
    // Without a call history this returns empty before any lock or closed check, so even a closed
    // source answers.
    if (!fields_.callHistoryURL) return {};
    std::lock_guard guard(lock_);
    if (closed_) throw LibraryError::sourceNotFound();
    try {
        // The reader is made once and kept. A private file (the backup's extracted copy) is opened
        // with inPlace, the Mac's file with copying.
        if (!callReader_)
            callReader_ = fields_.callHistoryIsPrivate ? CallHistoryReader::inPlace(*fields_.callHistoryURL)
                                                       : CallHistoryReader::copying(*fields_.callHistoryURL);
        CallsRead read;
        // A range gives both bounds; no range gives neither.
        read.calls = callReader_->calls(range ? std::optional(range->first) : std::nullopt,
                                        range ? std::optional(range->second) : std::nullopt, fields_.contactLookup);
        read.skippedRecords = callReader_->skippedRecords();
        read.invalidDurations = callReader_->invalidDurations();
        return read;
    } catch (const LibraryError&) {
        throw;
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& error) {
        throw LibraryError::wrapping(error, fields_.backup != nullptr);
    }
}

namespace {
// rfind at position 0 is a prefix test for the "wa-media-" id.
bool isWhatsAppMedia(const Attachment& attachment) { return attachment.id.rfind("wa-media-", 0) == 0; }
}  // namespace

bool OpenSource::copyAttachment(const Attachment& attachment, const std::filesystem::path& destination) {
    // An attachment with no stored path answers false before the closed check.
    if (!attachment.storedPath) return false;
    if (isClosed()) throw LibraryError::sourceNotFound();
    const auto& backup = fields_.backup;
    if (backup) {
        try {
            std::optional<BackupFileEntry> row;
            // WhatsApp media is looked up in the domain attachWhatsApp recorded; without one there
            // is nothing to copy.
            if (isWhatsAppMedia(attachment)) {
                if (!fields_.whatsAppDomain) return false;
                row = backup->entry(*fields_.whatsAppDomain, *attachment.storedPath);
            } else {
                row = backup->attachmentEntry(*attachment.storedPath);
            }
            // Only rows with flags 1 are copied; any other row answers false.
            if (!row || row->flags != 1) return false;
            return backup->copyFile(*row, destination);
        } catch (const std::exception& error) {
            throw LibraryError::wrapping(error, true);
        }
    }
    // On this Mac the resolver maps the stored path to a file; a copy failure propagates as
    // SafeFile throws it.
    if (!fields_.attachmentResolver) return false;
    const auto file = fields_.attachmentResolver(*attachment.storedPath);
    if (!file) return false;
    SafeFile::copy(*file, destination, SafeFile::defaultChunkSize);
    return true;
}

std::optional<std::filesystem::path> OpenSource::fileURL(const Attachment& attachment) {
    // An existing local file wins, even on a closed source.
    if (attachment.localURL && SafeFile::isRegularFile(*attachment.localURL)) return *attachment.localURL;
    if (!attachment.storedPath) return std::nullopt;
    if (isClosed()) throw LibraryError::sourceNotFound();
    const auto& backup = fields_.backup;
    if (backup) {
        try {
            if (isWhatsAppMedia(attachment)) {
                if (!fields_.whatsAppDomain) return std::nullopt;
                // Extracts into the backup's working folder on demand; none when the backup has no
                // data for the file.
                return backup->extractIfPresent(*fields_.whatsAppDomain, *attachment.storedPath);
            }
            return backup->extractAttachment(*attachment.storedPath);
        } catch (const std::exception& error) {
            throw LibraryError::wrapping(error, true);
        }
    }
    if (!fields_.attachmentResolver) return std::nullopt;
    return fields_.attachmentResolver(*attachment.storedPath);
}

namespace {

// url is the file actually hashed; stored is the backup's own stored file for it, when known.
struct FilePair {
    std::filesystem::path url;
    std::optional<std::filesystem::path> stored;
};

// A failed lookup gives none, so the record lacks stored fields instead of the whole operation
// failing.
std::optional<std::filesystem::path> storedFile(IPhoneBackup& backup, const std::string& domain,
                                                const std::string& path) {
    try {
        return backup.storedFileURL(domain, path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The path of `file` inside the backup folder, or the whole path.
std::string storedRelative(const std::filesystem::path& file, const std::filesystem::path& folder) {
    const std::string f = file.lexically_normal().string();
    std::string base = folder.lexically_normal().string();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (f.size() > base.size() + 1 && f.compare(0, base.size(), base) == 0 && f[base.size()] == '/')
        return f.substr(base.size() + 1);
    return f;
}

std::vector<SourceFingerprint> records(const std::vector<FilePair>& pairs, const std::string& sourcePath,
                                       bool encrypted, const std::filesystem::path& backupFolder) {
    std::vector<SourceFingerprint> list;
    for (const auto& pair : pairs) {
        SourceFingerprint record;
        record.sourcePath = sourcePath;
        record.fileName = pair.url.filename().string();
        // A hashing failure here is not caught and ends the whole operation.
        record.sha256 = ExportHasher::sha256File(pair.url);
        // Only encrypted backups mark the record a decrypted copy and hash the stored file
        // alongside it.
        if (encrypted) {
            record.isDecryptedCopy = true;
            if (pair.stored) {
                try {
                    record.storedSHA256 = ExportHasher::sha256File(*pair.stored);
                    record.storedPath = storedRelative(*pair.stored, backupFolder);
                } catch (const std::exception&) {
                    // Both stored fields are dropped together, so neither appears without the
                    // other.
                    record.storedSHA256.reset();
                    record.storedPath.reset();
                }
            }
        }
        list.push_back(std::move(record));
    }
    return list;
}

}  // namespace

std::vector<SourceFingerprint> OpenSource::sourceFingerprints() {
    if (isClosed()) throw LibraryError::sourceNotFound();
    const auto& backup = fields_.backup;
    std::vector<FilePair> pairs;
    if (backup) {
        // The Manifest.db hashed is the private copy in the backup's temporary directory; its
        // stored counterpart is the backup folder's Manifest.db.
        const auto manifest = backup->temporaryDirectory() / "Manifest.db";
        if (SafeFile::isRegularFile(manifest)) pairs.push_back({manifest, backup->url() / "Manifest.db"});
    }
    const std::filesystem::path database = fields_.source->copyURL();
    pairs.push_back({database, backup ? storedFile(*backup, "HomeDomain", "Library/SMS/sms.db") : std::nullopt});
    // The -wal beside the copy is added only when it exists and is non-empty; a missing file sets
    // ec and is skipped.
    const std::filesystem::path wal(database.native() + "-wal");
    std::error_code ec;
    const auto walSize = std::filesystem::file_size(wal, ec);
    if (!ec && walSize >= 1)
        pairs.push_back({wal, backup ? storedFile(*backup, "HomeDomain", "Library/SMS/sms.db-wal") : std::nullopt});
    const bool encrypted = backup && backup->isEncrypted();
    // For this Mac, encrypted is false and the backup folder empty, so no stored fields are
    // filled.
    return records(pairs, fields_.source->info().path, encrypted, backup ? backup->url() : std::filesystem::path());
}

std::vector<SourceFingerprint> OpenSource::whatsAppFingerprints() {
    const auto& backup = fields_.backup;
    // Without a store, backup or domain this returns empty before the closed check, so it does not
    // throw on a closed source.
    if (!fields_.whatsApp || !backup || !fields_.whatsAppDomain) return {};
    if (isClosed()) throw LibraryError::sourceNotFound();
    std::vector<FilePair> pairs;
    const auto manifest = backup->temporaryDirectory() / "Manifest.db";
    if (SafeFile::isRegularFile(manifest)) pairs.push_back({manifest, backup->url() / "Manifest.db"});
    pairs.push_back({fields_.whatsApp->databaseURL(), storedFile(*backup, *fields_.whatsAppDomain, "ChatStorage.sqlite")});
    return records(pairs, fields_.whatsApp->info().path, backup->isEncrypted(), backup->url());
}

// Everything before the first colon is replaced by the entry id: entry "mac" with "chat:17" gives
// "mac:17", and with "17" also gives "mac:17".
std::string OpenSource::libraryID(const std::string& entryID, const std::string& id) {
    const auto colon = id.find(':');
    if (colon == std::string::npos) return entryID + ":" + id;
    return entryID + id.substr(colon);
}

MessagesDBSource::ChatContents OpenSource::contents(const std::string& chatID, const std::optional<DateRange>& range) {
    if (isClosed()) throw LibraryError::sourceNotFound();
    if (midReadHook) midReadHook();
    MessagesDBSource::ChatContents contents;
    try {
        std::optional<platform::Date> from, to;
        if (range) {
            from = range->first;
            to = range->second;
        }
        // The reader polls the current task's cancellation through this callback.
        contents = fields_.source->contents(chatID, from, to, [] { return CurrentTask::isCancelled(); });
    } catch (const Cancelled&) {
        // Cancellation is rethrown as a fresh Cancelled rather than wrapped.
        throw Cancelled();
    } catch (const std::exception& error) {
        // A source closed under the read reports as gone, whatever the reader said.
        if (isClosed()) throw LibraryError::sourceNotFound();
        throw LibraryError::wrapping(error, fields_.backup != nullptr);
    }
    const std::string& entry = fields_.entryID;
    // mergedIDs starts with the message's own prefixed id; the evidence id uses a non-empty guid,
    // else the prefixed id, as in "id:mac:17".
    for (auto& message : contents.messages) {
        message.id = libraryID(entry, message.id);
        message.mergedIDs = {message.id};
        message.evidenceID = (message.guid && !message.guid->empty()) ? "guid:" + *message.guid : "id:" + message.id;
        for (auto& attachment : message.attachments) attachment.sourceEntryID = entry;
    }
    for (auto& event : contents.events) event.id = libraryID(entry, event.id);
    return contents;
}

// The first source under an id stays; the newcomer is closed outside the lock, and callers must
// use the returned pointer.
std::shared_ptr<OpenSource> OpenSourceStore::insert(std::shared_ptr<OpenSource> source) {
    std::shared_ptr<OpenSource> existing;
    {
        std::lock_guard guard(lock_);
        auto found = items_.find(source->entryID());
        if (found == items_.end()) {
            items_.emplace(source->entryID(), source);
            order_.push_back(source->entryID());
            return source;
        }
        existing = found->second;
    }
    source->close();
    return existing;
}

std::shared_ptr<OpenSource> OpenSourceStore::lookup(const std::string& entryID) const {
    std::lock_guard guard(lock_);
    auto found = items_.find(entryID);
    return found == items_.end() ? nullptr : found->second;
}

void OpenSourceStore::remove(const std::string& entryID) {
    std::shared_ptr<OpenSource> removed;
    {
        std::lock_guard guard(lock_);
        auto found = items_.find(entryID);
        if (found == items_.end()) return;
        removed = std::move(found->second);
        items_.erase(found);
        std::erase(order_, entryID);
    }
    // Retired outside the lock because retire may close the source at once.
    removed->retire();
}

std::vector<std::shared_ptr<OpenSource>> OpenSourceStore::all() const {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<OpenSource>> list;
    list.reserve(order_.size());
    // order_ and items_ are changed together under the lock, so at() finds every id.
    for (const auto& id : order_) list.push_back(items_.at(id));
    return list;
}

// The map is swapped out under the lock and each source closed outside it; close ignores leases,
// so leased reads then find the source closed.
void OpenSourceStore::closeAll() {
    std::map<std::string, std::shared_ptr<OpenSource>> taken;
    {
        std::lock_guard guard(lock_);
        taken.swap(items_);
        order_.clear();
    }
    for (auto& [id, source] : taken) source->close();
}

// A null or already closed source yields an ungranted lease, and only a granted lease is released
// by the destructor.
SourceLease::SourceLease(std::shared_ptr<OpenSource> source)
    : source_(std::move(source)), granted_(source_ && source_->acquireLease()) {}

SourceLease::~SourceLease() {
    if (granted_) source_->releaseLease();
}

}  // namespace courtleaf
