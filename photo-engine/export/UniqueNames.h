#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace snapwarden {

// The folder names given so far inside one parent folder. Names compare by
// their collision key (SafeNames::collisionKey), so names differing only in
// case, width or composition are told apart by a counter: "Trip (2)".
struct FolderNames {
    std::unordered_set<std::string> used;         // collision keys given
    std::unordered_map<std::string, int> next;    // key of a wanted name -> counter to try first

    // Takes a safe folder name; answers it, or it with the next free counter,
    // and records it. The answer stays within SafeNames::maxFileNameBytes.
    std::string allocate(std::string_view name);
};

// The file names given so far inside one folder: a photo's main file, its
// companions and its sidecar share one stem ("IMG_1 (2).HEIC", "IMG_1 (2).MOV",
// "IMG_1 (2).xmp").
struct NameAllocator {
    std::unordered_set<std::string> used;         // collision keys of every file name given
    std::unordered_map<std::string, int> next;    // key of stem U+0001 extension -> counter

    struct Names {
        std::string stem;                        // the stem to use for the main file and sidecar
        std::vector<std::string> companionNames;  // one whole file name per companion, in order
        friend bool operator==(const Names&, const Names&) = default;
    };

    // Takes a safe stem, a safe extension (never "xmp") and the companions'
    // safe extensions. Every name answered, counter and extension included,
    // stays within SafeNames::maxFileNameBytes when the extensions come from
    // SafeNames::safeExtension: a long stem is cut at a character boundary.
    Names allocate(std::string_view stem, std::string_view ext, const std::vector<std::string>& companionExts);
};

}  // namespace snapwarden
