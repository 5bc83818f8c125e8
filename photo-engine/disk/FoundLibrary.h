#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "photo-engine/disk/LibraryFormat.h"
#include "photo-engine/disk/VolumeInfo.h"
#include "platform/Date.h"

namespace snapwarden {

// A library the finder found: where it is, how it came to be found, its
// layout, its volume and what is known of its database.
struct FoundLibrary {
    // Where a library was found. `backupDate` and `title` belong to
    // `timeMachine` only and take no part in comparing the other kinds.
    struct Origin {
        enum class Kind { timeMachine, volume, picked, home };

        Kind kind = Kind::volume;
        platform::Date backupDate;  // the snapshot's date
        std::string title;          // the snapshot's display title

        static Origin timeMachine(platform::Date backupDate, std::string title) {
            return {Kind::timeMachine, backupDate, std::move(title)};
        }
        static Origin volume() { return {Kind::volume, {}, {}}; }
        static Origin picked() { return {Kind::picked, {}, {}}; }
        static Origin home() { return {Kind::home, {}, {}}; }

        bool isTimeMachine() const { return kind == Kind::timeMachine; }
        friend bool operator==(const Origin& a, const Origin& b);
    };

    std::filesystem::path url;       // the library folder, as it was inspected
    std::string name;                // its last component without the extension
    Origin origin;
    LibraryFormat format = LibraryFormat::modern;
    std::optional<VolumeInfo> volume;               // absent when unreadable
    std::optional<std::int64_t> databaseBytes;      // size of database/Photos.sqlite
    std::optional<platform::Date> databaseModified; // whole seconds; absent with the size
    std::optional<std::string> accessProblem;       // the access-refused text
    bool databaseExcludedFromBackups = false;       // the database folder is marked so
    bool hasJournals = false;                       // an asset change journal has content

    friend bool operator==(const FoundLibrary&, const FoundLibrary&) = default;

    // The identity in lists: the path as text.
    const std::string& id() const { return url.native(); }

    // Where the library is, for the library list and the results.
    std::string placeText() const;
    // What a library without a database offers; none for the other layouts.
    std::optional<std::string> noDatabaseNote() const;
};

std::string_view toString(FoundLibrary::Origin::Kind kind);

}  // namespace snapwarden

template <>
struct std::hash<snapwarden::FoundLibrary::Origin> {
    std::size_t operator()(const snapwarden::FoundLibrary::Origin& origin) const noexcept;
};

template <>
struct std::hash<snapwarden::FoundLibrary> {
    std::size_t operator()(const snapwarden::FoundLibrary& library) const noexcept;
};
