// The WhatsApp inputs against their baseline tools, in the same run:
// - a deflated entry (about 4:1, far below the 250:1 refusal) and a stored
//   entry of ZIP_BENCH_MB MiB each (default 1024) read to a sink, against
//   `unzip -p ... >/dev/null` (target: within 1.25x);
// - ExportHasher on the stored entry's bytes against `sha256sum` (target: not slower);
// - the contents of a chat of CHAT_BENCH_ROWS rows (default 200,000) against
//   the same SELECT in the sqlite3 shell to /dev/null (target: within 3x).
#include <zlib.h>

#include <cstdio>
#include <fstream>

#include "bench/BenchSupport.h"
#include "exhibit-engine/whatsapp/ExportHasher.h"
#include "exhibit-engine/whatsapp/WhatsAppChatStore.h"
#include "exhibit-engine/whatsapp/ZipArchive.h"
#include "support/ChatStorageBuilder.h"
#include "support/SQLiteFixture.h"

using namespace benchsupport;
using namespace courtleaf;
namespace fs = std::filesystem;

namespace {

// Writes the low 16 bits little-endian, as the ZIP format stores every integer field.
void put16(std::string& out, std::uint64_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Splits the value into its low and high 16 bits and writes them low first, giving 4 little-endian
// bytes.
void put32(std::string& out, std::uint64_t v) {
    put16(out, v & 0xFFFF);
    put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, v & 0xFFFFFFFFu);
    put32(out, v >> 32);
}

// One entry's record kept for the central directory: where its local header starts, its
// uncompressed and compressed sizes, its CRC and its method.
struct Written {
    std::string name;
    std::uint64_t offset, size, compressedSize;
    std::uint32_t crc;
    std::uint16_t method;
};

// Streams one entry of `size` bytes made by `fill` into the file, deflated
// (level 1) or stored, with ZIP64 sizes in the local and central records.
template <class Fill>
Written writeEntry(std::FILE* file, const std::string& name, std::uint64_t size, bool deflated, Fill&& fill) {
    // The offset is taken before the header is written, so it points at the local header's
    // signature; method 8 means deflate and 0 stored.
    Written w{name, static_cast<std::uint64_t>(std::ftell(file)), size, 0, 0, static_cast<std::uint16_t>(deflated ? 8 : 0)};
    std::string header = "PK\x03\x04";
    put16(header, 45);
    put16(header, 0);
    put16(header, w.method);
    put32(header, 0);
    put32(header, 0);  // CRC, patched
    // Both 32-bit sizes are 0xFFFFFFFF, which tells readers to take the real sizes from the ZIP64
    // extra field.
    put32(header, 0xFFFFFFFFu);
    put32(header, 0xFFFFFFFFu);
    put16(header, name.size());
    // The extra field length 20 is its 4-byte id and size header plus two 8-byte sizes.
    put16(header, 20);
    header += name;
    put16(header, 1);
    put16(header, 16);
    put64(header, 0);  // sizes, patched
    put64(header, 0);
    std::fwrite(header.data(), 1, header.size(), file);

    z_stream stream{};
    // Negative window bits make zlib emit raw deflate with no zlib header or trailer, which is
    // what a ZIP entry holds; the stream is set up even for stored entries but only used for
    // deflated ones.
    deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> chunk(1 << 20), out(1 << 21);
    // The CRC covers the uncompressed bytes, so it is updated from each filled chunk before any
    // compression.
    uLong crc = crc32(0, Z_NULL, 0);
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
        // fill receives the buffer, the byte count for this chunk and how many bytes were already
        // produced; the last chunk is shorter when size is not a multiple of 1 MiB.
        fill(chunk.data(), n, done);
        crc = crc32(crc, chunk.data(), static_cast<uInt>(n));
        done += n;
        if (!deflated) {
            std::fwrite(chunk.data(), 1, n, file);
            w.compressedSize += n;
            continue;
        }
        stream.next_in = chunk.data();
        stream.avail_in = static_cast<uInt>(n);
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            // Z_FINISH is passed only once the final chunk's input is in, so deflate flushes its
            // trailing block exactly once.
            deflate(&stream, done == size ? Z_FINISH : Z_NO_FLUSH);
            const std::size_t produced = out.size() - stream.avail_out;
            std::fwrite(out.data(), 1, produced, file);
            w.compressedSize += produced;
        } while (stream.avail_out == 0 || (done == size && stream.avail_in > 0));
    }
    deflateEnd(&stream);
    w.crc = static_cast<std::uint32_t>(crc);
    const long end = std::ftell(file);
    std::string crcBytes, sizes;
    put32(crcBytes, w.crc);
    put64(sizes, w.size);
    put64(sizes, w.compressedSize);
    // The CRC sits 14 bytes into the local header, after the 4-byte signature and the version,
    // flag, method, time and date fields.
    std::fseek(file, static_cast<long>(w.offset + 14), SEEK_SET);
    std::fwrite(crcBytes.data(), 1, 4, file);
    // The ZIP64 sizes follow the 30-byte fixed header, the name and the extra field's 4-byte id
    // and length, so for a 9-byte name they start at offset + 43.
    std::fseek(file, static_cast<long>(w.offset + 30 + name.size() + 4), SEEK_SET);
    std::fwrite(sizes.data(), 1, sizes.size(), file);
    // Returning to the saved end leaves the file position after the entry's data, where the next
    // entry or the directory goes.
    std::fseek(file, end, SEEK_SET);
    return w;
}

