#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

namespace snapwarden {

// Names that the export creates on a destination disk come from the library
// (album titles, original file names, extensions). These functions turn any
// such text into one creatable path component, and give the form in which
// two names count as the same file name on a case- and width-insensitive disk.
// All functions are pure and safe to call from any thread.
namespace SafeNames {

// Longest name `safe` answers, in UTF-8 bytes: leaves room for a counter
// " (999)" and an extension within one file-name limit.
inline constexpr std::size_t maxSafeBytes = 180;
// The longest file name the Linux file systems and exFAT accept, in bytes.
inline constexpr std::size_t maxFileNameBytes = 255;

// "CON", "PRN", "AUX", "NUL", "COM1".."COM9", "LPT1".."LPT9".
const std::unordered_set<std::string>& reservedDeviceNames();

// The safe form of a name: composed, characters other systems refuse become
// "-", controls and direction marks a space, runs of spaces one, leading and
// trailing dots and spaces removed, device names prefixed with "_", cut to
// `maxSafeBytes`. When nothing is left, `fallback` is used as given (only the
// device-name rule and the cut apply to it).
std::string safe(std::string_view name, std::string_view fallback);

// At most `maxBytes` UTF-8 bytes, cut after a whole character (grapheme);
// a cut text loses trailing dots and spaces; "Untitled" when nothing is left.
std::string truncated(std::string_view name, std::size_t maxBytes);

// The key under which two names collide: ignorable and direction marks
// dropped, Georgian and old Cyrillic letter forms unified, decomposed, case
// and width folded (simple case folding: "ß" stays "ß"), decomposed again.
std::string collisionKey(std::string_view name);

// Path rules for file names. The extension is the text after the last "." of
// the last component; a component starting with its only "." or ending in "."
// has none.
std::string lastPathComponent(std::string_view path);
std::string pathExtension(std::string_view path);
// The name without ".<extension>" (unchanged when it has no extension).
std::string deletingPathExtension(std::string_view name);

// The type of an extension: lower-cased, with jpg/jpeg/jpe as "jpeg" and
// tif/tiff as "tiff".
std::string extensionType(std::string_view ext);

struct StemAndExtension {
    std::string stem;
    std::string ext;
    friend bool operator==(const StemAndExtension&, const StemAndExtension&) = default;
};
// Splits a photo's name given the real extension of its file: the name keeps
// its own extension when it is of the file's type, otherwise the file's real
// extension is used.
StemAndExtension nameAndExtension(std::string_view name, std::string_view realExtension);

struct SafeExtension {
    std::string ext;
    bool addedDat = false;  // ".dat" was added: not a photo or video type
    friend bool operator==(const SafeExtension&, const SafeExtension&) = default;
};
// The ".dat" rule: a safe extension that is a photo or video type, or exactly
// "dat", stays; any other gets ".dat" added (so that no copied file opens as a
// program or a sidecar); an empty one becomes "dat" without being counted.
SafeExtension safeExtension(std::string_view ext);

}  // namespace SafeNames

}  // namespace snapwarden
