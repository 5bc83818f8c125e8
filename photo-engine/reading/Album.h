#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace snapwarden {

// One album, folder or other collection of a library snapshot.
struct Album {
    // What a collection is. Photos' kind numbers: 2 user album, 4000 folder,
    // 3999 the library's top folder, 1507 smart album, 1505 shared album; any
    // other number is kept as `other`. Not stored, so it has no raw text.
    class Kind {
    public:
        enum class Case { other, album, folder, root, smart, shared };

        constexpr Kind() = default;
        static constexpr Kind other(std::int64_t raw) { return Kind(Case::other, raw); }
        static constexpr Kind album() { return Kind(Case::album, 0); }
        static constexpr Kind folder() { return Kind(Case::folder, 0); }
        static constexpr Kind root() { return Kind(Case::root, 0); }
        static constexpr Kind smart() { return Kind(Case::smart, 0); }
        static constexpr Kind shared() { return Kind(Case::shared, 0); }

        // Photos' raw kind number (ZKIND) as a kind; a user album whose title is
        // an internal progress title becomes `other(2)`.
        static Kind fromPhotosKind(std::int64_t raw, const std::optional<std::string>& title);

        constexpr Case which() const { return case_; }
        // The kind number an `other` carries; absent for the named cases.
        constexpr std::optional<std::int64_t> otherNumber() const {
            return case_ == Case::other ? std::optional<std::int64_t>(raw_) : std::nullopt;
        }
        constexpr bool is(Case c) const { return case_ == c; }

        friend constexpr bool operator==(const Kind& a, const Kind& b) {
            return a.case_ == b.case_ && (a.case_ != Case::other || a.raw_ == b.raw_);
        }

    private:
        constexpr Kind(Case c, std::int64_t raw) : case_(c), raw_(raw) {}
        Case case_ = Case::album;
        std::int64_t raw_ = 0;
    };

    std::int64_t pk = 0;
    std::optional<std::string> uuid;
    std::optional<std::string> title;
    Kind kind;
    std::optional<std::int64_t> parentPK;
    bool isTrashed = false;
    std::vector<std::int64_t> assetPKs;
    int lostEntries = 0;

    Album() = default;
    Album(std::int64_t pk, std::optional<std::string> uuid, std::optional<std::string> title, Kind kind,
          std::optional<std::int64_t> parentPK);

    // The title the user sees: trimmed; "Untitled Folder" / "Untitled Album" when empty.
    std::string displayTitle() const;

    // Whether a title marks one of Photos' internal progress albums: "progress-"
    // followed by at least 4 characters, each a hexadecimal digit (ASCII or
    // full-width, either case) or "-".
    static bool isProgressTitle(const std::optional<std::string>& title);

    friend bool operator==(const Album& a, const Album& b);
};

}  // namespace snapwarden
