/*
 * Keeps a per-run journal of every file and folder the recovery creates, so the run's output can
 * be undone by this process or, after a crash, by a later sweep. begin creates an empty
 * "run-<pid>-<uuid>.jsonl" file and resets the process-wide State. record appends one JSON line
 * per item, holding its kind, absolute path, device, inode and birth time, and keeps the entries
 * in memory. finish deletes the file, marking a clean end. undo removes only items whose current
 * identity still matches the recorded one, and sweep replays the journals of processes that are no
 * longer running. Records made before begin or after finish are dropped.
 */
#include "recovery-engine/recovery/RecoveryJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>

#include <unicode/utf8.h>

#include "platform/Files.h"
#include "platform/Text.h"
#include "platform/UUID.h"
#include "recovery-engine/recovery/RecoverySeams.h"

namespace vantor {

namespace fs = std::filesystem;

// Identity is the device, the inode and, when the filesystem reports it, the birth time in
// nanoseconds. The link itself is described rather than its target. An empty name uses
// AT_EMPTY_PATH, so dirfd itself is described. Example: a btime of 5 s and 7 ns gives 5000000007.
std::optional<ItemIdentity> identityOf(int dirfd, const char* name) {
    struct statx stx {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (::statx(dirfd, name, flags, STATX_INO | STATX_BTIME, &stx) != 0) return std::nullopt;
    ItemIdentity id;
    id.dev = static_cast<std::int64_t>(static_cast<std::uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor)));
    id.ino = stx.stx_ino;
    // Left empty when the filesystem has no birth time; matches then compares only device and
    // inode.
    if (stx.stx_mask & STATX_BTIME)
        id.btime = static_cast<std::int64_t>(stx.stx_btime.tv_sec) * 1000000000LL + stx.stx_btime.tv_nsec;
    return id;
}

std::optional<ItemIdentity> identityOfOpen(int fd) { return identityOf(fd, ""); }

namespace RecoveryJournal {

namespace {

// Every field is guarded by lock. current is set from begin to finish, file is opened lazily by
// record, entries mirrors the lines recorded this run, and unsyncedLines counts lines since the
// last fsync.
struct State {
    std::mutex lock;
    std::optional<fs::path> current;
    platform::UniqueFD file;  // the current journal file, kept open for the run
    std::vector<Entry> entries;
    int unsyncedLines = 0;
};

State& state() {
    static State* s = new State();  // never destroyed: records may come late in exit
    return *s;
}

// The file is fsynced after every 64 appended lines, not after each one; flushes counts those
// syncs for flushCount.
constexpr int linesPerFlush = 64;
std::atomic<long> flushes{0};

// --- writing ---------------------------------------------------------------

void appendString(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Copy a well-formed sequence; any other byte becomes a lone low
            // surrogate escape, which no UTF-8 text can hold.
            int32_t k = static_cast<int32_t>(i);
            UChar32 scalar;
            U8_NEXT(text.data(), k, static_cast<int32_t>(text.size()), scalar);
            if (scalar >= 0) {
                out.append(text.substr(i, static_cast<std::size_t>(k) - i));
                i = static_cast<std::size_t>(k);
            } else {
                out += "\\udc";
                out += hex[c >> 4];
                out += hex[c & 15];
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

// --- reading ---------------------------------------------------------------

class Reader {
public:
    // A minimal JSON reader over one line. Each method skips whitespace first. On malformed input
    // it gives nullopt or false, leaving the position wherever it stopped.
    explicit Reader(std::string_view text) : s_(text) {}

    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
    }
    bool take(char c) {
        space();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool atEnd() {
        space();
        return i_ == s_.size();
    }
    char peek() {
        space();
        return i_ < s_.size() ? s_[i_] : '\0';
    }

    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"') return out;
            // JSON forbids raw control characters inside a string.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= s_.size()) return std::nullopt;
            const char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto unit = hex4();
                    if (!unit) return std::nullopt;
                    std::uint32_t cp = *unit;
                    if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                        const std::size_t save = i_;
                        i_ += 2;
                        auto low = hex4();
                        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                        } else {
                            i_ = save;
                        }
                    }
                    // 0xDC80–0xDCFF is the range appendString uses for raw bytes 0x80–0xFF, so
                    // 0xDCFF gives the byte 0xFF. Any other lone surrogate becomes U+FFFD.
                    if (cp >= 0xDC80 && cp <= 0xDCFF) {
                        out += static_cast<char>(cp - 0xDC00);  // a raw byte of the path
                    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
                        out += "\xEF\xBF\xBD";
                    } else {
                        char buf[4];
                        int32_t n = 0;
                        [[maybe_unused]] UBool error = false;
                        U8_APPEND(buf, n, 4, static_cast<UChar32>(cp), error);
                        out.append(buf, static_cast<std::size_t>(n));
                    }
                    break;
                }
                default: return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // A number's text, checked only for JSON's characters.
    std::optional<std::string_view> number() {
        space();
        const std::size_t start = i_;
        while (i_ < s_.size() && std::strchr("+-0123456789.eE", s_[i_]) != nullptr && s_[i_] != '\0') ++i_;
        if (i_ == start) return std::nullopt;
        return s_.substr(start, i_ - start);
    }