// Writes the central directory, then the ZIP64 end record and its locator, then the classic end
// record, all from offsets taken while the entries were written.
void finishZip(std::FILE* file, const std::vector<Written>& entries) {
    const std::uint64_t directoryOffset = static_cast<std::uint64_t>(std::ftell(file));
    std::string directory;
    for (const auto& w : entries) {
        directory += "PK\x01\x02";
        put16(directory, 0x032D);
        put16(directory, 45);
        put16(directory, 0);
        put16(directory, w.method);
        put32(directory, 0);
        put32(directory, w.crc);
        put32(directory, 0xFFFFFFFFu);
        put32(directory, 0xFFFFFFFFu);
        put16(directory, w.name.size());
        // The central extra field is 28 bytes: its 4-byte header plus the uncompressed size,
        // compressed size and local header offset, 8 bytes each.
        put16(directory, 28);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, 0100644u << 16);
        put32(directory, 0xFFFFFFFFu);
        directory += w.name;
        put16(directory, 1);
        put16(directory, 24);
        put64(directory, w.size);
        put64(directory, w.compressedSize);
        put64(directory, w.offset);
    }
    // The ZIP64 end record starts right after the directory, and the difference between the two
    // offsets is the directory's size.
    const std::uint64_t recordOffset = directoryOffset + directory.size();
    directory += "PK\x06\x06";
    // The record's size field counts the bytes that follow it, 44 for a record with no extensible
    // data.
    put64(directory, 44);
    put16(directory, 45);
    put16(directory, 45);
    put32(directory, 0);
    put32(directory, 0);
    put64(directory, entries.size());
    put64(directory, entries.size());
    put64(directory, recordOffset - directoryOffset);
    put64(directory, directoryOffset);
    // The locator points back at the ZIP64 end record, so readers can find it from the file's
    // tail.
    directory += "PK\x06\x07";
    put32(directory, 0);
    put64(directory, recordOffset);
    put32(directory, 1);
    directory += "PK\x05\x06";
    put16(directory, 0);
    put16(directory, 0);
    // The classic end record holds only 0xFFFF and 0xFFFFFFFF counts and offsets, which sends
    // readers to the ZIP64 values.
    put16(directory, 0xFFFF);
    put16(directory, 0xFFFF);
    put32(directory, 0xFFFFFFFFu);
    put32(directory, 0xFFFFFFFFu);
    put16(directory, 0);
    std::fwrite(directory.data(), 1, directory.size(), file);
}

// The ratio is ours over the baseline, so values at or below the target meet it.
void report(const char* what, double ours, double theirs, double target) {
    std::printf("%-34s ours %8.3f s   baseline %8.3f s   ratio %5.2f (target <= %.2f)\n", what, ours, theirs,
                ours / theirs, target);
}

}  // namespace

