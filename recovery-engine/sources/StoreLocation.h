#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace courtleaf {
class SQLiteReader;
}

// Where an app's store lives: places in a Mac home folder, places in an iPhone
// or iPad backup, and older Mac places that are reported but never read.
namespace vantor {

struct StoreLocation {
    // A place in a Mac home folder; paths are relative to the home folder.
    struct MacPath {
        struct File {
            std::string path;
            friend bool operator==(const File&, const File&) = default;
        };
        struct FilesIn {  // files directly in `directory` named prefix...suffix
            std::string directory, prefix, suffix;
            friend bool operator==(const FilesIn&, const FilesIn&) = default;
        };
        struct NestedFile {  // `name` inside each folder directly in `directory`
            std::string directory, name;
            friend bool operator==(const NestedFile&, const NestedFile&) = default;
        };

        std::variant<File, FilesIn, NestedFile> place;

        static MacPath file(std::string path) { return {File{std::move(path)}}; }
        static MacPath filesIn(std::string directory, std::string prefix, std::string suffix) {
            return {FilesIn{std::move(directory), std::move(prefix), std::move(suffix)}};
        }
        static MacPath nestedFile(std::string directory, std::string name) {
            return {NestedFile{std::move(directory), std::move(name)}};
        }
        friend bool operator==(const MacPath&, const MacPath&) = default;
    };

    // A place in an iPhone or iPad backup, named by domain and relative path.
    struct BackupPath {
        struct File {
            std::string domain, path;
            friend bool operator==(const File&, const File&) = default;
        };
        struct Files {  // regular files of `domain` (any domain when none) named prefix...suffix
            std::optional<std::string> domain;
            std::string prefix, suffix;
            friend bool operator==(const Files&, const Files&) = default;
        };

        std::variant<File, Files> place;

        static BackupPath file(std::string domain, std::string path) {
            return {File{std::move(domain), std::move(path)}};
        }
        static BackupPath files(std::optional<std::string> domain, std::string prefix, std::string suffix) {
            return {Files{std::move(domain), std::move(prefix), std::move(suffix)}};
        }
        friend bool operator==(const BackupPath&, const BackupPath&) = default;
    };

    // Where an older macOS kept one part of the data, in a layout the readers
    // have not been checked against; `checked` is the current place of that part.
    struct UnverifiedPlace {
        std::string part;  // as the user reads it, e.g. "Safari tab groups"
        std::string path;  // relative to the home folder
        MacPath checked;
        friend bool operator==(const UnverifiedPlace&, const UnverifiedPlace&) = default;
    };

    std::vector<MacPath> mac;
    std::vector<BackupPath> backup;
    std::vector<UnverifiedPlace> unverified;

    friend bool operator==(const StoreLocation&, const StoreLocation&) = default;
};

// One located store file.
struct StoreFile {
    std::filesystem::path url;  // the file to open
    std::string name;           // its path within its source (backup: domain "/" path)
    bool isPrivateCopy = false; // already a private copy nothing else uses

    // Opens it as a read-only database: a private copy where it is, any other
    // file through a private copy of its own (the file itself stays untouched).
    // Throws SQLiteReaderError.
    std::shared_ptr<courtleaf::SQLiteReader> openReader() const;

    friend bool operator==(const StoreFile&, const StoreFile&) = default;
};

// The locations the four app readers declare. Exact on purpose: Calendar is in
// "Library/Calendar/" in a backup but "Library/Calendars/" in the older Mac
// place; Safari's bookmarks are "Bookmarks.plist" on a Mac, "Bookmarks.db" in a
// backup.
namespace StandardLocations {
StoreLocation contacts();
StoreLocation safari();
StoreLocation calendarReminders();
StoreLocation voiceMemos();
}  // namespace StandardLocations

}  // namespace vantor

#define VANTOR_DECLARE_HASH(T)                        \
    template <>                                       \
    struct std::hash<T> {                             \
        std::size_t operator()(const T& value) const; \
    };
VANTOR_DECLARE_HASH(vantor::StoreLocation::MacPath)
VANTOR_DECLARE_HASH(vantor::StoreLocation::BackupPath)
VANTOR_DECLARE_HASH(vantor::StoreLocation::UnverifiedPlace)
VANTOR_DECLARE_HASH(vantor::StoreLocation)
VANTOR_DECLARE_HASH(vantor::StoreFile)
#undef VANTOR_DECLARE_HASH
