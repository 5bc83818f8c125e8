/*
 * Builds the short texts the documents print about an export's sources and owner. Owner handles
 * are cleaned by cleanedOwnerHandle and looked for first in the sources, then in messages the
 * owner sent. participantHandles reduces them to one display form per identity through
 * HandleIdentity and displayHandle. Source descriptions and system versions come from each
 * SourceInfo's kind, path, label and version. No state is kept between calls.
 */
#include "exhibit-engine/bundle/SourceTexts.h"

#include <filesystem>

#include "exhibit-engine/model/HandleIdentity.h"
#include "platform/Text.h"
#include "platform/TextUnicode.h"

namespace courtleaf {

namespace {

// Either flag makes a message the owner's; ownerHandle and participantHandles both use this test.
bool sentByOwner(const Message& m) { return m.isFromMe || m.sender.isMe; }

// Trailing slashes go first, so "/a/b/" gives "b"; the root stays "/" and an empty path gives "",
// which sourceDescription leaves out.
std::string lastPathComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/") return p;
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

// Absent, blank or "me" in any letter case means no usable handle: "  Me " gives none, " +1 555 "
// gives "+1 555".
std::optional<std::string> cleanedOwnerHandle(const std::optional<std::string>& handle) {
    if (!handle) return std::nullopt;
    std::string trimmed = platform::text::trimWhitespaceAndNewlines(*handle);
    if (trimmed.empty() || platform::text::lowercased(trimmed) == "me") return std::nullopt;
    return trimmed;
}

// The first source with a usable owner handle decides; only when no source has one is the first
// owner-sent message with a usable handle taken.
std::optional<std::string> ownerHandle(const std::vector<SourceInfo>& sources, const std::vector<Message>& messages) {
    for (const SourceInfo& s : sources) {
        if (auto h = cleanedOwnerHandle(s.ownerHandle)) return h;
    }
    for (const Message& m : messages) {
        if (!sentByOwner(m)) continue;
        if (auto h = cleanedOwnerHandle(m.sender.handle)) return h;
    }
    return std::nullopt;
}

std::vector<std::string> participantHandles(const std::vector<SourceInfo>& sources,
                                            const std::vector<Message>& messages) {
    // Candidates come in the order ownerHandle searches, with exact-text repeats dropped by the
    // set.
    std::vector<std::string> candidates;
    std::set<std::string> gathered;
    auto gather = [&](const std::optional<std::string>& handle) {
        if (auto h = cleanedOwnerHandle(handle); h && gathered.insert(*h).second) candidates.push_back(*h);
    };
    for (const SourceInfo& s : sources) gather(s.ownerHandle);
    for (const Message& m : messages) {
        if (sentByOwner(m)) gather(m.sender.handle);
    }
    std::vector<std::string> accepted;
    std::vector<std::string> result;
    // A candidate is skipped when its normalized key was accepted already or
    // HandleIdentity::matches pairs it with an accepted key, so the first spelling seen of an
    // identity is kept.
    for (const std::string& candidate : candidates) {
        const std::string key = HandleIdentity::normalize(candidate);
        bool skip = false;
        for (const std::string& a : accepted) {
            if (a == key || HandleIdentity::matches(a, candidate)) {
                skip = true;
                break;
            }
        }
        if (skip) continue;
        accepted.push_back(key);
        result.push_back(displayHandle(candidate));
    }
    return result;
}

// Scalars in the listed set, including the three listed code points, are dropped; every other
// scalar keeps its original bytes.
std::string strippingPhoneFormatting(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    platform::text::forEachScalar(text, [&](char32_t c, std::size_t offset, std::size_t length) {
        switch (c) {
            case U' ': case U'-': case U'(': case U')': case U'.': case 0x00A0: case 0x2009: case 0x202F:
                return;
            default:
                out.append(text.substr(offset, length));
        }
    });
    return out;
}

// Handles with '@' are only trimmed. Others keep the stripped form only when it is an optional '+'
// and at least one ASCII digit: " +1 (555) 010-2000 " gives "+15550102000", while "John" or a lone
// "+" come back trimmed.
std::string displayHandle(std::string_view handle) {
    std::string t = platform::text::trimWhitespaceAndNewlines(handle);
    if (t.find('@') != std::string::npos) return t;
    const std::string s = strippingPhoneFormatting(t);
    const std::string_view digits = (!s.empty() && s[0] == '+') ? std::string_view(s).substr(1) : std::string_view(s);
    if (digits.empty()) return t;
    for (char c : digits) {
        if (c < '0' || c > '9') return t;
    }
    return s;
}

std::vector<std::string> sourceNotesForDisplay(const std::vector<std::string>& notes) {
    static const std::string from = "Calls not available: the call history could not be read, so no calls are included";
    static const std::string to = "Calls not available from this source: its call history could not be read";
    std::vector<std::string> result;
    for (std::string note : notes) {
        // The search resumes past each replacement, so the new wording is never matched again.
        for (std::size_t at = note.find(from); at != std::string::npos; at = note.find(from, at + to.size())) {
            note.replace(at, from.size(), to);
        }
        // Notes equal to an earlier result are dropped, keeping first-seen order.
        bool seen = false;
        for (const std::string& r : result) seen = seen || r == note;
        if (!seen) result.push_back(std::move(note));
    }
    return result;
}

std::set<std::string> decryptedCopyPaths(const std::vector<SourceFingerprint>& fingerprints) {
    std::set<std::string> paths;
    for (const SourceFingerprint& f : fingerprints) {
        if (f.isDecryptedCopy) paths.insert(f.sourcePath);
    }
    return paths;
}

std::string sourceDescription(const SourceInfo& source, bool encrypted) {
    // Names of nine or more grapheme clusters keep an ellipsis and their last eight: "abcdefghijk"
    // gives "ID …defghijk"; eight clusters are shown whole.
    auto details = [&] {
        std::vector<std::string> parts;
        if (encrypted) parts.push_back("encrypted");
        const std::string name = lastPathComponent(source.path);
        if (!name.empty()) {
            const auto clusters = platform::text::graphemeClusters(name);
            if (clusters.size() >= 9) {
                std::string tail;
                for (std::size_t i = clusters.size() - 8; i < clusters.size(); ++i) tail += clusters[i];
                parts.push_back("ID \u2026" + tail);
            } else {
                parts.push_back("ID " + name);
            }
        }
        std::string joined;
        for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? ", " : "") + parts[i];
        return joined;
    };
    // Only the two backup kinds carry details, in parentheses when there are any; a kind that no
    // case matches falls back to the label.
    switch (source.kind) {
        case SourceKind::macMessages:
            return "Messages on this Mac";
        case SourceKind::whatsAppMac:
            return "WhatsApp for Mac";
        case SourceKind::whatsAppExport:
            return source.label.empty() ? "WhatsApp chat export file" : source.label;
        case SourceKind::iPhoneBackup: {
            const std::string d = details();
            return d.empty() ? "iPhone backup" : "iPhone backup (" + d + ")";
        }
        case SourceKind::whatsAppBackup: {
            const std::string d = details();
            return d.empty() ? "WhatsApp in iPhone backup" : "WhatsApp in iPhone backup (" + d + ")";
        }
    }
    return source.label;
}

std::optional<std::string> systemVersionText(const SourceInfo& source) {
    if (!source.systemVersion) return std::nullopt;
    const std::string version = platform::text::trimHorizontalSpace(*source.systemVersion);
    if (version.empty()) return std::nullopt;
    std::string system;
    switch (source.kind) {
        case SourceKind::iPhoneBackup:
        case SourceKind::whatsAppBackup:
            system = "iOS";
            break;
        case SourceKind::macMessages:
        case SourceKind::whatsAppMac:
            system = "macOS";
            break;
        case SourceKind::whatsAppExport:
            break;
    }
    if (system.empty()) return version;
    const std::string lower = platform::text::lowercased(version);
    const std::string lowerSystem = platform::text::lowercased(system);
    // The prefix is skipped when the version already starts with it in any letter case: "17.4"
    // gives "iOS 17.4", "macOS 14.2" stays.
    if (lower.rfind(lowerSystem, 0) == 0) return version;
    return system + " " + version;
}

}  // namespace courtleaf