int main() {
    const std::uint64_t mib = static_cast<std::uint64_t>(envNumber("ZIP_BENCH_MB", 1024));
    const std::int64_t rows = envNumber("CHAT_BENCH_ROWS", 200000);
    ScratchFolder scratch(benchBase(), "whatsapp-inputs-");
    if (scratch.path().empty()) return 1;
    const fs::path zipPath = scratch.path() / "bench.zip";

    std::FILE* file = std::fopen(zipPath.c_str(), "wb");
    std::vector<Written> written;
    // Text-like bytes: words from a xorshift stream, about 4:1 under deflate.
    static const char* const words[] = {"hello ", "see you ", "tomorrow ", "at the station ", "ok ", "\n", "🙂 ",
                                        "Jürgen ", "Алексей ", "2024-05-01 "};
    // A single xorshift state feeds both fills, so the stored entry continues the stream the text
    // entry left off.
    std::uint64_t state = 88172645463325252ULL;
    written.push_back(writeEntry(file, "_chat.txt", mib << 20, true, [&](unsigned char* p, std::size_t n, std::uint64_t) {
        std::size_t i = 0;
        while (i < n) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const char* word = words[state % 10];
            for (const char* c = word; *c && i < n; ++c) p[i++] = static_cast<unsigned char>(*c);
            // About one step in five also writes a digit, which varies the text a little.
            if (i < n && (state >> 40) % 5 == 0) p[i++] = static_cast<unsigned char>('0' + (state >> 20) % 10);
        }
    }));
    written.push_back(writeEntry(file, "noise.bin", mib << 20, false, [&](unsigned char* p, std::size_t n, std::uint64_t) {
        for (std::size_t i = 0; i < n; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // Each stored byte takes bits 24 to 31 of the state, giving data deflate could barely
            // shrink; that is why this entry is stored.
            p[i] = static_cast<unsigned char>(state >> 24);
        }
    }));
    finishZip(file, written);
    std::fclose(file);

    WhatsAppZipArchive archive(zipPath);
    for (const auto& entry : archive.entries()) {
        std::uint64_t sink = 0;
        const double ours = bestOf(2, [&] {
            // The sink only adds up chunk sizes, so the timing is of reading and inflating the
            // entry, not of using its bytes.
            archive.read(entry, entry.size, {}, [&](std::span<const std::uint8_t> chunk) { sink += chunk.size(); });
        });
        const double theirs = bestOf(2, [&] {
            timeTool({"unzip", "-p", zipPath.string(), entry.name}, ToolOutput::discard);
        });
        report(entry.method ? "deflated entry vs unzip -p" : "stored entry vs unzip -p", ours, theirs, 1.25);
    }

    const fs::path noise = scratch.path() / "noise.bin";
    // The stored entry is extracted to a plain file first, so the hasher and sha256sum read the
    // same bytes from disk.
    archive.extract(*archive.entry("noise.bin"), noise, WhatsAppZipArchive::maxEntrySize);
    std::string digest;
    const double ours = bestOf(2, [&] { digest = ExportHasher::sha256File(noise); });
    const double theirs = bestOf(2, [&] { timeTool({"sha256sum", noise.string()}, ToolOutput::discard); });
    report("ExportHasher vs sha256sum", ours, theirs, 1.0);
    fs::remove(noise);
    fs::remove(zipPath);

    // A chat of `rows` rows, every tenth with a media item.
    const fs::path db = scratch.path() / "ChatStorage.sqlite";
    testsupport::ChatStorageBuilder builder;
    builder.session({1, "'4915112345678@s.whatsapp.net'", "'Dana'", "0", "NULL", "0"});
    builder.write(db);
    {
        testsupport::SQLiteFixture fixture(db);
        fixture.exec("BEGIN");
        // One recursive query inserts all rows in a single transaction: senders alternate by i %
        // 2, dates step by 7, every tenth message points at media item i / 10 and every fiftieth
        // at message i - 3 as its parent.
        fixture.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
                     ") INSERT INTO ZWAMESSAGE (Z_PK, ZCHATSESSION, ZISFROMME, ZMESSAGEDATE, ZTEXT, ZMESSAGETYPE, "
                     "ZSTANZAID, ZMEDIAITEM, ZPARENTMESSAGE) SELECT i, 1, i % 2, 700000000 + i * 7, "
                     "'message number ' || i || ' with some ordinary text', 0, 'ST' || i, "
                     "CASE WHEN i % 10 = 0 THEN i / 10 END, CASE WHEN i % 50 = 0 THEN i - 3 END FROM n");
        // The media table gets rows / 10 items, numbered to match the ids from the message insert:
        // with 200,000 rows there are 20,000 items and message 10 points at item 1.
        fixture.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(rows / 10) +
                     ") INSERT INTO ZWAMEDIAITEM (Z_PK, ZMEDIALOCALPATH, ZFILESIZE) SELECT i, "
                     "'Media/4915112345678@s.whatsapp.net/a/b/' || i || '.jpg', 1000 + i FROM n");
        fixture.exec("COMMIT");
        fixture.close();
    }
    // The callback returns true for every string it is given.
    WhatsAppChatStore store(db, SourceInfo{}, [](const std::string&) { return true; });
    std::size_t count = 0;
    const double chatOurs = bestOf(3, [&] { count = store.contents("1").messages.size(); });
    const std::string select =
        "SELECT m.Z_PK, m.ZISFROMME, m.ZMESSAGEDATE, m.ZSENTDATE, m.ZTEXT, m.ZMESSAGETYPE, m.ZGROUPEVENTTYPE, "
        "m.ZGROUPMEMBER, m.ZMEDIAITEM, m.ZSTANZAID, m.ZFROMJID, m.ZPUSHNAME, m.ZPARENTMESSAGE, i.ZMEDIALOCALPATH, "
        "i.ZVCARDSTRING, i.ZVCARDNAME, i.ZTITLE, i.ZFILESIZE, i.ZLATITUDE, i.ZLONGITUDE FROM ZWAMESSAGE m LEFT JOIN "
        "ZWAMEDIAITEM i ON i.Z_PK = m.ZMEDIAITEM WHERE m.ZCHATSESSION = 1 ORDER BY m.ZMESSAGEDATE, m.Z_PK";
    const double chatTheirs = bestOf(3, [&] { timeTool({"sqlite3", "-readonly", db.string(), select}, ToolOutput::discard); });
    std::printf("chat of %zu messages\n", count);
    report("contents vs sqlite3 SELECT", chatOurs, chatTheirs, 3.0);
    return 0;
}
