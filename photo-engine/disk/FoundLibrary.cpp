/*
 * Gives a found library its origin equality, display texts and hashes. Origins compare and hash by
 * kind alone, except Time Machine ones, where the backup date and title count as well, so hashing
 * agrees with equality. placeText and noDatabaseNote turn the origin, volume, format and journal
 * flag into the sentences the user reads.
 */
#include "photo-engine/disk/FoundLibrary.h"

#include <functional>

namespace snapwarden {

namespace {

// Folds a value into a running seed, so the order of mixing matters: the same values mixed in
// another order give another hash.
void mix(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T>
void mixOptional(std::size_t& seed, const std::optional<T>& value) {
    // Mixing the presence flag first keeps an absent value apart from a present one whose own hash
    // is zero.
    mix(seed, value.has_value());
    if (value) mix(seed, std::hash<T>{}(*value));
}

}  // namespace

bool operator==(const FoundLibrary::Origin& a, const FoundLibrary::Origin& b) {
    if (a.kind != b.kind) return false;
    // Origins of the other kinds are equal on kind alone; any backupDate or title they carry is
    // ignored.
    if (a.kind != FoundLibrary::Origin::Kind::timeMachine) return true;
    return a.backupDate == b.backupDate && a.title == b.title;
}

std::string_view toString(FoundLibrary::Origin::Kind kind) {
    switch (kind) {
    case FoundLibrary::Origin::Kind::timeMachine: return "timeMachine";
    case FoundLibrary::Origin::Kind::volume: return "volume";
    case FoundLibrary::Origin::Kind::picked: return "picked";
    case FoundLibrary::Origin::Kind::home: return "home";
    }
    // A value outside the enumerators falls back to "volume".
    return "volume";
}

std::string FoundLibrary::placeText() const {
    switch (origin.kind) {
    case Origin::Kind::timeMachine: return origin.title;
    // A volume origin without volume info, as when the volume was unreadable, reads "On a disk".
    case Origin::Kind::volume: return volume ? "On " + volume->name : "On a disk";
    case Origin::Kind::picked: return "Chosen by you";
    case Origin::Kind::home: return "On this Mac";
    }
    return "On a disk";
}

std::optional<std::string> FoundLibrary::noDatabaseNote() const {
    if (format != LibraryFormat::noDatabase) return std::nullopt;
    // With journals, metadata is still read from them; only the opening differs, since a backup is
    // expected to lack its database.
    if (hasJournals) {
        const std::string opening = origin.isTimeMachine()
                                        ? "No database here, as is normal for a Time Machine backup."
                                        : "No database here.";
        return opening +
               " Snapwarden reads albums, folders, captions, keywords, favourites and dates from the change "
               "journals Photos keeps beside it. People names are not included.";
    }
    // Without journals, only a backup gets a note; a noDatabase library found elsewhere answers
    // none.
    if (origin.isTimeMachine()) {
        return std::string(
            "Only photo files were found in this backup: it has no database and no change journals, so no "
            "albums, captions or names can be read from it.");
    }
    return std::nullopt;
}

}  // namespace snapwarden

std::size_t std::hash<snapwarden::FoundLibrary::Origin>::operator()(
    const snapwarden::FoundLibrary::Origin& origin) const noexcept {
    using Kind = snapwarden::FoundLibrary::Origin::Kind;
    // The case numbers are those of the declaration: timeMachine 0 ... home 3.
    std::size_t seed = static_cast<std::size_t>(origin.kind);
    // Only Time Machine origins mix in date and title, as operator== compares them only for that
    // kind.
    if (origin.kind == Kind::timeMachine) {
        snapwarden::mix(seed, std::hash<double>{}(origin.backupDate.seconds));
        snapwarden::mix(seed, std::hash<std::string>{}(origin.title));
    }
    return seed;
}

// Mixes all ten fields the defaulted equality compares, in declaration order; the modification
// date enters by its presence and its seconds value.
std::size_t std::hash<snapwarden::FoundLibrary>::operator()(const snapwarden::FoundLibrary& library) const noexcept {
    std::size_t seed = std::hash<std::string>{}(library.url.native());
    snapwarden::mix(seed, std::hash<std::string>{}(library.name));
    snapwarden::mix(seed, std::hash<snapwarden::FoundLibrary::Origin>{}(library.origin));
    snapwarden::mix(seed, static_cast<std::size_t>(library.format));
    snapwarden::mixOptional(seed, library.volume);
    snapwarden::mixOptional(seed, library.databaseBytes);
    snapwarden::mix(seed, library.databaseModified.has_value());
    if (library.databaseModified) snapwarden::mix(seed, std::hash<double>{}(library.databaseModified->seconds));
    snapwarden::mixOptional(seed, library.accessProblem);
    snapwarden::mix(seed, library.databaseExcludedFromBackups);
    snapwarden::mix(seed, library.hasJournals);
    return seed;
}
