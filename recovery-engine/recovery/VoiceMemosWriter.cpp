/*
 * Recovers voice memo recordings by copying each memo's audio file from a source into the
 * destination folder, and writes a CSV index that lists every memo, including those whose audio
 * could not be found. RecordingCopy does each copy into a newly created exclusive file. It records
 * the file in the recovery journal before writing and removes its own file again on failure. After
 * a copy, recoverMemos clears two attributes and sets the file times to the memo's date.
 * VoiceMemosImporter then hands existing copies to the Voice Memos app through /usr/bin/open, in
 * batches, using a replaceable launcher.
 */
#include "recovery-engine/recovery/VoiceMemosWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/ChildProcess.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "recovery-engine/recovery/RecoveryError.h"
#include "recovery-engine/recovery/RecoveryJournal.h"
#include "recovery-engine/recovery/RecoverySeams.h"
#include "recovery-engine/recovery/RecoveryText.h"
#include "recovery-engine/recovery/VCardWriter.h"
#include "recovery-engine/sources/VantorError.h"

namespace vantor {

namespace fs = std::filesystem;

namespace {

// The five columns match the five cells that indexRow writes, in the same order.
constexpr const char* indexHeader = "Title,Date (UTC),Duration seconds,Folder,File";
constexpr const char* noAudio = "(audio not in any backup)";

// Takes the extension of the last path component only: "a/b.M4A" gives "M4A", "dir.x/file" gives
// "", and ".hidden" gives "" because a leading dot is not an extension.
std::string extensionOf(std::string_view name) {
    const std::size_t slash = name.find_last_of('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const std::size_t dot = last.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return std::string(last.substr(dot + 1));
}

// Drops carriage returns and prefixes an apostrophe when the text starts with =, +, -, @ or a tab,
// so a spreadsheet does not read the cell as a formula. It then doubles quotes and wraps the
// result. For example, =1" becomes "'=1""".
std::string cell(std::string_view value) {
    std::string text;
    for (const char c : value) {
        if (c != '\r') text += c;
    }
    if (!text.empty() && std::string_view("=+-@\t").find(text.front()) != std::string_view::npos) text.insert(0, 1, '\'');
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Truncates toward zero, so 12.9 gives "12". NaN, infinities and values outside the 64-bit range
// give an empty cell.
std::string durationText(const std::optional<double>& duration) {
    if (!duration) return {};
    const double whole = std::trunc(*duration);
    // Doubles from -2^63 up to (not including) 2^63 fit a signed 64-bit integer.
    if (!std::isfinite(whole) || whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return {};
    return std::to_string(static_cast<long long>(whole));
}

// The copy: our own exclusive file, recorded before its bytes; on failure the
// error number and nothing left behind that is ours.
class RecordingCopy {
public:
    // Copies `from` to `to`; returns 0 or the errno of the failure (-1: not a
    // regular file).
    static int copy(const fs::path& from, const fs::path& to) {
        // Non-blocking open means a FIFO or device at the source path does not hang before the
        // regular-file check.
        platform::UniqueFD in(platform::openNoAtime(from, O_RDONLY | O_NONBLOCK));
        if (!in) return errno;
        struct stat st {};
        if (::fstat(in.get(), &st) != 0) return errno;
        if (!S_ISREG(st.st_mode)) return -1;
        // O_EXCL and O_NOFOLLOW ensure the copy never overwrites an existing file or writes
        // through a link at the target. Mode 0600 holds until the source mode is applied.
        platform::UniqueFD out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) return errno;
        // The identity is recorded before any bytes, so an interrupted copy still leaves a journal
        // entry for the partial file.
        const auto ours = identityOfOpen(out.get());
        if (ours)
            RecoveryJournal::record(
                RecoveryJournal::Entry{"file", fs::absolute(to).string(), ours->dev, ours->ino, ours->btime});
        int error = copyBytes(in.get(), out.get(), st.st_size);
        if (error == 0) error = copyUserAttributes(in.get(), out.get());
        // Only the permission bits of the source mode are copied, so special bits are dropped.
        if (error == 0 && ::fchmod(out.get(), st.st_mode & 0777) != 0) error = errno;
        // A close that fails with EINTR is not counted as an error.
        if (::close(out.release()) != 0 && error == 0 && errno != EINTR) error = errno;
        if (error != 0) {
            // The file is removed only if the path still names the same device and inode that was
            // created here, so a file that replaced it is left alone.
            const auto now = identityOf(AT_FDCWD, to.c_str());
            if (ours && now && now->dev == ours->dev && now->ino == ours->ino) (void)::unlink(to.c_str());
        }
        return error;
    }

private:
    static int copyBytes(int in, int out, off_t size) {
        // With a seam installed, the first chunk is half the size (at least 1), so copyHalfDone
        // fires midway; for a 10-byte file the first chunk is 5. Otherwise chunks are 1 GiB.
        const bool seam = recoverySeamInstalled();
        bool halfReported = !seam;
        bool fallback = false;
        off_t done = 0;
        for (;;) {
            std::size_t chunk = std::size_t(1) << 30;
            if (!halfReported) chunk = static_cast<std::size_t>(std::max<off_t>(1, size / 2));
            ssize_t n;
            if (!fallback) {
                n = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
                // Switches to read/write only when copy_file_range is unsupported before any byte
                // has been copied. A later failure is returned as an error.
                if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) && done == 0) {
                    fallback = true;
                    continue;
                }
            } else {
                // A 1 MiB buffer per thread, reused across copies on that thread.
                static thread_local std::vector<char> buffer(1 << 20);
                n = ::read(in, buffer.data(), std::min(chunk, buffer.size()));
                if (n > 0) {
                    const char* p = buffer.data();
                    ssize_t left = n;
                    while (left > 0) {
                        const ssize_t w = ::write(out, p, static_cast<std::size_t>(left));
                        if (w < 0) {
                            // An interrupted write retries the same remaining bytes.
                            if (errno == EINTR) continue;
                            return errno;
                        }
                        p += w;
                        left -= w;
                    }
                }
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            // Zero bytes means end of file, which ends a successful copy.
            if (n == 0) return 0;
            done += n;
            if (!halfReported) {
                halfReported = true;
                recoverySeam(RecoverySeam::copyHalfDone);
            }
        }
    }

    // Copies only user-namespace attributes. Names come back as one NUL-separated list, walked
    // name by name. A source attribute that cannot be read is skipped rather than failing the
    // copy.
    static int copyUserAttributes(int in, int out) {
        ssize_t size = ::flistxattr(in, nullptr, 0);
        if (size <= 0) return 0;
        std::vector<char> names(static_cast<std::size_t>(size));
        size = ::flistxattr(in, names.data(), names.size());
        if (size <= 0) return 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(size);) {
            const std::string name(names.data() + i);
            i += name.size() + 1;
            if (!name.starts_with("user.")) continue;
            const ssize_t length = ::fgetxattr(in, name.c_str(), nullptr, 0);
            if (length < 0) continue;
            std::vector<char> value(static_cast<std::size_t>(length));
            const ssize_t got = ::fgetxattr(in, name.c_str(), value.data(), value.size());
            if (got < 0) continue;
            if (::fsetxattr(out, name.c_str(), value.data(), static_cast<std::size_t>(got), 0) != 0) {
                if (errno == ENOTSUP) return 0;  // the destination keeps no attributes
                return errno;
            }
        }
        return 0;
    }
};

}  // namespace

// The extension is kept only when it is in audioExtensions after lowercasing; otherwise it is m4a.
// A dated memo whose title is not automatic gets a date-and-time prefix, because an automatic
// title does not get one.
std::string VoiceMemosWriter::fileName(const Memo& memo) {
    std::string extension = "m4a";
    if (memo.audioName) {
        const std::string ext = platform::text::lowercased(extensionOf(*memo.audioName));
        if (std::find(audioExtensions.begin(), audioExtensions.end(), ext) != audioExtensions.end()) extension = ext;
    }
    std::string base = memo.title;
    if (memo.date && !memo.titleIsAutomatic) base = formatRecoveryDate(*memo.date, "yyyy-MM-dd HH.mm.ss") + " - " + memo.title;
    return RecoveryText::safeFileName(base, "Recording", 120, 200) + "." + extension;
}

// Runs after the user attributes were copied and removes these two from the copy itself without
// following links. Failures are ignored, including when an attribute is absent.
void VoiceMemosWriter::clearCopiedAttributes(const fs::path& copy) {
    (void)::lremovexattr(copy.c_str(), "user.com.apple.quarantine");
    (void)::lremovexattr(copy.c_str(), "user.com.apple.voicememos.audioDigest");
}

std::string VoiceMemosWriter::indexRow(const Memo& memo, const std::string& file) {
    // Dates in the index are written in UTC, in compact form, with a Z suffix.
    const std::string date = memo.date ? formatRecoveryDate(*memo.date, "yyyyMMdd'T'HHmmss'Z'", true) : std::string();
    return cell(memo.title) + "," + cell(date) + "," + cell(durationText(memo.duration)) + "," +
           cell(memo.folder.value_or(std::string())) + "," + cell(file);
}

RecoveryResult VoiceMemosWriter::recoverMemos(const std::vector<Memo>& memos, const SourceAccess& source,
                                              const RecoveryFolder& destination, const RunControl& control) const {
    // An empty list throws before anything is written.
    if (memos.empty()) throw RecoveryError::nothingToWrite();
    RecoveryResult result;
    // The index starts with a UTF-8 byte order mark and uses CR LF line ends.
    std::string index = "\xEF\xBB\xBF" + std::string(indexHeader) + "\r\n";
    int copies = 0;
    for (const Memo& memo : memos) {
        // Throws on cancellation, leaving earlier copies in place and writing no index.
        control.checkCancelled();
        std::optional<fs::path> audio;
        if (memo.audioName && memo.store) {
            if (const auto companion = source.companionFile(*memo.audioName, *memo.store)) {
                struct stat st {};
                // A zero-size companion file counts as no audio.
                if (::stat(companion->url.c_str(), &st) == 0 && st.st_size >= 1) audio = companion->url;
            }
        }
        if (!audio) {
            result.notes.push_back(
                {RecoveryNote::Severity::dropped, memo.title,
                 memo.audioEvicted
                     ? "The audio is stored only in iCloud and is in no backup Quillkeep can reach, so only the title "
                       "and date could be listed, in the index file."
                     : "This recording's audio file is in no backup Quillkeep can reach, so only its title and date "
                       "could be listed, in the index file."});
            // A memo without audio still gets an index row, marked noAudio, but it is not counted.
            index += indexRow(memo, noAudio) + "\r\n";
            continue;
        }
        const fs::path target = destination.uniqueURL(fileName(memo));
        // The seam fires between choosing the name and creating the file, while the chosen path
        // does not exist yet.
        recoverySeam(RecoverySeam::nameChosen);
        fs::path from = *audio;
        // Resolves links so that the copy reads the real file. If resolving fails, the path as
        // found is used.
        if (char* real = ::realpath(audio->c_str(), nullptr)) {
            from = real;
            std::free(real);
        }
        const int error = RecordingCopy::copy(from, target);
        if (error != 0) {
            // A negative code means the source was not a regular file; any other code is an errno
            // value.
            const std::string description = error < 0 ? std::string("not a regular file") : std::strerror(error);
            result.notes.push_back({RecoveryNote::Severity::warning, memo.title,
                                    "This recording could not be copied (" + description +
                                        "). Check that the destination folder has free space and can be written to."});
            // A failed copy gets a warning and no index row.
            continue;
        }
        clearCopiedAttributes(target);
        if (memo.date) {
            const double seconds = memo.date->unixSeconds();
            // The bound keeps the seconds within time_t. Floor keeps the nanoseconds non-negative:
            // 1.25 gives 1 s and 250000000 ns, and -1.25 gives -2 s and 750000000 ns.
            if (std::isfinite(seconds) && std::fabs(seconds) < 9.0e18) {
                const double whole = std::floor(seconds);
                timespec times[2];
                times[0].tv_sec = static_cast<time_t>(whole);
                times[0].tv_nsec = static_cast<long>(std::min(999999999.0, (seconds - whole) * 1e9));
                // The access and modification times are both set to the memo's date.
                times[1] = times[0];
                (void)::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
            }
        }
        result.files.push_back(target);
        ++copies;
        index += indexRow(memo, target.filename().string()) + "\r\n";
    }
    // The index is written last, after all copies, so it lists the final file names that uniqueURL
    // chose.
    result.files.push_back(destination.write(index, "Voice Memos index.csv"));
    if (copies >= 1) {
        result.notes.push_back({RecoveryNote::Severity::info, std::nullopt,
                                "\"Open in Voice Memos\" hands the copied files to the Voice Memos app's own import; you "
                                "can also just keep the files."});
    }
    result.itemCount = copies;
    return result;
}

VoiceMemosImporter::VoiceMemosImporter(Launcher launcher) : launcher(std::move(launcher)) {}

// Any import through this launcher throws VoiceMemosImportError.
VoiceMemosImporter::Launcher VoiceMemosImporter::unavailableLauncher() {
    return [](const fs::path&, const std::vector<std::string>&) -> int {
        throw VoiceMemosImportError("Voice Memos is not available on this system.");
    };
}

// Keeps only files with an audio extension and splits them into batches of at least one, each
// prefixed by "-a" and "Voice Memos". For example, 45 files in batches of 20 give lists of 20, 20
// and 5 paths.
std::vector<std::vector<std::string>> VoiceMemosImporter::openArguments(const std::vector<fs::path>& files, int batchSize) {
    const std::size_t size = static_cast<std::size_t>(std::max(1, batchSize));
    std::vector<std::string> paths;
    for (const fs::path& file : files) {
        const std::string ext = platform::text::lowercased(extensionOf(file.string()));
        if (std::find(VoiceMemosWriter::audioExtensions.begin(), VoiceMemosWriter::audioExtensions.end(), ext) !=
            VoiceMemosWriter::audioExtensions.end())
            paths.push_back(file.string());
    }
    std::vector<std::vector<std::string>> lists;
    for (std::size_t i = 0; i < paths.size(); i += size) {
        std::vector<std::string> list = {"-a", "Voice Memos"};
        list.insert(list.end(), paths.begin() + static_cast<std::ptrdiff_t>(i),
                    paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), i + size)));
        lists.push_back(std::move(list));
    }
    return lists;
}

// Missing files are dropped first. Only batches whose launch returns 0 add to the count, which is
// the number of paths in that batch, excluding the two leading arguments.
int VoiceMemosImporter::importFiles(const std::vector<fs::path>& files) const {
    std::vector<fs::path> present;
    for (const fs::path& file : files) {
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) present.push_back(file);
    }
    int count = 0;
    for (const auto& arguments : openArguments(present, 20)) {
        if (launcher("/usr/bin/open", arguments) == 0) count += static_cast<int>(arguments.size()) - 2;
    }
    return count;
}

int VoiceMemosImporter::runProcess(const fs::path& program, const std::vector<std::string>& arguments) {
    platform::SpawnOptions options;
    options.argv = {program.string()};
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.in = platform::Stdio::inherit;
    options.out = platform::Stdio::inherit;
    options.err = platform::Stdio::inherit;
    platform::ChildProcess child(options);
    child.wait();
    // A child that did not exit normally reports 128 plus exitStatus(), so the result is non-zero
    // and its batch is not counted.
    return child.exited() ? child.exitStatus() : 128 + child.exitStatus();
}

}  // namespace vantor
