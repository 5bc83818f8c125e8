/*
 * Builds and compares album records. It maps Photos' raw kind number to a Kind, gives the title
 * the user sees, and recognises internal progress titles by decoding the title one UTF-8 scalar at
 * a time. fromPhotosKind relies on isProgressTitle to turn such a user album into other(2).
 * Equality compares the texts through sameText and every other field directly.
 */
#include "photo-engine/reading/Album.h"

#include <utility>

#include "photo-engine/reading/TextEquality.h"
#include "platform/Text.h"

namespace snapwarden {

namespace {

// Decodes one scalar of UTF-8 at `i` and moves past it; -1 for a bad sequence.
long nextScalar(const std::string& s, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(s[i++]);
    // The lead byte gives the number of continuation bytes: 0xxxxxxx none, 110xxxxx one, 1110xxxx
    // two, 11110xxx three. Any other lead, such as a stray continuation byte or 0xF8 and up, is a
    // bad sequence.
    int extra = b0 < 0x80 ? 0 : (b0 & 0xE0) == 0xC0 ? 1 : (b0 & 0xF0) == 0xE0 ? 2 : (b0 & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0) return -1;
    // 0x3F >> extra keeps only the payload bits of the lead byte: with two extra bytes the mask is
    // 0x0F, so a lead of 0xE2 starts the scalar at 2.
    long cp = extra == 0 ? b0 : (b0 & (0x3F >> extra));
    for (int n = 0; n < extra; ++n) {
        // A missing or non-continuation byte ends the decode with -1, which isProgressCharacter
        // rejects, so the title fails.
        if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    }
    return cp;
}

bool isProgressCharacter(long c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-' ||
           (c >= 0xFF10 && c <= 0xFF19) ||  // full-width digits
           (c >= 0xFF21 && c <= 0xFF26) ||  // full-width A to F
           (c >= 0xFF41 && c <= 0xFF46);    // full-width a to f
}

}  // namespace

Album::Kind Album::Kind::fromPhotosKind(std::int64_t raw, const std::optional<std::string>& title) {
    switch (raw) {
        // A progress title keeps the raw number 2 in other(2), so it compares unequal to album()
        // while otherNumber() still gives 2.
        case 2: return isProgressTitle(title) ? other(2) : album();
        case 4000: return folder();
        case 3999: return root();
        case 1507: return smart();
        case 1505: return shared();
        default: return other(raw);
    }
}

Album::Album(std::int64_t pk, std::optional<std::string> uuid, std::optional<std::string> title, Kind kind,
             std::optional<std::int64_t> parentPK)
    : pk(pk), uuid(std::move(uuid)), title(std::move(title)), kind(kind), parentPK(parentPK) {}

std::string Album::displayTitle() const {
    std::string trimmed = title ? platform::text::trimWhitespaceAndNewlines(*title) : std::string();
    if (!trimmed.empty()) return trimmed;
    return kind.is(Kind::Case::folder) ? "Untitled Folder" : "Untitled Album";
}

bool Album::isProgressTitle(const std::optional<std::string>& title) {
    static constexpr std::string_view prefix = "progress-";
    // compare on a title shorter than the prefix compares the whole title and is unequal, so
    // "prog" is rejected here.
    if (!title || title->compare(0, prefix.size(), prefix) != 0) return false;
    std::size_t i = prefix.size();
    std::size_t count = 0;
    while (i < title->size()) {
        if (!isProgressCharacter(nextScalar(*title, i))) return false;
        ++count;
    }
    // Counts scalars, not bytes: "progress-ＡＢＣＤ" holds four full-width letters in 12 bytes, counts
    // 4 and passes.
    return count >= 4;
}

bool operator==(const Album& a, const Album& b) {
    return a.pk == b.pk && detail::sameText(a.uuid, b.uuid) && detail::sameText(a.title, b.title) &&
           a.kind == b.kind && a.parentPK == b.parentPK && a.isTrashed == b.isTrashed &&
           a.assetPKs == b.assetPKs && a.lostEntries == b.lostEntries;
}

}  // namespace snapwarden
