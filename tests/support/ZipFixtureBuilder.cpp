/*
 * Builds ZIP archives byte by byte for tests, using zlib for raw deflate and CRC-32. buildZip
 * writes each entry's local header and data and records its offset. It then writes the central
 * directory, an optional Zip64 end record and locator, and the end record. Sizes, counts, offsets
 * and CRCs can be overridden, so malformed archives can be made. All numbers are written
 * little-endian.
 */
#include "support/ZipFixtureBuilder.h"

#include <zlib.h>

#include <stdexcept>

namespace testsupport {

namespace {

// Little-endian: 0x1234 becomes 34 12. put32 and put64 stack these halves with the low half first.
void put16(std::string& out, std::uint64_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint64_t v) {
    put16(out, v & 0xFFFF);
    put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, v & 0xFFFFFFFFu);
    put32(out, v >> 32);
}

}  // namespace

std::string rawDeflate(std::string_view data, int level) {
    z_stream stream{};
    // Negative window bits give raw deflate with no zlib header or trailer, which is the form ZIP
    // method 8 stores.
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // The bound plus slack lets one Z_FINISH call finish, so no output loop is needed. Any other
    // outcome throws.
    std::string out(deflateBound(&stream, data.size()) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

std::uint32_t crc32Of(std::string_view data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

ZipFixtureEntry ZipFixtureEntry::stored(std::string name, std::string content) {
    ZipFixtureEntry e;
    e.name = std::move(name);
    // The CRC and size describe the content, and the data is the content itself.
    e.crc = crc32Of(content);
    e.size = content.size();
    e.data = std::move(content);
    return e;
}

ZipFixtureEntry ZipFixtureEntry::deflated(std::string name, std::string_view content) {
    ZipFixtureEntry e;
    e.name = std::move(name);
    // Method 8 is deflate. The CRC and size are of the uncompressed content while data holds the
    // compressed bytes, so buildZip takes the compressed size from data.
    e.method = 8;
    e.crc = crc32Of(content);
    e.size = content.size();
    e.data = rawDeflate(content);
    return e;
}

std::string buildZip(const std::vector<ZipFixtureEntry>& entries, const ZipFixtureOptions& options) {
    std::string out;
    std::vector<std::uint64_t> offsets;
    for (const auto& e : entries) {
        // An entry sharing an earlier entry's header writes nothing and reuses that offset.
        // offsets.at throws if the index names this entry or a later one.
        if (e.sharesHeaderOf) {
            offsets.push_back(offsets.at(*e.sharesHeaderOf));
            continue;
        }
        offsets.push_back(out.size());
        // Unset sizes fall back to the data's size.
        const std::uint64_t size = e.size.value_or(e.data.size());
        const std::uint64_t csize = e.compressedSize.value_or(e.data.size());
        out += "PK\x03\x04";
        put16(out, 20);
        put16(out, e.flags);
        put16(out, e.method);
        put16(out, 0);
        put16(out, 0x21);
        // An explicit CRC is written as given, even when it does not match the data.
        put32(out, e.crc.value_or(crc32Of(e.data)));
        // With zip64 these fields hold 0xFFFFFFFF, and the real values go only into the central
        // directory's extra field; the local header gets nothing beyond localExtra.
        put32(out, e.zip64 ? 0xFFFFFFFFu : csize);
        put32(out, e.zip64 ? 0xFFFFFFFFu : size);
        put16(out, e.name.size());
        put16(out, e.localExtra.size());
        out += e.name;
        out += e.localExtra;
        out += e.data;
    }
    const std::uint64_t directoryOffset = out.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const std::uint64_t size = e.size.value_or(e.data.size());
        const std::uint64_t csize = e.compressedSize.value_or(e.data.size());
        std::string extra;
        // Zip64 extra field: tag 1, length 24, then size, compressed size and offset, in that
        // order.
        if (e.zip64) {
            put16(extra, 1);
            put16(extra, 24);
            put64(extra, size);
            put64(extra, csize);
            put64(extra, offsets[i]);
        }
        out += "PK\x01\x02";
        // Version made by, then the host byte.
        out.push_back(20);
        out.push_back(static_cast<char>(e.host));
        put16(out, 20);
        put16(out, e.flags);
        put16(out, e.method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, e.crc.value_or(crc32Of(e.data)));
        put32(out, e.zip64 ? 0xFFFFFFFFu : csize);
        put32(out, e.zip64 ? 0xFFFFFFFFu : size);
        put16(out, e.name.size());
        put16(out, extra.size());
        put16(out, 0);
        put16(out, 0);
        put16(out, 0);
        put32(out, e.externalAttributes);
        put32(out, e.zip64 ? 0xFFFFFFFFu : offsets[i]);
        out += e.name;
        out += extra;
    }
    // Padding is added before the size is taken, so it counts as part of the directory unless the
    // size is overridden.
    out.append(options.directoryPadding, '\0');
    const std::uint64_t directorySize = options.directorySizeOverride.value_or(out.size() - directoryOffset);
    if (options.zip64End) {
        // The locator written below points back at this offset.
        const std::uint64_t recordOffset = out.size();
        out += "PK\x06\x06";
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, options.zip64Count.value_or(entries.size()));
        put64(out, options.zip64Count.value_or(entries.size()));
        put64(out, directorySize);
        put64(out, directoryOffset);
        out += "PK\x06\x07";
        put32(out, 0);
        put64(out, recordOffset);
        put32(out, 1);
    }
    out += "PK\x05\x06";
    put16(out, 0);
    put16(out, 0);
    // With a Zip64 end record the classic record holds 0xFFFF counts and 0xFFFFFFFF for size and
    // offset. endCount replaces the count in both cases.
    const std::uint16_t count = options.endCount.value_or(options.zip64End ? 0xFFFF : entries.size());
    put16(out, count);
    put16(out, count);
    put32(out, options.zip64End ? 0xFFFFFFFFu : directorySize);
    put32(out, options.zip64End ? 0xFFFFFFFFu : directoryOffset);
    // A length override can disagree with the comment actually written.
    put16(out, options.commentLengthOverride.value_or(options.comment.size()));
    out += options.comment;
    // Trailing bytes follow the comment, after the end record.
    out += options.trailing;
    return out;
}

}  // namespace testsupport
