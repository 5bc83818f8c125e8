#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace testsupport {

// Builds synthetic Photos libraries: "<name>.photoslibrary" with
// "database/Photos.sqlite" laid out the way Photos lays it out for a model
// version, and the original files under "originals/<X>/".
//
// Three table layouts follow the real databases:
//   model version below 14000: Photos 5 (ZGENERICASSET, entity Asset below
//       GenericAsset; faces name the photo and person in ZASSET / ZPERSON);
//   14000 to 16999: ZASSET (faces still ZASSET / ZPERSON);
//   17000 and above (19xxx, 27xxxxxxx): ZASSET, faces ZASSETFORFACE / ZPERSONFORFACE.
// Entity numbers, link-table names (Z_<album ent>ASSETS, Z_1KEYWORDS) and the
// Core Data bookkeeping (Z_PRIMARYKEY, Z_METADATA with a binary plist holding
// PLModelVersion) match those versions.
//
// Keys are handed out from 1 per table in the order things are added, unless
// the description names its own. A root folder (ZKIND 3999) and the trash album
// (ZKIND 3998) are added first, as Photos does; albums and folders without a
// parent go into the root folder.
class PhotosLibraryBuilder {
public:
    // A value put into a column as it is, for rows Photos would never write.
    struct Null {};
    using Value = std::variant<Null, std::int64_t, double, std::string, std::vector<std::uint8_t>>;
    // Column name (as in the schema, upper case) to value.
    using Overrides = std::map<std::string, Value>;

    enum class Layout { genericAsset, asset, assetForFace };

    struct Photo {
        std::optional<std::int64_t> pk;          // default: the next key
        std::optional<std::string> uuid;         // default: a new upper-case UUID
        std::optional<std::string> directory;    // default: the UUID's first character
        std::optional<std::string> fileName;     // default: "<UUID>.<extension>"
        std::string extension = "jpeg";
        std::optional<std::string> originalFileName;  // default: "IMG_<pk>.JPG"
        std::optional<std::string> title;
        std::optional<std::string> caption;      // a description record when set
        std::vector<std::string> keywords;       // titles; keywords are made as needed
        std::vector<std::int64_t> people;        // person keys; one face each
        std::optional<double> dateCreated = 600'000'000.0;  // seconds since 2001
        std::optional<double> dateModified;
        std::optional<double> dateAdded;
        bool favorite = false;
        bool hidden = false;
        bool trashed = false;
        std::int64_t kind = 0;                   // 0 photo, 1 video
        std::int64_t kindSubtype = 0;            // 2 Live Photo
        std::optional<double> latitude;
        std::optional<double> longitude;
        std::int64_t savedAssetType = 3;         // 10 referenced, 4 shared-album item
        std::optional<double> cloudBatchPublishDate;
        bool hasAdjustments = false;
        std::optional<std::int64_t> timeZoneOffset;
        std::optional<std::int64_t> originalFileSize;  // default: the written file's size
        std::optional<std::string> fingerprint;  // ZORIGINALSTABLEHASH or ZMASTERFINGERPRINT
        bool withDetails = true;                 // an additional-details row
        // Resources: the original (data-store subtype 1) with its availability.
        bool withResource = true;
        std::int64_t localAvailability = 1;      // 1 on this disk, -1 not
        std::optional<std::int64_t> remoteAvailability = 1;
        std::optional<std::int64_t> partnerSubtype;  // 3 or 17: a companion resource
        // A referenced original: a bookmark on a named volume.
        std::optional<std::string> referencedVolume;
        std::optional<std::string> referencedPath;   // relative to the volume (or absolute)
        std::optional<std::int64_t> cloudMasterState;  // a cloud-master row (3 = only in iCloud)
        // The original file itself.
        bool writeFile = true;
        std::optional<std::string> fileContents;  // default: a few bytes naming the UUID
        Overrides overrides;                      // raw values for the photo row
    };

    struct AlbumSpec {
        std::optional<std::int64_t> pk;
        std::optional<std::string> title;
        std::int64_t kind = 2;                    // 2 album, 4000 folder, 1507 smart, 1505 shared ...
        std::optional<std::int64_t> parent;       // default: the root folder (when there is one)
        bool noParent = false;                    // leave ZPARENTFOLDER NULL
        bool trashed = false;
        std::optional<std::string> uuid;          // default: a new UUID
        std::vector<std::int64_t> photos;         // in album order
        std::vector<std::int64_t> order;          // Z_FOK values; default 1024, 2048, ...
        Overrides overrides;
    };

    struct Person {
        std::optional<std::int64_t> pk;
        std::optional<std::string> fullName;
        std::optional<std::string> displayName;
        std::optional<std::int64_t> mergeTarget;
        Overrides overrides;
    };

    explicit PhotosLibraryBuilder(std::int64_t modelVersion = 16320);
    ~PhotosLibraryBuilder();
    PhotosLibraryBuilder(const PhotosLibraryBuilder&) = delete;
    PhotosLibraryBuilder& operator=(const PhotosLibraryBuilder&) = delete;

    Layout layout() const { return layout_; }
    std::int64_t modelVersion() const { return modelVersion_; }
    // Table names of this layout ("ZASSET" or "ZGENERICASSET"; "Z_28ASSETS" ...).
    std::string assetTable() const;
    std::string albumLinkTable() const;
    std::string keywordLinkTable() const;
    std::string faceAssetColumn() const;
    std::string facePersonColumn() const;

