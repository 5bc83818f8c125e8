/*
 * Reads and writes the hidden records of an export folder: the state file, the journal of finished
 * items and the try-last list, plus whole-file writes. Every reader opens with O_NOFOLLOW, reads
 * the whole file through readWhole and decodes with the non-throwing parser, so damage yields
 * nothing or an empty result instead of an error. Writers answer an errno value, 0 on success,
 * instead of throwing. JournalWriter holds one descriptor per run; open must precede append,
 * appendUnflushed and flush, which answer EBADF otherwise, and close or the destructor flushes and
 * releases it.
 */
#include "photo-engine/export/ExportFolderRecords.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "photo-engine/disk/FS.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/UUID.h"

namespace snapwarden {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The replace handler turns invalid UTF-8 in a string into replacement characters instead of
// throwing; -1 gives the compact form.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<std::string> textOf(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A whole number within Int64, however the parser stored it.
std::optional<std::int64_t> int64Of(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // Unsigned is tested first because nlohmann reports unsigned values as integers too; an
    // unsigned above INT64_MAX, such as 2^63, reads as nothing.
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    // A float counts only when finite, integral and within [-2^63, 2^63): 3.0 reads as 3, while
    // 3.5, NaN and 2^63 itself read as nothing. Both bounds are exact doubles.
    if (it->is_number_float()) {
        double d = it->get<double>();
        if (std::isfinite(d) && std::floor(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// With exceptions off, bad text yields a discarded value, which is not an object, so every decode
// below rejects it.
json parse(std::string_view text) { return json::parse(text, nullptr, false); }

// The whole content of a regular file, links refused; nothing on any error.
std::optional<std::string> readWhole(const fs::path& path) {
    // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
    // waiting on a FIFO before fstat rejects it as not regular.
    platform::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string data;
    // The stat size only reserves space; reading goes on until read answers 0, so the file is read
    // as it is at that time.
    if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

bool isMissingOr(const fs::path& path, FS::Kind kind) {
    auto k = FS::kind(path, false);
    return k == FS::Kind::missing || k == kind;
}

// Calls `f` with each LF-separated piece, empty pieces dropped.
template <typename F>
void forEachLine(std::string_view data, F&& f) {
    std::size_t start = 0;
    // The condition is <= so text after the last LF is still visited; for "a\nb\n" the pieces are
    // "a" and "b", and the final start of 4 gives an empty piece that is skipped. A CR before an
    // LF stays in the piece.
    while (start <= data.size()) {
        auto end = data.find('\n', start);
        if (end == std::string_view::npos) end = data.size();
        if (end > start) f(data.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

std::string ExportFolderRecords::State::encode() const {
    json j = json::object();
    j["planID"] = planID;
    j["library"] = library;
    j["version"] = version;
    if (options) j["options"] = *options;
    return dump(j);
}

std::optional<ExportFolderRecords::State> ExportFolderRecords::State::decode(std::string_view text) {
    json j = parse(text);
    if (!j.is_object()) return std::nullopt;
    auto planID = textOf(j, "planID");
    auto library = textOf(j, "library");
    auto version = int64Of(j, "version");
    if (!planID || !library || !version) return std::nullopt;
    State state{*planID, *library, *version, std::nullopt};
    // A null options value reads as absent; options that fail to decode reject the whole state
    // rather than being dropped.
    if (auto it = j.find("options"); it != j.end() && !it->is_null()) {
        try {
            state.options = it->get<ExportOptions>();
        } catch (const ExportOptionsDecodingError&) {
            return std::nullopt;
        }
    }
    return state;
}

std::string ExportFolderRecords::JournalEntry::encode() const {
    json list = json::array();
    for (const auto& f : files) {
        json file{{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}};
        if (f.modified) file["modified"] = *f.modified;
        list.push_back(std::move(file));
    }
    return dump(json{{"key", key}, {"files", std::move(list)}, {"sidecar", sidecar}});
}

std::optional<ExportFolderRecords::JournalEntry> ExportFolderRecords::JournalEntry::decode(std::string_view text) {
    json j = parse(text);
    if (!j.is_object()) return std::nullopt;
    auto key = textOf(j, "key");
    auto sidecar = textOf(j, "sidecar");
    auto files = j.find("files");
    if (!key || !sidecar || files == j.end() || !files->is_array()) return std::nullopt;
    JournalEntry entry{*key, {}, *sidecar};
    for (const auto& f : *files) {
        if (!f.is_object()) return std::nullopt;
        auto path = textOf(f, "path");
        auto size = int64Of(f, "size");
        auto sha = textOf(f, "sha256");
        if (!path || !size || !sha) return std::nullopt;
        std::optional<std::int64_t> modified;
        // Once "modified" is present it must be a whole number; null or 1.5 rejects the entire
        // line.
        if (f.contains("modified")) {
            modified = int64Of(f, "modified");
            if (!modified) return std::nullopt;
        }
        entry.files.push_back({*path, *size, *sha, modified});
    }
    return entry;
}

std::string ExportFolderRecords::temporaryName() { return platform::newUUIDString() + ".part"; }

std::optional<ExportFolderRecords::State> ExportFolderRecords::readState(const fs::path& root) {
    const fs::path hidden = root / hiddenFolderName;
    const fs::path statePath = hidden / stateFileName;
    if (FS::kind(root, false) != FS::Kind::directory) return std::nullopt;
    if (FS::kind(hidden, false) != FS::Kind::directory) return std::nullopt;
    // tmp and the journal may be missing, but something of another kind in their place refuses the
    // whole folder before the state file is read.
    if (!isMissingOr(hidden / tmpFolderName, FS::Kind::directory)) return std::nullopt;
    if (!isMissingOr(hidden / journalFileName, FS::Kind::regular)) return std::nullopt;
    if (FS::kind(statePath, false) != FS::Kind::regular) return std::nullopt;
    auto size = FS::regularFileSize(statePath);
    if (!size || *size >= maxStateBytes) return std::nullopt;
    auto data = readWhole(statePath);
    // The size is checked again after reading, since the file can change between the stat and the
    // read.
    if (!data || static_cast<std::int64_t>(data->size()) >= maxStateBytes) return std::nullopt;
    return State::decode(*data);
}

ExportFolderRecords::Journal ExportFolderRecords::readJournal(const fs::path& root,
                                                            const std::shared_ptr<Heartbeat>& beat) {
    Journal journal;
    const fs::path path = root / hiddenFolderName / journalFileName;
    // A missing, non-regular or unreadable journal gives an empty journal, so every item starts
    // afresh.
    if (FS::kind(path, false) != FS::Kind::regular) return journal;
    auto data = readWhole(path);
    if (!data) return journal;

    std::vector<std::string> firstAppearances;
    std::size_t number = 0;
    forEachLine(*data, [&](std::string_view piece) {
        ++number;
        if (auto entry = JournalEntry::decode(piece)) {
            // insert_or_assign lets a later line for a key replace an earlier one, while isNew is
            // true only the first time, so firstAppearances holds each key once, in the order it
            // first appeared.
            auto [it, isNew] = journal.done.insert_or_assign(entry->key, std::move(*entry));
            if (isNew) firstAppearances.push_back(it->first);
        }
        if (beat && number % 1000 == 0) beat->beat();
    });
    if (beat) beat->beat();

    // Only the last recheckCount keys by first appearance are rechecked: with 40 distinct keys,
    // from is 8 and the keys at 8 to 39 enter recheck; with 20 keys, all do.
    std::size_t from = firstAppearances.size() > recheckCount ? firstAppearances.size() - recheckCount : 0;
    for (std::size_t i = from; i < firstAppearances.size(); ++i) journal.recheck.insert(firstAppearances[i]);
    return journal;
}

std::unordered_set<std::string> ExportFolderRecords::readTryLast(const fs::path& hidden) {
    std::unordered_set<std::string> keys;
    const fs::path path = hidden / tryLastFileName;
    if (FS::kind(path, false) != FS::Kind::regular) return keys;
    auto size = FS::regularFileSize(path);
    if (!size || *size >= maxTryLastBytes) return keys;
    auto data = readWhole(path);
    if (!data) return keys;
    forEachLine(*data, [&](std::string_view piece) {
        // A line with invalid UTF-8 is repaired rather than dropped, so it still enters the set.
        keys.insert(platform::text::isValidUTF8(piece) ? std::string(piece) : platform::text::repairUTF8(piece));
    });
    return keys;
}

void ExportFolderRecords::appendTryLast(const std::string& key, std::unordered_set<std::string>& tryLast,
                                        const fs::path& hidden) {
    // A key already in the set, whether read from the file or added earlier, is not written again,
    // so each key is appended at most once per set.
    if (!tryLast.insert(key).second) return;
    const fs::path path = hidden / tryLastFileName;
    platform::UniqueFD fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return;
    std::string line = key + "\n";
    // One write, result deliberately ignored and no flush: the list is a hint.
    [[maybe_unused]] ssize_t n = ::write(fd.get(), line.data(), line.size());
}

namespace {

std::int32_t writeNewFile(std::string_view bytes, const fs::path& path, bool flush) {
    // O_EXCL with O_CREAT fails with EEXIST when anything, a link included, is at the path, so
    // nothing is replaced; an open failure answers errno and creates nothing.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int error = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (n == 0) {  // no progress and no error: treat as a full disk rather than spin
            error = ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == 0 && flush && ::fsync(fd) != 0) error = errno;
    if (error == 0) {
        // The data is on the medium (or the caller's flush takes it there); a
        // failing close changes nothing for it.
        ::close(fd);
        return 0;
    }
    // `error` was saved before these calls, which may change errno.
    ::unlink(path.c_str());
    ::close(fd);
    return error;
}

}  // namespace

std::int32_t ExportFolderRecords::writeWholeFile(std::string_view bytes, const fs::path& path) {
    return writeNewFile(bytes, path, true);
}

std::int32_t ExportFolderRecords::writeWholeFileUnflushed(std::string_view bytes, const fs::path& path) {
    return writeNewFile(bytes, path, false);
}

ExportFolderRecords::JournalWriter::~JournalWriter() { close(); }

// Any journal already open is flushed and closed first, so reopening does not leak its descriptor.
std::int32_t ExportFolderRecords::JournalWriter::open(const fs::path& journalPath) {
    close();
    fd_ = ::open(journalPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    linesSinceSync_ = 0;
    return fd_ < 0 ? errno : 0;
}

std::int32_t ExportFolderRecords::JournalWriter::appendUnflushed(const JournalEntry& entry) {
    if (fd_ < 0) return EBADF;
    // The entry and its LF go in one write call, and a short write answers ENOSPC; linesSinceSync_
    // is not advanced here, only by append.
    std::string line = entry.encode() + "\n";
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) < line.size()) return ENOSPC;
    return 0;
}

std::int32_t ExportFolderRecords::JournalWriter::flush() {
    if (fd_ < 0) return EBADF;
    linesSinceSync_ = 0;
    return ::fsync(fd_) == 0 ? 0 : errno;
}

std::int32_t ExportFolderRecords::JournalWriter::append(const JournalEntry& entry) {
    if (const auto code = appendUnflushed(entry); code != 0) return code;
    // The count includes this line: starting from 0, the 32nd append runs fsync and the count
    // returns to 0.
    if (++linesSinceSync_ >= journalSyncInterval) {
        ::fsync(fd_);
        linesSinceSync_ = 0;
    }
    return 0;
}

void ExportFolderRecords::JournalWriter::close() {
    if (fd_ < 0) return;
    // Linux has no separate "full" flush: fsync reaches the medium.
    ::fsync(fd_);
    ::close(fd_);
    // With fd_ at -1, later close calls, the destructor's included, return at once.
    fd_ = -1;
    linesSinceSync_ = 0;
}

}  // namespace snapwarden
