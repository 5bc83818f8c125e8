#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Reads the .zip archive of a WhatsApp chat export without trusting it. The
// central directory is read once, under fixed limits, into usable entries and
// refused ones (each with its reason). Entries are streamed, stored or raw
// deflate, and checked against their declared size and CRC-32 on the way; no
// read ever delivers more than the declared size.
//
// Every failure is a WhatsAppImportError (zipProblem with a short reason, or
// tooLarge); a stop check that answers true throws courtleaf::Cancelled.
//
// Thread safety: the fields never change after the opening and every read is
// a positioned read on the archive's own descriptor, so reads and extractions
// of one archive may run on several threads at once.
namespace courtleaf {

class WhatsAppZipArchive {
public:
    struct Entry {
        std::string name;  // relative path with "/" separators, at most 1,024 bytes
        std::uint64_t size = 0;
        std::uint64_t compressedSize = 0;
        std::uint16_t method = 0;  // 0 stored, 8 deflate
        std::uint32_t crc = 0;
        std::uint64_t headerOffset = 0;
        std::int64_t nameLength = 0;  // bytes of the name as stored in the directory

        // The part of the name after its last "/".
        std::string fileName() const;

        // Names compare under canonical equivalence (NFC), without case folding.
        friend bool operator==(const Entry& a, const Entry& b);
    };

    struct Skipped {
        std::string name;
        std::string reason;
        friend bool operator==(const Skipped&, const Skipped&) = default;
    };

    static constexpr std::uint64_t maxEntries = 100000;
    static constexpr std::uint64_t maxDirectorySize = 67108864;
    static constexpr std::uint64_t maxEntrySize = 8589934592ULL;
    static constexpr std::uint64_t maxCompressionRatio = 250;
    static constexpr std::uint64_t ratioCheckedAbove = 1048576;
    static constexpr std::size_t maxNameBytes = 1024;
    // The two limits the export source applies when it extracts attachments
    // (the archive itself never consults them; callers may pass smaller ones).
    static constexpr std::uint64_t maxAttachmentSize = 536870912;    // one attachment
    static constexpr std::uint64_t maxAttachmentTotal = 4294967296;  // all of one export

    using StopCheck = std::function<bool()>;
    using Body = std::function<void(std::span<const std::uint8_t>)>;

    // Opens the file and reads its directory. Throws WhatsAppImportError.
    explicit WhatsAppZipArchive(std::filesystem::path url);
    ~WhatsAppZipArchive();
    WhatsAppZipArchive(const WhatsAppZipArchive&) = delete;
    WhatsAppZipArchive& operator=(const WhatsAppZipArchive&) = delete;

    const std::filesystem::path& url() const { return url_; }
    const std::vector<Entry>& entries() const { return entries_; }
    const std::vector<Skipped>& skipped() const { return skipped_; }
    std::uint64_t fileSize() const { return fileSize_; }

    // The usable entry of that name (canonically equivalent names match).
    const Entry* entry(const std::string& name) const;

    // Hands the entry's bytes to body in order (at most 65,536 bytes a chunk
    // stored, 262,144 deflated) and verifies size and CRC-32 at the end.
    void read(const Entry& entry, std::uint64_t limit, const StopCheck& isCancelled, const Body& body) const;

    std::vector<std::uint8_t> data(const Entry& entry, std::uint64_t limit,
                                   const StopCheck& isCancelled = {}) const;

    // Writes the entry into a new private file (0600) at destination, which
    // replaces a regular file there but never follows a link. A failed
    // extraction leaves no file behind.
    void extract(const Entry& entry, const std::filesystem::path& destination, std::uint64_t limit,
                 const StopCheck& isCancelled = {}) const;

private:
    std::vector<std::uint8_t> readBytes(std::uint64_t offset, std::uint64_t count) const;
    void readInto(std::uint64_t offset, std::uint8_t* buffer, std::size_t count) const;
    void readDirectory();

    std::filesystem::path url_;
    int fd_ = -1;
    std::uint64_t fileSize_ = 0;
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> byName_;  // NFC name -> index into entries_
    std::vector<Skipped> skipped_;
};

}  // namespace courtleaf
