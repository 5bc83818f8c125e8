/*
 * Writes the export's CSV report. `write` creates a fresh temporary file, and `rows` looks up each
 * listed item's photo by primary key and sends one line per copied file and one per skipped item
 * through a LineWriter. The LineWriter buffers lines, hands whole chunks to writeAll and beats the
 * heartbeat along the way, while `field` escapes each column. After the last chunk the file is
 * fsynced and renamed onto the final name. On any failure the temporary is closed and unlinked
 * before the error is rethrown as a WriteError holding an errno, or 0 when the heartbeat had given
 * up.
 */
#include "photo-engine/export/ExportReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "photo-engine/export/ExportFolderRecords.h"
#include "photo-engine/export/XMPWriter.h"
#include "platform/Text.h"

namespace snapwarden {

namespace {

namespace fs = std::filesystem;

// Leading characters a spreadsheet may read as the start of a formula, tab and carriage return
// included; a field or semicolon piece starting with one gets an apostrophe in front.
bool startsFormula(char c) { return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r'; }


// Writes every byte, retrying interrupted writes; a write that makes no
// progress counts as a full disk. Throws with the failing call's errno.
void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Report::WriteError(errno);
        }
        // A write that returns 0 with bytes still left would make the loop spin forever, so it
        // ends the write as a full disk.
        if (n == 0) throw Report::WriteError(ENOSPC);
        done += static_cast<std::size_t>(n);
    }
}

// The columns a line takes from the photo; empty, "no" and "no" without one.
struct AssetColumns {
    std::string originalName, dateCreated, favourite = "no", hidden = "no", caption, keywords, people, detailsLost,
                                                                 uuid;
};

// A null asset (its key is not in the snapshot) leaves every column empty except favourite and
// hidden, which stay "no". The original name falls back to the file name when it is absent or
// empty. Lost details are sorted so their order does not depend on the asset's list.
AssetColumns assetColumns(const Asset* asset) {
    AssetColumns c;
    if (!asset) return c;
    c.originalName =
        asset->originalFileName && !asset->originalFileName->empty() ? *asset->originalFileName : asset->fileName;
    if (asset->dateCreated) c.dateCreated = XMPWriter::timestamp(*asset->dateCreated, asset->timeZoneOffset);
    c.favourite = asset->isFavorite ? "yes" : "no";
    c.hidden = asset->isHidden ? "yes" : "no";
    c.caption = asset->caption.value_or("");
    c.keywords = platform::text::joined(asset->keywords, "; ");
    c.people = platform::text::joined(asset->people, "; ");
    std::vector<std::string> lost;
    for (Asset::LostDetail detail : asset->lostDetails) lost.emplace_back(toString(detail));
    std::sort(lost.begin(), lost.end());
    c.detailsLost = platform::text::joined(lost, "; ");
    c.uuid = asset->uuid;
    return c;
}

class LineWriter {
public:
    LineWriter(std::string& buffer, std::int64_t& lineCount, const std::shared_ptr<Heartbeat>& beat, int fd)
        : buffer_(buffer), lineCount_(lineCount), beat_(beat), fd_(fd) {}

    void append(const std::string& line) {
        buffer_ += line;
        ++lineCount_;
        // Every linesPerLook lines (the 1000th, 2000th, ...) the heartbeat is checked; a run that
        // has given up stops here with WriteError(0), which `write` turns into removing the
        // temporary.
        if (lineCount_ % Report::linesPerLook == 0 && beat_) {
            if (beat_->hasGivenUp()) throw Report::WriteError(0);
            beat_->beat();
        }
        // Lines only pile up until the buffer reaches chunkBytes, so every write is at least one
        // chunk. The shorter remainder is written by `write` after `rows` returns.
        if (buffer_.size() >= Report::chunkBytes) {
            writeAll(fd_, buffer_);
            buffer_.clear();  // keeps its room
            if (beat_) beat_->beat();
        }
    }

    void fields(const std::vector<std::string>& columns) {
        std::string line;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) line += ',';
            line += Report::field(columns[i]);
        }
        line += "\r\n";
        append(line);
    }

private:
    std::string& buffer_;
    std::int64_t& lineCount_;
    const std::shared_ptr<Heartbeat>& beat_;
    int fd_;
};

}  // namespace

Report::WriteError::WriteError(std::int32_t code) : code_(code), text_(message()) {}

std::string Report::WriteError::message() const {
    if (code_ == 0) return "The report was not written because the export had stopped waiting for the disk.";
    return std::string("The report could not be written: ") + std::strerror(code_);
}

