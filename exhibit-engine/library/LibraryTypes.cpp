/*
 * Orders library conversations newest last date first, then by title, then by id, with text
 * compared by the code points of its NFC form. It also gives the standard home and backup
 * locations, the wording of the ambiguous-contact note, and hash values for source entries built
 * by mixing each field's hash in a fixed order.
 */
#include "exhibit-engine/library/LibraryTypes.h"

#include <algorithm>
#include <functional>

#include "exhibit-engine/readers/MessagesDBSource.h"
#include "platform/Text.h"

namespace courtleaf {

namespace {

// Year 1 of the proleptic calendar: absent last dates sort as this.
constexpr double distantPast = -63113904000.0;

// Absent dates, and those at or before year 1, all map to one value. They tie with each other and
// sort after every dated conversation.
double orderSeconds(const std::optional<platform::Date>& date) {
    if (!date || date->seconds <= distantPast) return distantPast;
    return date->seconds;
}

// -1, 0 or 1 by the code points of the NFC forms (UTF-8 byte order is code point order).
int compareText(const std::string& a, const std::string& b) {
    // Equal byte strings return at once without being normalised.
    if (a == b) return 0;
    const int c = platform::text::nfc(a).compare(platform::text::nfc(b));
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The shifts of seed make the result depend on the order of mixing: mixing a then b differs from b
// then a.
void mix(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

bool LibraryConversation::isOrderedBefore(const LibraryConversation& a, const LibraryConversation& b) {
    const double da = orderSeconds(a.conversation.lastDate), db = orderSeconds(b.conversation.lastDate);
    // The greater date comes first, so newer conversations lead.
    if (da != db) return da > db;
    if (const int t = compareText(a.conversation.title, b.conversation.title); t != 0) return t < 0;
    return compareText(a.id, b.id) < 0;
}

void sortConversations(std::vector<LibraryConversation>& list) {
    // std::sort is not stable; entries keep no fixed order only when dates, titles and ids all
    // compare equal.
    std::sort(list.begin(), list.end(), &LibraryConversation::isOrderedBefore);
}

LibraryLocations LibraryLocations::standard() {
    LibraryLocations locations;
    locations.homeDirectory = MessagesDBSource::currentHome();
    locations.backupRoot = locations.homeDirectory / "Library" / "Application Support" / "MobileSync" / "Backup";
    return locations;
}

std::string LibraryText::ambiguousContact(std::string_view handle, const std::vector<std::string>& names) {
    std::string text(handle);
    text += " belongs to more than one contact in this address book (";
    text += platform::text::joined(names, " / ");
    text += "), so no name is shown for it";
    return text;
}

std::size_t hashValue(const SourceEntry::Kind& kind) {
    std::size_t seed = static_cast<std::size_t>(kind.kind);
    mix(seed, std::hash<std::string>{}(kind.url.native()));
    // The encryption flag is mixed in only for the iPhoneBackup case.
    if (kind.kind == SourceEntry::Kind::Case::iPhoneBackup) mix(seed, kind.isEncrypted ? 1 : 0);
    return seed;
}

std::size_t hashValue(const SourceEntry& entry) {
    std::size_t seed = std::hash<std::string>{}(entry.id);
    mix(seed, hashValue(entry.kind));
    mix(seed, std::hash<std::string>{}(entry.title));
    mix(seed, std::hash<std::string>{}(entry.subtitle));
    mix(seed, entry.isLocked ? 1 : 0);
    // A 1 or 0 marks whether a reason is present, so an entry with a reason hashes apart from one
    // without, whatever the reason's text.
    if (entry.unreadableReason) {
        mix(seed, 1);
        mix(seed, std::hash<std::string>{}(*entry.unreadableReason));
    } else {
        mix(seed, 0);
    }
    // Mixing the count first makes both the number of warnings and their order part of the hash.
    mix(seed, entry.warnings.size());
    for (const auto& w : entry.warnings) mix(seed, std::hash<std::string>{}(w));
    return seed;
}

}  // namespace courtleaf
