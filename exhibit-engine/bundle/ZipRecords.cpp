/*
 * Writes the classic ZIP records as little-endian fields appended to a string, and applies the
 * entry-name rule before a writer accepts an entry. The in-memory writer calls these functions in
 * file order: it checks the name, appends a local header for each entry as the entry is added,
 * then appends one central header per recorded entry and finally the end record.
 */
#include "exhibit-engine/bundle/ZipRecords.h"

#include "exhibit-engine/bundle/ExportError.h"
#include "platform/Text.h"

namespace courtleaf::zip_detail {

// Low byte first, as every ZIP field is stored: 0x0800 becomes the bytes 0x00, 0x08.
void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

// Four bytes from least to most significant, so 0x12345678 is written as 78 56 34 12.
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The 30 fixed bytes (localHeaderSize) in header order, then the name. The extra-field length is
// 0, so an entry's data starts right after its name.
void appendLocalHeader(std::string& out, const EntryRecord& e) {
    put32(out, 0x04034B50u);
    put16(out, versionNeeded);
    put16(out, utf8Flag);
    put16(out, e.method);
    put16(out, e.dosTime);
    put16(out, e.dosDate);
    put32(out, e.crc);
    put32(out, e.compressedSize);
    put32(out, e.size);
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
}

// The local header's fields again, plus the attributes and the entry's offset, in 46 fixed bytes.
// The 16-bit name-length cast does not cut, because checkEntryName refuses names longer than
// 0xFFFF bytes.
void appendCentralHeader(std::string& out, const EntryRecord& e) {
    put32(out, 0x02014B50u);
    put16(out, versionMadeBy);
    put16(out, versionNeeded);
    put16(out, utf8Flag);
    put16(out, e.method);
    put16(out, e.dosTime);
    put16(out, e.dosDate);
    put32(out, e.crc);
    put32(out, e.compressedSize);
    put32(out, e.size);
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, 0);  // extra field
    put16(out, 0);  // comment
    put16(out, 0);  // disk number
    put16(out, 0);  // internal attributes
    put32(out, regularFileAttributes);
    put32(out, e.offset);
    out += e.name;
}

// Both disk numbers and the comment length are 0. The count appears twice, once for this disk and
// once in total, and is cut to 16 bits; the default maxEntries of 65535 keeps it in range.
void appendEndRecord(std::string& out, std::size_t count, std::uint32_t directorySize, std::uint32_t directoryOffset) {
    put32(out, 0x06054B50u);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(count));
    put16(out, static_cast<std::uint16_t>(count));
    put32(out, directorySize);
    put32(out, directoryOffset);
    put16(out, 0);
}

void checkEntryName(const std::string& name, const std::unordered_set<std::string>& used, std::size_t entryCount,
                    const ZipLimits& limits, std::string& usedKey) {
    auto refuse = [&] { throw ExportError::invalidEntryName(name); };
    // Refuses an empty name, an absolute path and any backslash, since a backslash can act as a
    // separator when the archive is unpacked.
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) refuse();
    // The header's name length is 16 bits wide.
    if (name.size() > 0xFFFF) refuse();
    // Checks each slash-separated component, and only a component that is exactly ".." is refused.
    // "a/../b" fails, while "a..b" and "..x" pass. A trailing slash leaves an empty last
    // component, which passes.
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        std::size_t end = slash == std::string::npos ? name.size() : slash;
        if (name.compare(start, end - start, "..") == 0) refuse();
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Precomposed and decomposed spellings of one name are the same name.
    usedKey = platform::text::nfc(name);
    // The duplicate test uses the normalized key. The caller must insert usedKey itself once the
    // name is accepted.
    if (used.count(usedKey)) refuse();
    // The count is tested last, so a bad name reports invalidEntryName even when the archive is
    // full.
    if (entryCount >= limits.maxEntries) throw ExportError::tooManyEntries();
}

}  // namespace courtleaf::zip_detail
