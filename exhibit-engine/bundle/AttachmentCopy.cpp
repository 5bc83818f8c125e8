/*
 * Copies the attachments of the selected messages into the bundle's attachments folder, hashing
 * each with SHA-256 while it is written. copyAttachments walks the messages in order and, for each
 * attachment, picks a display name and finds the source file (through materialize when given, else
 * the local URL). It then builds a dated file name, makes it unique with uniqueName, and passes
 * source and destination to copyAndHash. copyAndHash opens the source through openRegularSource,
 * reads it with readChunk and writes it with writeAll. The `used` and `next` maps live for one
 * export, so names stay unique across the whole folder.
 */
#include "exhibit-engine/bundle/AttachmentCopy.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "exhibit-engine/bundle/ExportError.h"
#include "exhibit-engine/bundle/ExportNames.h"
#include "exhibit-engine/bundle/ExportRedaction.h"
#include "exhibit-engine/bundle/ExportScrubber.h"
#include "exhibit-engine/model/RedactionMatcher.h"
#include "platform/TextUnicode.h"
#include "exhibit-engine/sqlite/SafeFile.h"
#include "platform/Text.h"

namespace fs = std::filesystem;
namespace tu = platform::text;

namespace courtleaf::BundleExporter {

namespace {

// One buffer of this size is reused for every chunk; with chunksBetweenChecks at 64, cancellation
// is checked after each 64 MiB copied.
constexpr std::size_t chunkSize = 1048576;
constexpr std::size_t chunksBetweenChecks = 64;

// Paths are raw bytes; repairUTF8 makes them valid UTF-8 for the messages of the errors thrown
// here.
std::string pathText(const fs::path& p) { return platform::text::repairUTF8(p.native()); }

// Owns one file descriptor and closes it when it leaves scope, so every early return or exception
// in copyAndHash releases both files.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now; the result of close().
    int close() {
        const int fd = fd_;
        // Cleared before closing so the destructor never closes the same number a second time,
        // even when this close fails.
        fd_ = -1;
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int fd_;
};

// A regular file opened for reading without following a link and without
// blocking on a FIFO swapped in after the status was read.
int openRegularSource(const fs::path& source) {
    const int base = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(source.c_str(), base | O_NOATIME);
    // The kernel refuses O_NOATIME with EPERM when the caller does not own the file; the open is
    // then retried without it rather than given up.
    if (fd < 0 && errno == EPERM) fd = ::open(source.c_str(), base);
    if (fd < 0) return -1;
    struct stat st {};
    // The status comes from the open descriptor, so it describes the file that will actually be
    // read, whatever the path names afterwards.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    // Non-blocking mode is only needed for the open; it is cleared so the reads in readChunk wait
    // for data as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Up to `size` bytes, fewer only at the end of the file.
std::size_t readChunk(int fd, std::uint8_t* into, std::size_t size) {
    std::size_t got = 0;
    // Short reads are looped over, so a result below `size` means end of file; copyAndHash relies
    // on this to stop without another read. EINTR is retried, any other error throws.
    while (got < size) {
        const ssize_t n = ::read(fd, into + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw SafeFileError::readFailed(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void writeAll(int fd, const std::uint8_t* bytes, std::size_t size, const std::string& name) {
    // write() may accept fewer bytes than asked; the pointer and count advance until everything is
    // written, and EINTR is retried.
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw SafeFileError::writeFailed(name, errno);
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Frees the digest context on every path out of copyAndHash; a null ctx from a failed allocation
// is checked by the caller.
struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// Keeps what follows the last slash after trailing slashes are dropped: "a/b/" gives "b",
// "photo.jpg" stays as it is, and a lone "/" is returned unchanged.
std::string lastPathComponent(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    const auto slash = name.rfind('/');
    return std::string(slash == std::string_view::npos || name.size() == 1 ? name : name.substr(slash + 1));
}

}  // namespace

std::string uniqueName(const std::string& name, std::set<std::string>& used, std::map<std::string, int>& next) {
    // A dot at the start or at the end is not taken as an extension: ".profile" and "notes." get
    // their suffix after the whole name.
    const auto dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot != 0 && dot + 1 < name.size();
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot + 1) : std::string();
    const std::string key = tu::lowercased(name);
    // The counter starts at 2, or where the last search for this name stopped, so suffixes already
    // tried are skipped. Example: with "photo.jpg" used, "Photo.JPG" becomes "Photo (2).JPG" and
    // next stores 3; a later "photo.jpg" tests itself, then goes straight to "photo (3).jpg".
    int k = 2;
    if (const auto found = next.find(key); found != next.end()) k = found->second;
    std::string candidate = name;
    while (used.count(tu::lowercased(candidate)) != 0) {
        candidate = stem + " (" + std::to_string(k) + ")" + (hasExtension ? "." + extension : std::string());
        ++k;
    }
    // The counter is stored only when a suffix was tried. The chosen name goes into `used` in
    // lower case, so later names are compared without regard to case.
    if (k > 2) next[key] = k;
    used.insert(tu::lowercased(candidate));
    return candidate;
}

// On success the byte count is what was actually read, which copyAttachments puts in place of the
// catalogued size.
std::optional<CopiedFile> copyAndHash(const fs::path& source, const fs::path& destination, const BundleRequest& request) {
    Descriptor in(openRegularSource(source));
    if (in.get() < 0) return std::nullopt;
    const std::string destinationText = pathText(destination);
    Descriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // A destination that cannot be created throws instead of returning none; none is kept for a
    // source that cannot be used.
    if (out.get() < 0) throw ExportError::fileNotWritten(destinationText);

    DigestContext digest;
    if (digest.ctx == nullptr || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1)
        throw ExportError::fileNotWritten(destinationText);
    std::vector<std::uint8_t> chunk(chunkSize);
    std::int64_t total = 0;
    // Counting from 1 puts the checks after the 64th, 128th and later chunks. A chunk shorter than
    // the buffer marks the end of the file, so the loop stops without one more read; an empty
    // source gives 0 bytes and the digest of nothing.
    for (std::size_t chunks = 1;; ++chunks) {
        const std::size_t got = readChunk(in.get(), chunk.data(), chunk.size());
        if (got == 0) break;
        EVP_DigestUpdate(digest.ctx, chunk.data(), got);
        writeAll(out.get(), chunk.data(), got, destinationText);
        total += static_cast<std::int64_t>(got);
        if (chunks % chunksBetweenChecks == 0) request.checkCancellation();
        if (got < chunk.size()) break;
    }
    // A copy whose close fails may not hold the bytes the checksum names.
    if (out.close() != 0) throw ExportError::fileNotWritten(destinationText);
    // 32 bytes is the SHA-256 length; sha256Hex turns them into the text kept in the record and
    // later in the checksum list.
    std::array<std::uint8_t, 32> bytes{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.ctx, bytes.data(), &length);
    return CopiedFile{sha256Hex(bytes), total};
}

std::vector<ExportedAttachment> copyAttachments(const BundleRequest& request, const fs::path& folder) {
    const auto& messages = request.selection.messages;
    // Redactions are resolved per message. A redaction that hides attachments puts the message's
    // id in `hidden`, and that message's attachments get no record at all.
    const auto resolved = ExportRedaction::resolve(ExportRedaction::byMessage(request.redactions), messages);
    std::set<std::string> hidden;
    for (const auto& [id, redaction] : resolved)
        if (redaction.redactAttachments) hidden.insert(id);
    const auto displayNames = AttachmentNaming::displayNames(messages, resolved, request.info.terms);
    const auto formatter = dateFormatter("yyyy-MM-dd HHmmss", request.options.timeZone);
    const fs::path attachmentsFolder = folder / std::string(attachmentsFolderName);
    // The room for the name part depends on the bundle folder's name length in UTF-16 units after
    // NFC: a folder name of 40 units gives 156 - 77 = 79, and any result is held between 24 and
    // 102.
    const long long folderUnits = tu::utf16Length(platform::text::nfc(folder.filename().native()));
    const auto nameRoom = static_cast<std::size_t>(std::clamp<long long>(156 - (folderUnits + 1 + 11 + 1 + 18 + 6), 24, 102));

    std::size_t total = 0;
    for (const auto& message : messages) total += message.attachments.size();
    // At least 1 so the progress fraction never divides by zero; n also counts hidden attachments,
    // so progress keeps moving past them.
    total = std::max<std::size_t>(total, 1);
    std::size_t n = 0;
    std::set<std::string> used;
    std::map<std::string, int> next;
    std::vector<ExportedAttachment> records;

    for (const auto& message : messages) {
        for (const auto& attachment : message.attachments) {
            ++n;
            if (hidden.count(message.id) != 0) continue;
            request.checkCancellation();
            // Progress here spans 0.02 to 0.15, the gap between the two reports exportBundle makes
            // around this call.
            if (n % 10 == 0) request.report(0.02 + 0.13 * static_cast<double>(n) / static_cast<double>(total), "Copying attachments");

            std::string displayName;
            // A prepared display name wins; otherwise the stored file name is used, redacted by
            // the terms when there are any.
            if (const auto found = displayNames.find(attachment.id); found != displayNames.end()) {
                displayName = found->second;
            } else {
                displayName = attachment.filename;
                if (!request.info.terms.isEmpty() && !displayName.empty()) displayName = request.info.terms.redact(displayName);
            }
            ExportedAttachment record{message.id,  attachment.id,       message.date,        message.sender,
                                      attachment.filename, displayName, attachment.mimeType, attachment.byteCount,
                                      std::nullopt, std::nullopt};

            std::optional<fs::path> source;
            // A materialize failure is treated like a missing file: the attachment still gets a
            // record, only without a copy.
            if (request.materialize) {
                try {
                    source = request.materialize(attachment);
                } catch (...) {
                    source.reset();  // no file
                }
            } else {
                source = attachment.localURL;
            }
            struct stat st {};
            // lstat does not follow links, so a link, a folder or a missing source gives a record
            // with no relativePath or sha256 that keeps the catalogued size.
            if (!source || ::lstat(source->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                records.push_back(std::move(record));
                continue;
            }
            // The folder is made only when a file is about to be copied, so an export in which no
            // attachment gets this far has no attachments folder.
            if (used.empty()) fs::create_directories(attachmentsFolder);
            // The message date leads the name, so names sort by time. Only what follows the last
            // slash of the display name is kept.
            const std::string name = formatter.format(message.date) + " " +
                                     safeFileName(lastPathComponent(displayName), "attachment", 132, nameRoom);
            const std::string unique = uniqueName(name, used, next);
            // The file is created under the NFC form of the unique name, and the same form is
            // written to relativePath.
            const auto copied = copyAndHash(*source, attachmentsFolder.native() + "/" + platform::text::nfc(unique), request);
            if (!copied) {
                // A source that could not be opened frees its name again, so a later attachment
                // may take it; `next` keeps its advanced counter.
                used.erase(tu::lowercased(unique));
            } else {
                record.relativePath = std::string(attachmentsFolderName) + "/" + platform::text::nfc(unique);
                record.sha256 = copied->sha256;
                record.byteCount = copied->byteCount;
            }
            records.push_back(std::move(record));
        }
    }
    return records;
}

}  // namespace courtleaf::BundleExporter
