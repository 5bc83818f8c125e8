/*
 * Builds an export's base file name from an optional label, the title and the message date range,
 * with the label and title scrubbed by the redaction terms. Creates a folder under the destination
 * with a number added when the name is taken. Renames a written file to its NFC spelling without
 * replacing any other file.
 */
#include "exhibit-engine/bundle/ExportNames.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "exhibit-engine/bundle/ExportError.h"
#include "platform/TextUnicode.h"
#include "platform/Text.h"
#include "platform/TextUnicode.h"
#include "platform/UUID.h"

namespace fs = std::filesystem;
namespace tu = platform::text;

namespace courtleaf::BundleExporter {

namespace {

std::string pathText(const fs::path& p) { return platform::text::repairUTF8(p.native()); }

}  // namespace

WholeSecondDateFormatter dateFormatter(const std::string& pattern, const ZoneRef& timeZone) {
    return WholeSecondDateFormatter::make(pattern, timeZone);
}

std::string baseName(const std::optional<std::string>& label, const std::string& title,
                     const std::vector<Message>& messages, const ZoneRef& timeZone, platform::Date exportDate,
                     const RedactionTerms& terms) {
    const auto day = dateFormatter("yyyy-MM-dd", timeZone);
    std::string range;
    // With no messages the range is the export day. Otherwise it runs from the earliest to the
    // latest message day, and it becomes a single day when both format the same.
    if (messages.empty()) {
        range = day.format(exportDate);
    } else {
        const auto [earliest, latest] = std::minmax_element(
            messages.begin(), messages.end(), [](const Message& a, const Message& b) { return a.date < b.date; });
        const std::string from = day.format(earliest->date), to = day.format(latest->date);
        range = from == to ? from : from + " to " + to;
    }
    const auto scrub = [&](const std::string& text) { return terms.isEmpty() ? text : terms.redact(text); };

    const std::string labelPart = label ? safeFileName(scrub(*label), "", 60, 28) : std::string();
    std::string titlePart = safeFileName(scrub(title), "Messages", 150, 120);

    const std::string rest = (labelPart.empty() ? std::string() : labelPart + " - ") + " - " + range;
    // The title gets what the label, separators and range leave of 72 UTF-16 units and 140 bytes,
    // never less than 12 units or 16 bytes. A 30-unit rest leaves 42 units; an 80-unit rest is
    // clamped to 12.
    const long long unitRoom = std::max<long long>(72 - tu::utf16Length(rest), 12);
    const long long byteRoom = std::max<long long>(140 - static_cast<long long>(rest.size()), 16);
    if (tu::utf16Length(titlePart) > unitRoom || static_cast<long long>(titlePart.size()) > byteRoom) {
        // Three bytes and one unit are held back for the U+2026 ellipsis, which is three bytes in
        // UTF-8 and one UTF-16 unit.
        titlePart = truncateName(titlePart, static_cast<std::size_t>(byteRoom - 3), static_cast<std::size_t>(unitRoom - 1), false);
        if (titlePart.empty()) titlePart = "Messages";
        titlePart += "\u2026";
    }
    std::string joined;
    // Empty parts are skipped, so no separator is doubled when the label is absent.
    for (const std::string* part : std::initializer_list<const std::string*>{&labelPart, &titlePart, &range}) {
        if (part->empty()) continue;
        if (!joined.empty()) joined += " - ";
        joined += *part;
    }
    return safeFileName(joined, "Messages - " + range, 140, 72);
}

fs::path makeFolder(const fs::path& destination, const std::string& baseName) {
    const std::string name = platform::text::nfc(baseName);
    // Tries the plain name, then "(2)" up to "(10000)". Only an existing folder moves on to the
    // next number; any other mkdir error throws at once.
    for (int n = 1; n <= 10000; ++n) {
        const std::string candidate = n == 1 ? name : name + " (" + std::to_string(n) + ")";
        const fs::path path = destination.native() + "/" + candidate;
        if (::mkdir(path.c_str(), 0755) == 0) return path;
        if (errno != EEXIST || n == 10000) throw ExportError::cannotCreateFolder(pathText(path));
    }
    throw ExportError::cannotCreateFolder(pathText(destination));  // not reached
}

void precomposeName(const fs::path& file) {
    const std::string current = file.filename().native();
    const std::string composed = platform::text::nfc(current);
    // A name with no byte above 0x7F is already NFC, so no rename is needed.
    if (std::none_of(composed.begin(), composed.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
        return;
    if (composed == current) return;  // already the NFC bytes
    const std::string folder = file.parent_path().native();
    const std::string temporary = folder + "/.courtleaf-rename-" + platform::newUUIDString();
    const std::string target = folder + "/" + composed;
    // Moving to a temporary name first frees the old spelling. On a file system that treats both
    // spellings as one name, the no-replace step then does not find the file itself at the target.
    if (::rename(file.c_str(), temporary.c_str()) != 0) throw ExportError::fileNotWritten(pathText(file));

    // Linux names are bytes: a different file spelled in NFC may already be
    // there, and it must never be replaced.
    bool moved = ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
    if (!moved && (errno == EINVAL || errno == ENOSYS)) {
        // The file system refuses the flag: a link never replaces either.
        if (::link(temporary.c_str(), target.c_str()) == 0) {
            ::unlink(temporary.c_str());
            moved = true;
        }
    }
    if (!moved) {
        (void)::rename(temporary.c_str(), file.c_str());
        throw ExportError::fileNotWritten(pathText(file));
    }
}

}  // namespace courtleaf::BundleExporter