    // Content. Each returns the key given.
    std::int64_t addPhoto(Photo photo);
    std::int64_t addPhoto();
    std::int64_t addAlbum(AlbumSpec album);
    std::int64_t addAlbum(const std::string& title, std::vector<std::int64_t> photos = {},
                          std::optional<std::int64_t> parent = std::nullopt);
    std::int64_t addFolder(const std::string& title, std::optional<std::int64_t> parent = std::nullopt);
    std::int64_t addKeyword(const std::string& title);  // the existing key for a known title
    std::int64_t addPerson(Person person);
    std::int64_t addPerson(const std::string& fullName);
    void addFace(std::int64_t photo, std::optional<std::int64_t> person, bool inTrash = false);
    // A raw keyword link (details key, keyword key), e.g. to a keyword that is gone.
    void addKeywordLink(std::int64_t detailsKey, std::int64_t keywordKey);
    // A raw album link (album key, photo key, order), e.g. to a photo that is gone.
    void addAlbumLink(std::int64_t album, std::int64_t photo, std::int64_t order);
    // Adds `count` plain photos (no files unless `withFiles`); for large fixtures.
    std::vector<std::int64_t> addPhotos(int count, bool withFiles = false);

    std::int64_t rootFolderPK() const { return rootPK_; }
    // The details (ZADDITIONALASSETATTRIBUTES) key of a photo, when it has one.
    std::optional<std::int64_t> detailsKey(std::int64_t photo) const;
    std::string uuidOf(std::int64_t photo) const;

    // Knobs for unusual and damaged databases.
    PhotosLibraryBuilder& withoutRootFolder();
    PhotosLibraryBuilder& withoutPrimaryKeyTable();
    PhotosLibraryBuilder& withoutMetadata();
    // Z_PLIST bytes as given (for texts, XML plists, junk).
    PhotosLibraryBuilder& metadataPlist(std::string bytes);
    // PLModelVersion stored as a text instead of an integer.
    PhotosLibraryBuilder& modelVersionAsText(bool asText = true);
    PhotosLibraryBuilder& withoutAlbumLink();
    PhotosLibraryBuilder& withoutAlbumLinkOrder();
    PhotosLibraryBuilder& withoutTable(const std::string& table);
    // Leaves a column out of a table (table as named in this layout).
    PhotosLibraryBuilder& withoutColumn(const std::string& table, const std::string& column);
    // Z_MAX of an entity, instead of the highest key used.
    PhotosLibraryBuilder& highestID(const std::string& entity, std::int64_t maxID);
    // SQL run on the finished database (before it is closed).
    PhotosLibraryBuilder& afterBuild(std::string sql);
    // Real bookmark tables have no ZVOLUME column; this adds one (bookmarks then
    // name their volume row there as well as on the resource).
    PhotosLibraryBuilder& withBookmarkVolumeColumn();
    // Puts the database in write-ahead-log mode and leaves the changes of the
    // afterBuild SQL in "Photos.sqlite-wal" (no checkpoint).
    PhotosLibraryBuilder& keepChangesInWal(bool keep = true);

    // Writes "<folder>/<name>.photoslibrary" and returns its path.
    std::filesystem::path build(const std::filesystem::path& folder, const std::string& name = "Test") const;
    // Writes only the database file.
    void writeDatabase(const std::filesystem::path& databasePath) const;

private:
    struct Entity {
        std::int64_t ent;
        std::string name;
        std::int64_t super;
    };

    std::int64_t ent(const std::string& name) const;
    std::int64_t assetEnt() const;  // the entity photo rows carry (Asset)
    std::int64_t assetRootEnt() const;  // the entity link columns name (GenericAsset or Asset)
    void createTables();
    std::string metadataBytes() const;
    std::int64_t nextKey(const std::string& table, std::optional<std::int64_t> wanted);
    void insert(const std::string& table, const Overrides& values);
    void exec(const std::string& sql) const;

    std::int64_t modelVersion_;
    Layout layout_;
    sqlite3* db_ = nullptr;  // the whole content, every column, in memory
    std::map<std::string, sqlite3_stmt*> statements_;  // insert statements by SQL text
    std::vector<Entity> entities_;
    std::map<std::string, std::set<std::string>> columns_;
    std::map<std::string, std::int64_t> lastKey_;
    std::map<std::string, std::int64_t> keywordByTitle_;
    std::map<std::int64_t, std::int64_t> detailsByPhoto_;
    std::map<std::int64_t, std::string> uuidByPhoto_;
    std::map<std::string, std::int64_t> volumeByName_;
    struct File {
        std::string relativePath;
        std::string contents;
    };
    std::vector<File> files_;
    std::int64_t rootPK_ = 2;
    bool rootRemoved_ = false;
    bool noPrimaryKey_ = false;
    bool noMetadata_ = false;
    bool versionAsText_ = false;
    std::optional<std::string> plistBytes_;
    bool noAlbumLink_ = false;
    bool noAlbumLinkOrder_ = false;
    bool bookmarkVolumeColumn_ = false;
    std::set<std::string> droppedTables_;
    std::set<std::pair<std::string, std::string>> droppedColumns_;
    std::map<std::string, std::int64_t> highestIDs_;
    std::vector<std::string> afterSQL_;
    bool keepWal_ = false;
};

}  // namespace testsupport