// Invalid UTF-8 is repaired before any guarding, so the checks below see the repaired bytes.
std::string Report::field(std::string_view raw) {
    std::string text = platform::text::isValidUTF8(raw) ? std::string(raw) : platform::text::repairUTF8(raw);
    if (!text.empty() && startsFormula(text.front())) text.insert(text.begin(), '\'');
    bool quote = false;
    // Joined lists such as keywords use "; ", and each piece could be read as a formula on its
    // own. So an apostrophe goes right after each semicolon whose piece starts, past its spaces,
    // with a formula character, and the field is always quoted. Example: "a; =b" becomes "a;' =b"
    // and then "\"a;' =b\"".
    if (text.find(';') != std::string::npos) {
        std::string guarded;
        guarded.reserve(text.size() + 8);
        std::size_t start = 0;
        bool first = true;
        for (;;) {
            std::size_t end = text.find(';', start);
            std::string_view piece(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
            if (!first) {
                guarded += ';';
                std::size_t lead = piece.find_first_not_of(' ');
                if (lead != std::string_view::npos && startsFormula(piece[lead])) guarded += '\'';
            }
            guarded += piece;
            first = false;
            if (end == std::string::npos) break;
            start = end + 1;
        }
        text = std::move(guarded);
        quote = true;
    } else {
        // Without semicolons the field is quoted only when it holds a comma, double quote, LF or
        // CR; inside quotes each double quote is doubled.
        quote = text.find_first_of(",\"\n\r") != std::string::npos;
    }
    if (!quote) return text;
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

void Report::rows(const std::vector<ReportRow>& reportRows, const std::vector<SkippedItem>& skipped,
                  const LibrarySnapshot& snapshot, const OriginalsReport& originals, std::string& buffer,
                  std::int64_t& lineCount, const std::shared_ptr<Heartbeat>& beat, int fd) {
    std::unordered_map<std::int64_t, const Asset*> assets;
    assets.reserve(snapshot.assets.size());
    // try_emplace keeps the first asset when two share a primary key.
    for (const auto& asset : snapshot.assets) assets.try_emplace(asset.pk, &asset);
    auto assetOf = [&](std::int64_t pk) -> const Asset* {
        auto it = assets.find(pk);
        return it == assets.end() ? nullptr : it->second;
    };

    LineWriter writer(buffer, lineCount, beat, fd);
    // The UTF-8 byte order mark goes in front of the header so spreadsheets read the file as
    // UTF-8; the header counts as the first line.
    writer.append(std::string("\xEF\xBB\xBF") + header + "\r\n");

    for (const auto& row : reportRows) {
        const PlannedItem& item = row.item;
        AssetColumns a = assetColumns(assetOf(item.assetPK));
        // Precedence: a smaller copy wins over a size difference, which wins over "original".
        const char* status = item.isSmallerCopy ? "smaller_copy" : item.sizeDiffers ? "original_size_differs" : "original";
        std::string reason;
        // The reason column is filled for saved items only when their original is derivative-only
        // or its partner is missing.
        if (const OriginalEntry* entry = originals.entry(item.assetPK))
            if (entry->status == OriginalEntry::Status::derivativeOnly || entry->partnerMissing)
                reason = entry->statusText();
        // One line per copied file. The size and hash columns stay empty where those vectors are
        // shorter than `paths`.
        for (std::size_t i = 0; i < row.paths.size(); ++i) {
            writer.fields({status, row.paths[i], item.albumPath.value_or(""), a.originalName, a.dateCreated,
                           a.favourite, a.hidden, a.caption, a.keywords, a.people,
                           i < row.sizes.size() ? std::to_string(row.sizes[i]) : std::string(),
                           i < row.hashes.size() ? row.hashes[i] : std::string(), row.sidecar, a.detailsLost, reason,
                           a.uuid});
        }
    }
    // Skipped items follow all saved lines as "not_saved", with empty file, size, hash and sidecar
    // columns and their album paths joined by "; ".
    for (const auto& skip : skipped) {
        AssetColumns a = assetColumns(assetOf(skip.assetPK));
        writer.fields({"not_saved", "", platform::text::joined(skip.albumPaths, "; "), skip.name, a.dateCreated, a.favourite, a.hidden,
                       a.caption, a.keywords, a.people, "", "", "", a.detailsLost, skip.reason, a.uuid});
    }
}

void Report::write(const fs::path& folder, std::string_view name, const fs::path& tmp,
                   const std::vector<ReportRow>& reportRows, const std::vector<SkippedItem>& skipped,
                   const LibrarySnapshot& snapshot, const OriginalsReport& originals,
                   const std::shared_ptr<Heartbeat>& beat) {
    const fs::path temporary = tmp / ExportFolderRecords::temporaryName();
    // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or follow a link
    // standing at the temporary name.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw WriteError(errno);
    try {
        std::string buffer;
        buffer.reserve(chunkBytes);
        std::int64_t lineCount = 0;
        rows(reportRows, skipped, snapshot, originals, buffer, lineCount, beat, fd);
        // The remainder is written and fsynced before the rename, so the final name appears only
        // with all bytes on the medium.
        writeAll(fd, buffer);
        if (::fsync(fd) != 0) throw WriteError(errno);
        if (beat) beat->beat();
        if (::rename(temporary.c_str(), (folder / fs::path(std::string(name))).c_str()) != 0) throw WriteError(errno);
    } catch (...) {
        // The error number was taken when the call failed; these calls may change errno.
        ::close(fd);
        ::unlink(temporary.c_str());
        // The original WriteError or other exception goes on to the caller unchanged.
        throw;
    }
    ::close(fd);
}

}  // namespace snapwarden