    // Skips any value; false when it is not well formed.
    bool skipValue(int depth = 0) {
        // Caps recursion so deeply nested input fails instead of exhausting the stack.
        if (depth > 64) return false;
        const char c = peek();
        if (c == '"') return string().has_value();
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++i_;
            // An empty "{}" or "[]".
            if (take(close)) return true;
            for (;;) {
                if (c == '{') {
                    if (!string() || !take(':')) return false;
                }
                if (!skipValue(depth + 1)) return false;
                if (take(close)) return true;
                if (!take(',')) return false;
            }
        }
        // Literals are matched by prefix: "nullx" consumes "null" and leaves "x" for the caller's
        // next take to reject.
        for (const char* literal : {"true", "false", "null"}) {
            if (s_.substr(i_).starts_with(literal)) {
                i_ += std::strlen(literal);
                return true;
            }
        }
        return number().has_value();
    }

private:
    // Reads exactly four hex digits of either case, advancing the position; nullopt if fewer than
    // four remain or any is not hex.
    std::optional<std::uint32_t> hex4() {
        if (i_ + 4 > s_.size()) return std::nullopt;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = s_[i_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
            else return std::nullopt;
        }
        return v;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

template <typename Int>
std::optional<Int> integerOf(std::string_view text) {
    // The whole text must parse. "12x", "" and "+5" give nullopt because from_chars takes no '+',
    // and so does a value out of Int's range.
    Int value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// --- file work -------------------------------------------------------------

void writeAll(int fd, std::string_view bytes) {
    // Loops over partial writes and retries after EINTR; any other error ends the write without
    // telling the caller.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

fs::path absolutePath(const fs::path& p) {
    std::error_code ec;
    fs::path made = fs::absolute(p, ec);
    // Falls back to the path as given when it cannot be made absolute.
    return ec ? p : made;
}

std::string lastComponent(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Examples: "/a/b" gives "/a", "/a" gives "/", "a" gives ".".
std::string parentOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool matches(const Entry& entry, const ItemIdentity& now) {
    // An entry without a device or inode never matches, so undo never deletes on its behalf.
    if (!entry.dev || !entry.ino) return false;
    if (*entry.dev != now.dev || *entry.ino != now.ino) return false;
    // Birth time is compared only when it was recorded; if it was recorded but is missing now,
    // there is no match.
    if (entry.btime && (!now.btime || *now.btime != *entry.btime)) return false;
    return true;
}

// Counts UTF-8 lead bytes, skipping 10xxxxxx continuation bytes: "é" counts as one character.
std::size_t characterCount(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// Keys come in a fixed order, and the optional ones are omitted when empty.
std::string Entry::encoded() const {
    std::string out = "{\"kind\":";
    appendString(out, kind);
    out += ",\"path\":";
    appendString(out, path);
    if (dev) out += ",\"dev\":" + std::to_string(*dev);
    if (ino) out += ",\"ino\":" + std::to_string(*ino);
    if (btime) out += ",\"btime\":" + std::to_string(*btime);
    out += '}';
    return out;
}

// Keys may come in any order, unknown ones are skipped, and a repeated key keeps its last value.
// kind and path are taken only as strings; dev, ino and btime only when the value starts with '-'
// or a digit. A number that does not fit leaves its field empty instead of failing the line. kind
// and path are required, and nothing may follow the closing brace.
std::optional<Entry> Entry::decode(std::string_view line) {
    Reader r(line);
    if (!r.take('{')) return std::nullopt;
    Entry entry;
    bool haveKind = false, havePath = false;
    if (!r.take('}')) {
        for (;;) {
            const auto key = r.string();
            if (!key || !r.take(':')) return std::nullopt;
            if ((*key == "kind" || *key == "path") && r.peek() == '"') {
                auto value = r.string();
                if (!value) return std::nullopt;
                (*key == "kind" ? entry.kind : entry.path) = std::move(*value);
                (*key == "kind" ? haveKind : havePath) = true;
            } else if ((*key == "dev" || *key == "ino" || *key == "btime") &&
                       (r.peek() == '-' || (r.peek() >= '0' && r.peek() <= '9'))) {
                const auto text = r.number();
                if (!text) return std::nullopt;
                if (*key == "ino") entry.ino = integerOf<std::uint64_t>(*text);
                else if (*key == "dev") entry.dev = integerOf<std::int64_t>(*text);
                else entry.btime = integerOf<std::int64_t>(*text);
            } else if (!r.skipValue()) {
                return std::nullopt;
            }
            if (r.take('}')) break;
            if (!r.take(',')) return std::nullopt;
        }
    }
    if (!r.atEnd() || !haveKind || !havePath) return std::nullopt;
    return entry;
}

void begin(const fs::path& folder) {
    const fs::path dir = absolutePath(folder);
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The pid in the name lets ownerAlive tell whether the writer still runs; the UUID keeps names
    // apart.
    const fs::path file = dir / ("run-" + std::to_string(::getpid()) + "-" + platform::newUUIDString() + ".jsonl");
    // O_EXCL never reuses an existing file. fchmod sets 0600 regardless of the umask. If creation
    // fails, current is still set, and record's later open, which has no O_CREAT, keeps entries in
    // memory only.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)::fchmod(fd, 0600);
        ::close(fd);
    }
    State& s = state();
    std::lock_guard guard(s.lock);
    s.current = file;
    // Drops any descriptor of an earlier run so the next record opens the new file.
    s.file.reset();
    s.entries.clear();
}

void record(const Entry& entry) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (!s.current) return;
    // Kept in memory even when the file cannot be written, so that the run's
    // own undo still knows the item.
    s.entries.push_back(entry);
    const std::string line = entry.encoded() + '\n';
    // The file stays open from its first record to the end of the run (one
    // open per run rather than per line); a file that could not be opened is
    // tried again at the next record.
    if (!s.file) s.file.reset(::open(s.current->c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!s.file) return;
    const platform::UniqueFD& fd = s.file;
    // With a seam installed, the line is written in two halves with a hook between them, so a
    // half-written line can be observed.
    if (recoverySeamInstalled()) {
        const std::size_t half = line.size() / 2;
        writeAll(fd.get(), std::string_view(line).substr(0, half));
        recoverySeam(RecoverySeam::journalLineStarted);
        writeAll(fd.get(), std::string_view(line).substr(half));
    } else {
        writeAll(fd.get(), line);
    }
    if (++s.unsyncedLines >= linesPerFlush) {
        (void)::fsync(fd.get());
        s.unsyncedLines = 0;
        ++flushes;
        recoverySeam(RecoverySeam::journalFlushed);
    }
    recoverySeam(RecoverySeam::entryRecorded);
}

// The path is stored absolute so undo and sweep work from any working directory; an item that
// cannot be stat'ed is not recorded.
void record(const fs::path& item, const std::string& kind) {
    const fs::path path = absolutePath(item);
    const auto id = identityOf(AT_FDCWD, path.c_str());
    if (!id) return;
    record(Entry{kind, path.string(), id->dev, id->ino, id->btime});
}

void recordFile(const fs::path& file) { record(file, "file"); }
void recordFolder(const fs::path& folder) { record(folder, "dir"); }

// Takes the identity from the open descriptor, so it describes the object actually created even if
// the path now names something else.
void recordOpen(int fd, const fs::path& path, const std::string& kind) {
    const auto id = identityOfOpen(fd);
    if (!id) return;
    record(Entry{kind, absolutePath(path).string(), id->dev, id->ino, id->btime});
}

// The file is unlinked outside the lock. After finish, sweep cannot find the file and
// undoCurrentRun has nothing to undo.
void finish() {
    std::optional<fs::path> taken;
    {
        State& s = state();
        std::lock_guard guard(s.lock);
        taken = std::exchange(s.current, std::nullopt);
        s.file.reset();
        s.entries.clear();
    }
    if (taken) (void)::unlink(taken->c_str());
}

bool isActive() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.current.has_value();
}

std::optional<fs::path> currentFile() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.current;
}

std::vector<Entry> currentEntries() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.entries;
}

long flushCount() { return flushes.load(); }

// Counts removed files only; folders are not counted.
int undoCurrentRun() { return static_cast<int>(undo(currentEntries()).first.removed.size()); }

// Files are handled in reverse order of recording, then folders deepest first. A file is deleted
// only when its identity still matches; a replaced file is skipped without marking the run
// incomplete. A missing file whose parent cannot be stat'ed adds the parent once to unreachable
// and marks the run incomplete.
std::pair<Recovery, bool> undo(const std::vector<Entry>& entries) {
    Recovery recovery;
    bool complete = true;

    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const Entry& entry = *it;
        if (entry.kind != "file") continue;
        const std::string parent = parentOf(entry.path);
        const std::string name = lastComponent(entry.path);
        platform::UniqueFD dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        // If the parent cannot be opened, now is empty and the parent check below decides the
        // outcome.
        const auto now = dir && !name.empty() ? identityOf(dir.get(), name.c_str()) : std::nullopt;
        if (now) {
            if (!matches(entry, *now)) continue;  // replaced since: not ours any more
            if (::unlinkat(dir.get(), name.c_str(), 0) == 0) {
                recovery.removed.push_back(name);
            } else {
                recovery.failed.push_back(name);
                complete = false;
            }
            continue;
        }
        struct stat st {};
        // The parent exists, so the file is already gone.
        if (::stat(parent.c_str(), &st) == 0) continue;  // already gone
        if (std::find(recovery.unreachable.begin(), recovery.unreachable.end(), parent) == recovery.unreachable.end())
            recovery.unreachable.push_back(parent);
        complete = false;
    }

    // Folder removals do not affect complete or any of the lists.
    std::vector<const Entry*> folders;
    for (const Entry& entry : entries) {
        if (entry.kind == "dir") folders.push_back(&entry);
    }
    // A child path is always longer than its parent: "/a/b" (4) sorts before "/a" (2), so children
    // are removed first. Equal lengths keep their recorded order.
    std::stable_sort(folders.begin(), folders.end(), [](const Entry* a, const Entry* b) {
        return characterCount(a->path) > characterCount(b->path);
    });
    for (const Entry* entry : folders) {
        const std::string name = lastComponent(entry->path);
        if (name.empty()) continue;
        platform::UniqueFD dir(::open(parentOf(entry->path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir) continue;
        const auto now = identityOf(dir.get(), name.c_str());
        // rmdir refuses a folder that holds anything, hidden files included.
        if (now && matches(*entry, *now)) (void)::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR);
    }
    return {std::move(recovery), complete};
}

namespace {

// Whether the run file belongs to a process that is still running.
bool ownerAlive(const std::string& name) {
    std::vector<std::string_view> parts;
    std::string_view rest(name);
    while (!rest.empty()) {
        const std::size_t dash = rest.find('-');
        const std::string_view part = rest.substr(0, dash);
        if (!part.empty()) parts.push_back(part);
        if (dash == std::string_view::npos) break;
        rest.remove_prefix(dash + 1);
    }
    if (parts.size() < 3) return false;
    std::string_view digits = parts[1];
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+') return false;
    const auto pid = integerOf<std::int32_t>(digits);
    if (!pid || *pid == ::getpid()) return false;
    // 0 and negative numbers name process groups, never a run's process.
    if (*pid <= 0) return false;
    // Signal 0 only tests existence; EPERM means the process exists but belongs to another user.
    return ::kill(*pid, 0) == 0 || errno == EPERM;
}

std::optional<std::string> readWhole(const fs::path& file) {
    // Reads to end of file in 64 KiB chunks, retrying after EINTR; a symlink is not followed.
    platform::UniqueFD fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

// All names are listed before any file is processed, so deletions cannot disturb readdir.
// Unparseable lines are dropped, unreachable parents are deduplicated across files, and a journal
// is deleted only when its undo completed, so an incomplete one stays for a later sweep.
Recovery sweep(const fs::path& folder) {
    const std::optional<fs::path> current = currentFile();
    const fs::path dir = absolutePath(folder);
    Recovery total;
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return total;
    std::vector<std::string> names;
    while (const dirent* item = ::readdir(listing)) {
        const std::string name = item->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);

    for (const std::string& name : names) {
        if (!name.starts_with("run-") || fs::path(name).extension() != ".jsonl") continue;
        const fs::path file = dir / name;
        // Never replays this process's active journal.
        if (current && file.lexically_normal() == current->lexically_normal()) continue;
        if (ownerAlive(name)) continue;
        const auto text = readWhole(file);
        if (!text || !platform::text::isValidUTF8(*text)) continue;  // left for a later sweep
        std::vector<Entry> entries;
        std::string_view rest(*text);
        while (!rest.empty()) {
            const std::size_t lf = rest.find('\n');
            const std::string_view line = rest.substr(0, lf);
            // Blank lines are skipped, and a torn last line fails decode and is ignored.
            if (!line.empty()) {
                if (auto entry = Entry::decode(line)) entries.push_back(std::move(*entry));
            }
            if (lf == std::string_view::npos) break;
            rest.remove_prefix(lf + 1);
        }
        auto [recovery, complete] = undo(entries);
        total.removed.insert(total.removed.end(), recovery.removed.begin(), recovery.removed.end());
        total.failed.insert(total.failed.end(), recovery.failed.begin(), recovery.failed.end());
        for (const std::string& path : recovery.unreachable) {
            if (std::find(total.unreachable.begin(), total.unreachable.end(), path) == total.unreachable.end())
                total.unreachable.push_back(path);
        }
        if (complete) (void)::unlink(file.c_str());
    }
    return total;
}

}  // namespace RecoveryJournal

}  // namespace vantor
