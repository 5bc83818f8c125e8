/*
 * Turns a parsed WhatsApp export into one conversation of messages and system events, then serves
 * its attachment files on request. The constructor resolves each named attachment against the
 * export's attachment index, applies the per-attachment and total size budgets to .zip entries,
 * and turns the counts of what could not be used into notes. fileURL returns a chosen file or a
 * file in the folder where it lies, and extracts .zip entries into a temporary working directory.
 * That directory is a cache bounded by maxExtractedBytes: evicted files are retired first and
 * deleted once the grace period passes or retired bytes exceed their limit. The cache records,
 * byte counts, serial_ and closed_ are shared under lock_, and close, which the destructor also
 * calls, ends service and removes the directory.
 */
#include "exhibit-engine/whatsapp/WhatsAppExportSource.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <unordered_set>

#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/sqlite/SafeFile.h"
#include "exhibit-engine/sqlite/TemporaryStorage.h"
#include "exhibit-engine/whatsapp/WhatsAppChatMediaTypes.h"
#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "exhibit-engine/whatsapp/WhatsAppStrings.h"
#include "platform/Text.h"

namespace courtleaf {

namespace fs = std::filesystem;

namespace {

// Unsigned 64-bit entry sizes are clamped to this, so a cast to std::int64_t cannot turn negative;
// a recorded size of 2^63 becomes 2^63 - 1.
constexpr std::uint64_t int64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Text after the last '/', or the whole name when there is none: "Media/a/IMG.jpg" gives
// "IMG.jpg", and "dir/" gives "".
std::string lastComponent(std::string_view name) {
    auto slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// The length of the UTF-8 sequence that starts with this byte (1 for a stray
// continuation byte, so that a walk always moves on).
std::size_t sequenceLength(unsigned char lead) {
    // Below 0xC0 covers ASCII and continuation bytes 0x80–0xBF alike; 0xE2 gives 3, and any byte
    // from 0xF0 up gives 4.
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// The notes of the scan followed by those of the parse, each text once.
std::vector<std::string> uniqueNotes(const std::vector<std::string>& first, const std::vector<std::string>& second) {
    // The first list keeps its order; a note already seen in either list is dropped at every later
    // occurrence.
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto* list : {&first, &second})
        for (const auto& note : *list)
            if (seen.insert(note).second) out.push_back(note);
    return out;
}

// stat follows links, and the time is built as seconds plus nanoseconds / 1e9, as in the file
// signature; a failed stat leaves the date absent.
std::optional<platform::Date> modificationDate(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return platform::Date::fromUnix(static_cast<double>(st.st_mtim.tv_sec) +
                                    static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
}

// lstat does not follow links, so a symbolic link, a directory or a missing path all give no size.
std::optional<std::int64_t> regularFileSize(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

// Errors are ignored, so a file already gone counts the same as one removed.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

// Falls back to the steady clock, whose epoch is arbitrary; its values are only compared with one
// another, as in purgeRetired.
double WhatsAppExportSourceSettings::now() const {
    if (clock) return clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- making the source -----------------------------------------------------

std::shared_ptr<WhatsAppExportSource> WhatsAppExportFile::makeSource(const WhatsAppParseOptions& options,
                                                                     const std::string& entryID,
                                                                     const std::optional<std::string>& ownerName) const {
    // Default settings: no cancel check and the settings' own limits.
    return makeSource(options, entryID, ownerName, WhatsAppExportSourceSettings{});
}

std::shared_ptr<WhatsAppExportSource> WhatsAppExportFile::makeSource(const WhatsAppParseOptions& options,
                                                                     const std::string& entryID,
                                                                     const std::optional<std::string>& ownerName,
                                                                     const WhatsAppExportSourceSettings& settings) const {
    // The parser gets the index's last components and their NFC forms as a hash set.
    const auto names = attachmentIndex_.attachmentNames();
    const std::unordered_set<std::string> attachmentNames(names.begin(), names.end());
    WhatsAppReadControl control;
    // Only the cancel check is carried over; the parse runs on the caller's thread with every
    // other control field at its default.
    if (settings.isCancelled) control.stopCheck = settings.isCancelled;
    auto parsed = WhatsAppExportParser::parse(raw_, options, attachmentNames, control);
    // The constructor copies the provider, chat path and signature out of the file; the .zip
    // archive itself is shared through its shared_ptr.
    return std::make_shared<WhatsAppExportSource>(*this, std::move(parsed), entryID, ownerName, options, settings);
}

WhatsAppExportSource::WhatsAppExportSource(const WhatsAppExportFile& file, WhatsAppParsedChat parsed,
                                           std::string entryID, std::optional<std::string> ownerName,
                                           const WhatsAppParseOptions& options, Settings settings)
    : entryID_(std::move(entryID)),
      parsed_(std::move(parsed)),
      ownerName_(std::move(ownerName)),
      provider_(file.provider()),
      chatFileURL_(file.chatFileURL()),
      signature_(file.signature()),
      settings_(std::move(settings)) {
    const auto& preview = file.preview();
    const std::string zone = options.timeZone.identifier();
    // GUIDs depend on the chat text's hash and not on entryID, so the same text gives the same
    // GUIDs in every import; a hash shorter than identifierHexDigits is used whole.
    const std::string hash = preview.textSHA256.substr(0, identifierHexDigits);
    // Owner and sender compare under canonical equivalence, never folding case.
    const std::optional<std::string> owner = ownerName_ ? std::optional(platform::text::nfc(*ownerName_)) : std::nullopt;
    const auto isOwner = [&owner](std::string_view name) { return owner && platform::text::nfc(name) == *owner; };

    // Notes.
    notes_ = uniqueNotes(file.raw().analysis.notes, parsed_.notes);
    notes_.emplace_back(WhatsAppStrings::exportedFileNote);
    notes_.push_back(WhatsAppStrings::timeZoneNote(zone));
    notes_.push_back(WhatsAppStrings::dateOrderNote(parsed_.order, parsed_.orderBasis));
    if (ownerName_)
        notes_.push_back("The owner of the phone was set to \u201c" + *ownerName_ +
                         "\u201d by the user; the export itself does not record this.");
    else
        notes_.emplace_back(
            "The export does not say who exported it, so no message is marked as sent by the owner; every message "
            "shows its sender.");

    // Identity.
    info_.kind = SourceKind::whatsAppExport;
    // The label follows preview.isZip, while the budgets below follow the provider's kind.
    info_.label = preview.isZip ? "WhatsApp chat export file (.zip)" : "WhatsApp chat export file (.txt)";
    info_.path = chatFileURL_.string();
    // The modification time of chatFileURL_, links followed; absent when stat fails.
    info_.capturedAt = modificationDate(chatFileURL_);
    info_.ownerHandle = ownerName_;

    // preview.sha256 is the .zip's hash for a zip and the text's otherwise, so only a zip gets a
    // second fingerprint carrying the text hash.
    SourceFingerprint whole;
    whole.sourcePath = chatFileURL_.string();
    whole.fileName = chatFileURL_.filename().string();
    whole.sha256 = preview.sha256;
    fingerprints_.push_back(whole);
    if (preview.isZip) {
        SourceFingerprint text = whole;
        text.fileName = "chat text inside the .zip";
        text.sha256 = preview.textSHA256;
        fingerprints_.push_back(std::move(text));
    }

    // Messages and events.
    std::int64_t missing = 0, omitted = 0, ambiguous = 0, caseOnly = 0, tooLarge = 0, overTotal = 0;
    std::uint64_t total = 0;
    bool minuteOnly = false;
    const bool isZip = provider_.kind == WhatsAppExportFile::Provider::Case::zip;
    const auto& index = file.attachmentIndex();
    std::size_t senderItems = 0;
    // Items with a sender become messages and the rest become events, so both vectors are reserved
    // exactly.
    for (const auto& item : parsed_.items) senderItems += item.sender ? 1 : 0;
    messages_.reserve(senderItems);
    events_.reserve(parsed_.items.size() - senderItems);
    for (const auto& item : parsed_.items) {
        // Once any item has minute-only times, the note is written.
        minuteOnly = minuteOnly || item.minuteOnly;
        // With entryID "e1" and item index 7, the id is "e1:7" and the GUID "wa:<hash>:7".
        const std::string id = entryID_ + ":" + std::to_string(item.index);
        const std::string guid = "wa:" + hash + ":" + std::to_string(item.index);
        // An item without a sender is a system event carrying its text and no attachments.
        if (!item.sender) {
            ConversationEvent event;
            event.id = id;
            event.guid = guid;
            event.date = item.date;
            event.kind = ConversationEvent::Kind::system;
            event.source = SourceKind::whatsAppExport;
            event.systemText = std::string(item.text);
            events_.push_back(std::move(event));
            continue;
        }
        const std::string sender(*item.sender);
        const std::string text(item.text);
        const bool mediaOmitted = item.kind.kind == WhatsAppLineKind::Case::mediaOmitted;
        const bool fromMe = isOwner(sender);

        std::vector<Attachment> attachments;
        if (item.attachmentName) {
            const std::string name(*item.attachmentName);
            std::optional<std::string> stored;
            std::optional<std::int64_t> size;
            // Only a match yields a stored name; ambiguous and missing names leave it empty.
            const auto resolution = index.resolve(name);
            switch (resolution.outcome) {
            case WhatsAppAttachmentIndex::Resolution::Outcome::match: {
                if (resolution.ignoredCase) ++caseOnly;
                size = attachmentSize(resolution.name, provider_);
                // Only .zip entries whose size was found face the budgets; folder and chosen files
                // are stored at any size. The total test is written as a subtraction so it cannot
                // overflow: with a total limit of 100, total 70 and bytes 40, 70 > 60 refuses it.
                if (isZip && size) {
                    const auto bytes = static_cast<std::uint64_t>(*size);
                    if (bytes > settings_.maxAttachmentSize) {
                        ++tooLarge;
                    } else if (bytes > settings_.maxAttachmentTotal || total > settings_.maxAttachmentTotal - bytes) {
                        ++overTotal;
                    } else {
                        total += bytes;
                        stored = resolution.name;
                    }
                } else {
                    stored = resolution.name;
                }
                break;
            }
            case WhatsAppAttachmentIndex::Resolution::Outcome::ambiguous: ++ambiguous; break;
            case WhatsAppAttachmentIndex::Resolution::Outcome::missing: break;
            }
            // Every name left without a stored file counts here, including ambiguous, too large
            // and over-total ones, so those also appear in the missing note.
            if (!stored) ++missing;
            // The media type comes from the name's lowercased extension; a name without one gets
            // none.
            std::optional<std::string> mime;
            if (auto extension = WhatsAppMediaTypes::extension(name))
                mime = WhatsAppMediaTypes::mimeType(platform::text::lowercased(*extension));
            // A message has at most one attachment, "#0"; its size is kept even when the file was
            // refused, and it is available exactly when a stored name was set.
            attachments.emplace_back(id + "#0", name, std::move(mime), size, std::nullopt, stored.has_value(), stored,
                                     entryID_);
        } else if (mediaOmitted) {
            // Omitted media with no file name becomes an attachment named by the line's text, or
            // by mediaOmittedText when that is empty; it is never available and has no size.
            attachments.emplace_back(id + "#0", text.empty() ? std::string(mediaOmittedText) : text, std::nullopt,
                                     std::nullopt, std::nullopt, false, std::nullopt, entryID_);
            ++omitted;
        }

        Message message;
        message.id = id;
        message.guid = guid;
        message.date = item.date;
        message.sender = Participant{sender, std::nullopt, fromMe};
        message.isFromMe = fromMe;
        message.service = Service::whatsApp;
        message.text = (mediaOmitted && text.empty()) ? std::string(mediaOmittedText) : text;
        message.attachments = std::move(attachments);
        message.isEdited = item.isEdited;
        // Unsent and undecodable bodies are always false for this source, and each message merges
        // only its own id.
        message.isUnsent = false;
        message.source = SourceKind::whatsAppExport;
        message.evidenceID = "guid:" + guid;
        message.writtenTime = std::string(item.writtenTime);
        message.writtenZone = zone;
        if (item.readerNote) message.readerNote = std::string(*item.readerNote);
        message.bodyUndecodable = false;
        message.mergedIDs = {id};
        messages_.push_back(std::move(message));
    }

    const auto count = [](std::int64_t n) { return std::to_string(n); };
    // Each count's note is written only when that count is at least one.
    if (minuteOnly) notes_.emplace_back("This file gives times to the minute. Seconds shown as :00 were not recorded.");
    if (missing >= 1)
        notes_.push_back(count(missing) +
                         " attachment(s) named in the chat are not in the file (an export without media, or files not "
                         "included).");
    if (omitted >= 1)
        notes_.push_back(count(omitted) +
                         " attachment(s) are marked as omitted in the chat (the export was made without media); each "
                         "is shown as an attachment that is not available.");
    if (ambiguous >= 1)
        notes_.push_back(count(ambiguous) +
                         " attachment(s) name a file that exists more than once in the .zip under different folders; "
                         "none of them was used, so each is shown as missing.");
    if (caseOnly >= 1)
        notes_.push_back(count(caseOnly) +
                         " attachment(s) were matched to a file whose name differs from the chat only in upper and "
                         "lower case.");
    // Integer division in whole MB: a limit of 104857600 shows "100", and one below 1048576 shows
    // "0".
    if (tooLarge >= 1)
        notes_.push_back(count(tooLarge) + " attachment(s) are larger than " +
                         std::to_string(settings_.maxAttachmentSize / 1048576) +
                         " MB and were not embedded; each is shown as missing in this document. The original file is "
                         "still in the .zip you exported from WhatsApp.");
    // Whole GB by integer division: a limit of 2147483648 shows "2".
    if (overTotal >= 1)
        notes_.push_back("The attachments in this export add up to more than " +
                         std::to_string(settings_.maxAttachmentTotal / 1073741824) + " GB. " + count(overTotal) +
                         " later attachment(s) were not extracted and are shown as missing.");

    // The one conversation.
    conversation_.id = "wa-export:" + entryID_;
    conversation_.title = preview.title;
    for (const auto& name : parsed_.participants)
        conversation_.participants.push_back(Participant{std::string(name), std::nullopt, isOwner(name)});
    // Only the parsed participants count, so a chat with exactly two senders is never a group.
    conversation_.isGroup = conversation_.participants.size() > 2;
    conversation_.messageCount = static_cast<long long>(messages_.size());
    // First and last dates come from the first and last items, events included; with no items both
    // stay unset.
    if (!parsed_.items.empty()) {
        conversation_.firstDate = parsed_.items.front().date;
        conversation_.lastDate = parsed_.items.back().date;
    }
    conversation_.source = SourceKind::whatsAppExport;
}

// Removes the working directory and every extracted or retired file inside it.
WhatsAppExportSource::~WhatsAppExportSource() { close(); }

// ---- sizes and names -------------------------------------------------------

std::optional<std::int64_t> WhatsAppExportSource::attachmentSize(const std::string& name,
                                                                 const WhatsAppExportFile::Provider& provider) {
    // A .zip answers with the entry's recorded size, clamped; folder and chosen files answer with
    // lstat, so a link gives no size.
    switch (provider.kind) {
    case WhatsAppExportFile::Provider::Case::zip: {
        if (!provider.archive) return std::nullopt;
        const auto* entry = provider.archive->entry(name);
        if (!entry) return std::nullopt;
        return static_cast<std::int64_t>(std::min(entry->size, int64Max));
    }
    // name is the stored name from the index, taken relative to the folder.
    case WhatsAppExportFile::Provider::Case::folder: return regularFileSize(provider.folder / name);
    case WhatsAppExportFile::Provider::Case::files: {
        auto found = provider.files.find(name);
        if (found == provider.files.end()) return std::nullopt;
        return regularFileSize(found->second);
    }
    case WhatsAppExportFile::Provider::Case::none: return std::nullopt;
    }
    return std::nullopt;
}

// Trace: "../a:b.jpg" maps to ".._a_b.jpg", then its leading dots are dropped to give "_a_b.jpg".
std::string WhatsAppExportSource::extractionName(std::string_view name) {
    // Map each scalar; separators and control characters become "_".
    std::string mapped;
    mapped.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        // Clamped so a sequence cut off at the end cannot read past the name; only single bytes
        // are tested, and longer sequences are copied unchanged.
        const std::size_t length = std::min(sequenceLength(lead), name.size() - i);
        if (length == 1 && (lead == '/' || lead == ':' || lead == '\\' || lead < 0x20 || lead == 0x7F))
            mapped.push_back('_');
        else
            mapped.append(name.substr(i, length));
        i += length;
    }
    // Leading dots are dropped, then at most 100 scalars and 200 bytes are
    // kept, cut on a scalar boundary (100 four-byte scalars would pass the
    // longest name a file system takes).
    std::size_t start = 0;
    while (start < mapped.size() && mapped[start] == '.') ++start;
    std::string out;
    std::size_t scalars = 0;
    // Both limits stop before a scalar that would cross them: 60 four-byte scalars (240 bytes)
    // stop after 50, at exactly 200 bytes.
    for (std::size_t i = start; i < mapped.size() && scalars < 100;) {
        const std::size_t length = std::min(sequenceLength(static_cast<unsigned char>(mapped[i])), mapped.size() - i);
        if (out.size() + length > 200) break;
        out.append(mapped, i, length);
        i += length;
        ++scalars;
    }
    // A name that is empty or all dots, such as "...", becomes "file".
    return out.empty() ? std::string("file") : out;
}

// ---- the attachment service ------------------------------------------------

void WhatsAppExportSource::purgeRetired() {
    // Callers hold lock_; retired files at least retiredGracePeriod old are deleted, and the rest
    // keep their order.
    const double now = settings_.now();
    std::vector<Retired> kept;
    for (auto& record : retired_) {
        if (now - record.at >= settings_.retiredGracePeriod) {
            removeQuietly(record.url);
            retiredBytes_ -= record.size;
        } else {
            kept.push_back(std::move(record));
        }
    }
    retired_ = std::move(kept);
}

// Called under lock_. A record whose file is no longer a regular file gives none but stays until
// fileURL replaces it.
std::optional<fs::path> WhatsAppExportSource::cachedFile(const std::string& storedPath) const {
    auto found = extracted_.find(storedPath);
    if (found != extracted_.end() && SafeFile::isRegularFile(found->second.url)) return found->second.url;
    return std::nullopt;
}

// The cache is checked under the lock, the provider lookup runs without it, and extraction retakes
// it; folder and chosen files are served in place, never copied.
std::optional<fs::path> WhatsAppExportSource::fileURL(const Attachment& attachment) {
    if (!attachment.storedPath) return std::nullopt;
    const std::string& storedPath = *attachment.storedPath;
    {
        std::lock_guard guard(lock_);
        if (closed_) return std::nullopt;
        purgeRetired();
        if (auto cached = cachedFile(storedPath)) return cached;
    }
    switch (provider_.kind) {
    case WhatsAppExportFile::Provider::Case::files: {
        auto found = provider_.files.find(storedPath);
        // A chosen file is served only when SafeFile::isRegularFile accepts it, and a folder path
        // only when the same check, given the folder, does.
        if (found == provider_.files.end() || !SafeFile::isRegularFile(found->second)) return std::nullopt;
        return found->second;
    }
    case WhatsAppExportFile::Provider::Case::folder: {
        const fs::path path = provider_.folder / storedPath;
        if (!SafeFile::isRegularFile(path, provider_.folder)) return std::nullopt;
        return path;
    }
    case WhatsAppExportFile::Provider::Case::none: return std::nullopt;
    case WhatsAppExportFile::Provider::Case::zip: break;
    }
    if (!provider_.archive) return std::nullopt;
    const auto* entry = provider_.archive->entry(storedPath);
    if (!entry) return std::nullopt;

    // The lock is held through extraction, so extractions run one at a time and other calls wait
    // for them.
    std::lock_guard guard(lock_);
    if (closed_) return std::nullopt;
    // Another thread may have extracted it while the lock was released.
    if (auto cached = cachedFile(storedPath)) return cached;
    // A cached file that vanished no longer takes room: its record goes
    // before the budget is applied, and this extraction replaces it.
    if (auto old = extracted_.find(storedPath); old != extracted_.end()) {
        extractedBytes_ -= old->second.size;
        std::erase(extractedOrder_, storedPath);
        extracted_.erase(old);
    }
    // Made on the first extraction and kept until close.
    if (!tempDirectory_) tempDirectory_ = TemporaryStorage::makeWorkingDirectory(tempPrefix);

    // The budget counts the entry's recorded size, clamped, not the bytes written.
    const std::uint64_t size = std::min(entry->size, int64Max);
    const double now = settings_.now();
    // Oldest extractions go first until the new size fits, with the test written as a subtraction
    // so it cannot overflow: with a limit of 100, 80 used and a new 30, 20 < 30 evicts. An entry
    // larger than the whole limit is still extracted once the cache is empty.
    while (!extractedOrder_.empty() &&
           (extractedBytes_ > settings_.maxExtractedBytes || settings_.maxExtractedBytes - extractedBytes_ < size)) {
        const std::string oldest = extractedOrder_.front();
        extractedOrder_.erase(extractedOrder_.begin());
        auto found = extracted_.find(oldest);
        // An order entry with no record is simply dropped.
        if (found == extracted_.end()) continue;
        extractedBytes_ -= found->second.size;
        retiredBytes_ += found->second.size;
        // Evicted files are retired rather than deleted, so a path returned earlier stays on disk
        // until its grace period passes or retired bytes exceed their limit.
        retired_.push_back({std::move(found->second.url), now, found->second.size});
        extracted_.erase(found);
    }
    // Over the retired limit, the oldest retired files are deleted at once, whatever their age.
    while (retiredBytes_ > settings_.maxRetiredBytes && !retired_.empty()) {
        retiredBytes_ -= retired_.front().size;
        removeQuietly(retired_.front().url);
        retired_.erase(retired_.begin());
    }
    purgeRetired();

    // The serial keeps each destination unique, even for equal last components or a second
    // extraction of a vanished file: "12-photo.jpg".
    ++serial_;
    const fs::path destination =
        *tempDirectory_ / (std::to_string(serial_) + "-" + extractionName(lastComponent(entry->name)));
    const Settings& settings = settings_;
    // The extraction is capped at maxAttachmentSize and stops on the cancel check. If it throws,
    // nothing is recorded, though serial_ has already advanced.
    provider_.archive->extract(*entry, destination, settings_.maxAttachmentSize,
                               [&settings] { return settings.cancelled(); });

    // Recorded only after a successful extraction, newest last in the eviction order.
    extracted_[storedPath] = Extracted{destination, size};
    extractedOrder_.push_back(storedPath);
    extractedBytes_ += size;
    return destination;
}

// .zip entries are extracted straight to the destination, outside the cache and its budgets; other
// providers copy the served path in copyChunkSize chunks. Returns false when there is nothing to
// copy, and lets errors of extraction or copying through.
bool WhatsAppExportSource::copyAttachment(const Attachment& attachment, const fs::path& destination) {
    if (!attachment.storedPath) return false;
    if (provider_.kind == WhatsAppExportFile::Provider::Case::zip) {
        if (!provider_.archive) return false;
        const auto* entry = provider_.archive->entry(*attachment.storedPath);
        if (!entry) return false;
        const Settings& settings = settings_;
        provider_.archive->extract(*entry, destination, settings_.maxAttachmentSize,
                                   [&settings] { return settings.cancelled(); });
        return true;
    }
    auto source = fileURL(attachment);
    if (!source) return false;
    SafeFile::copy(*source, destination, copyChunkSize);
    return true;
}

// The directory is taken under the lock and removed outside it; retired records stay, but their
// files lie in that directory. A second call finds no directory, and after close fileURL returns
// nothing.
void WhatsAppExportSource::close() {
    std::optional<fs::path> folder;
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        folder = std::exchange(tempDirectory_, std::nullopt);
        extracted_.clear();
        extractedOrder_.clear();
        extractedBytes_ = 0;
    }
    if (folder) {
        std::error_code ignored;
        fs::remove_all(*folder, ignored);
    }
}

// Without a signature nothing is checked. A file gone since import gives an absent signature,
// which never equals a present one, so it throws.
void WhatsAppExportSource::checkUnchanged() const {
    if (!signature_) return;
    if (WhatsAppFileSignature::of(chatFileURL_) != signature_) throw WhatsAppImportError::fileChanged();
}

// True before any extraction; afterwards the directory itself must still be a directory, since
// lstat makes a link in its place fail.
bool WhatsAppExportSource::isUsable() const {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    if (!tempDirectory_) return true;
    struct stat st {};
    return ::lstat(tempDirectory_->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A snapshot copied under the lock, so its fields agree with one another.
WhatsAppExportSource::ServiceState WhatsAppExportSource::serviceState() const {
    std::lock_guard guard(lock_);
    return {tempDirectory_, extractedOrder_, extractedBytes_, retired_.size(), retiredBytes_, serial_, closed_};
}

}  // namespace courtleaf
