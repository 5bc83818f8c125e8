/*
 * Builds a whole ZIP archive in one string. add checks the name and size, deflates the data in a
 * single call when asked, and keeps the deflated bytes only if they are smaller. It then appends a
 * local header and the payload and records the entry. finish appends the central directory built
 * from those records, followed by the end record, and moves the string out. Each accepted name's
 * normalized key goes into names, so a later duplicate spelling is refused.
 */
#include "exhibit-engine/bundle/ZipWriter.h"

#include <zlib.h>

#include <memory>

#include "exhibit-engine/bundle/ExportCRC32.h"
#include "exhibit-engine/bundle/ExportError.h"
#include "exhibit-engine/bundle/ZipFileWriter.h"

namespace courtleaf {

// Only the two methods the writers produce have a value. Any other number, such as 12, gives none.
std::optional<ZipWriter::Method> ZipWriter::methodFromRaw(std::uint16_t raw) {
    if (raw == 0) return Method::stored;
    if (raw == 8) return Method::deflate;
    return std::nullopt;
}

ZipWriter::ZipWriter(std::string timeZone_, ZipLimits limits_) : timeZone(std::move(timeZone_)), limits(limits_) {}

namespace {

// One-call raw DEFLATE into a buffer of the given room; none when the data
// does not fit or the encoder fails.
std::optional<std::string> deflateWhole(std::span<const std::uint8_t> data, std::size_t room) {
    // A negative window (-15) selects raw DEFLATE with no zlib header or checksum, which is what
    // ZIP method 8 stores.
    z_stream s{};
    if (deflateInit2(&s, ZipFileWriter::deflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw ExportError::fileNotWritten("deflate");
    // The output buffer is sized once to room and never grows. A stream that does not fit ends as
    // none.
    std::string out(room, '\0');
    s.next_in = const_cast<Bytef*>(data.data());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    std::size_t inLeft = data.size(), outLeft = room;
    int rc = Z_OK;
    // zlib counts in 32-bit units: feed both sides in pieces.
    while (rc == Z_OK) {
        // avail_in and avail_out are 32-bit uInt, so each round offers at most 2^30 bytes per
        // side. Z_FINISH is requested only once the remaining input fits in one piece.
        auto inPiece = static_cast<uInt>(std::min<std::size_t>(inLeft, 1u << 30));
        auto outPiece = static_cast<uInt>(std::min<std::size_t>(outLeft, 1u << 30));
        if (outPiece == 0) break;
        s.avail_in = inPiece;
        s.avail_out = outPiece;
        rc = deflate(&s, inPiece == inLeft ? Z_FINISH : Z_NO_FLUSH);
        // Only the bytes zlib consumed or produced are subtracted, and next_in and next_out have
        // already advanced past them.
        inLeft -= inPiece - s.avail_in;
        outLeft -= outPiece - s.avail_out;
        // If the output is full and zlib cannot progress, the loop stops. rc is not Z_STREAM_END,
        // so the result is none.
        if (rc == Z_BUF_ERROR && s.avail_out == 0) break;
    }
    deflateEnd(&s);
    if (rc != Z_STREAM_END) return std::nullopt;
    // Trims the buffer to the bytes actually produced.
    out.resize(room - outLeft);
    return out;
}

}  // namespace

void ZipWriter::add(const std::string& name, std::span<const std::uint8_t> data, Method method, platform::Date date) {
    std::string key;
    zip_detail::checkEntryName(name, names, entries.size(), limits, key);
    // Rejects data whose size does not fit the 32-bit size field.
    if (data.size() > limits.maxSize) throw ExportError::archiveTooLarge();
    names.insert(std::move(key));

    zip_detail::EntryRecord entry;
    entry.name = name;
    entry.method = 0;
    std::string packed;
    bool usePacked = false;
    if (method == Method::deflate && !data.empty()) {
        // The room covers deflate's growth on incompressible input. For 16000 bytes it is 16000 +
        // 1000 + 1024 = 18024.
        std::optional<std::string> out = deflateWhole(data, data.size() + data.size() / 16 + 1024);
        // The deflated bytes are kept only when strictly smaller. Otherwise the entry stays stored
        // (method 0), as with already-compressed data.
        if (out && !out->empty() && out->size() < data.size()) {
            packed = std::move(*out);
            usePacked = true;
            entry.method = 8;
        }
    }
    std::size_t payload = usePacked ? packed.size() : data.size();
    // The archive's running length plus this payload plus 1024 bytes held back must stay within
    // maxSize.
    if (output.size() + payload + 1024 > limits.maxSize) throw ExportError::archiveTooLarge();

    // The packed DOS word carries the time in its low half and the date in its high half.
    std::uint32_t word = dosDateTime(date, timeZone);
    entry.dosTime = static_cast<std::uint16_t>(word & 0xFFFF);
    entry.dosDate = static_cast<std::uint16_t>(word >> 16);
    // The CRC is taken over the uncompressed bytes, starting from 0, whatever the method.
    entry.crc = ExportCRC32::update(data, 0);
    entry.size = static_cast<std::uint32_t>(data.size());
    entry.compressedSize = static_cast<std::uint32_t>(payload);
    // The offset of this local header, which the central header will point back to.
    entry.offset = static_cast<std::uint32_t>(output.size());
    zip_detail::appendLocalHeader(output, entry);
    if (usePacked)
        output += packed;
    else
        output.append(reinterpret_cast<const char*>(data.data()), data.size());
    entries.push_back(std::move(entry));
}

std::string ZipWriter::finish() {
    // The central directory begins where the last entry's data ends.
    std::size_t directoryOffset = output.size();
    for (const auto& e : entries) zip_detail::appendCentralHeader(output, e);
    // The directory is appended first, so this check covers the directory plus the 22-byte end
    // record.
    if (output.size() + zip_detail::endRecordSize > limits.maxSize) throw ExportError::archiveTooLarge();
    zip_detail::appendEndRecord(output, entries.size(), static_cast<std::uint32_t>(output.size() - directoryOffset),
                                static_cast<std::uint32_t>(directoryOffset));
    // Moves the archive out, leaving output moved-from; that is why finish is called only once.
    return std::move(output);
}

}  // namespace courtleaf
