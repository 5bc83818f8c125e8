// The collections of the database read: captions, keywords, People and their
// faces, albums and folders with their contents, albums that lost their folder,
// and what a tolerant read counts as lost among them.
#include <algorithm>
#include <map>
#include <utility>

#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "photo-engine/reading/DatabaseReadState.h"
#include "photo-engine/reading/SQLIdentifier.h"
#include "platform/Text.h"

namespace snapwarden::detail {

using courtleaf::SQLiteRow;
using LossKind = DamageReport::Loss::Kind;


// --- Phase 3: captions -----------------------------------------------------------

void readCaptions(DatabaseReadState& s) {
    // The schema must have resolved a description table before this runs, since the optional is
    // read without a check.
    const std::string& table = *s.schema.descriptionTable;
    // A schema without ZASSETATTRIBUTES selects NULL as ATTR, so every row then falls back to
    // descriptionMap to reach its details row.
    std::string sql = std::string("SELECT Z_PK, ") +
                      (s.schema.descriptionColumns.count("zassetattributes") ? "ZASSETATTRIBUTES" : "NULL") +
                      " AS ATTR, ZLONGDESCRIPTION FROM " + quotedIdentifier(table);
    // Indices are looked up by name, not by SELECT position: c[1] is the caption text and c[2] the
    // details key.
    RowColumns<3> byName({"Z_PK", "ZLONGDESCRIPTION", "ATTR"});
    RowCount count(s.context.counts, table);
    DatabaseRead::readStep(s.context, table, [&] {
        s.reader.query(sql, {}, [&](const SQLiteRow& row) {
            const auto& c = byName.of(row);
            count.add();
            auto key = row.int64(c[0]);
            // Every description key read is remembered, even one with no text, so accountLostLinks
            // can tell a caption read as empty from one whose row is lost.
            if (key) s.descriptionsSeen.insert(*key);
            auto text = row.repairedString(c[1]);
            if (!text || text->empty()) return;
            auto details = row.int64(c[2]);
            // Without a direct details link, the description's own key is looked up in
            // descriptionMap (description key to details key); a row with neither is dropped.
            if (!details) {
                if (!key) return;
                auto found = s.descriptionMap.find(*key);
                if (found == s.descriptionMap.end()) return;
                details = found->second;
            }
            // Details row to asset key; a caption whose chain breaks at any link is skipped, not
            // counted as a loss.
            auto assetKey = s.detailsMap.find(*details);
            if (!assetKey) return;
            if (Asset* a = s.asset(*assetKey)) a->caption = std::move(*text);
        });
    });
}

// --- Phase 4: keywords -------------------------------------------------------------

void readKeywords(DatabaseReadState& s) {
    const std::string& table = *s.schema.keywordTable;
    const auto& join = *s.schema.keywordJoin;
    DatabaseRead::readStep(s.context, table, [&] {
        // Titles are read before the links below, which look each keyword up in keywordTitles; a
        // keyword with a missing or empty title is never stored.
        s.reader.query("SELECT Z_PK, ZTITLE FROM " + quotedIdentifier(table), {}, [&](const SQLiteRow& row) {
            ++s.context.counts[table];
            auto key = row.int64("Z_PK");
            auto title = row.repairedString("ZTITLE");
            if (key && title && !title->empty()) s.keywordTitles[*key] = std::move(*title);
        });
    });
    std::string sql = "SELECT " + quotedColumn(join.table, join.left) + " AS A, " +
                      quotedColumn(join.table, join.right) + " AS K FROM " + quotedIdentifier(join.table);
    RowColumns<2> links({"A", "K"});
    RowCount linkCount(s.context.counts, join.table);
    DatabaseRead::readStep(s.context, join.table, [&] {
        s.reader.query(sql, {}, [&](const SQLiteRow& row) {
            const auto& c = links.of(row);
            linkCount.add();
            auto details = row.int64(c[0]);
            auto keyword = row.int64(c[1]);
            if (!details || !keyword) return;
            auto title = s.keywordTitles.find(*keyword);
            // A link to a keyword absent from keywordTitles, including one whose title was empty,
            // counts as a lost link; a link whose details row maps to no asset does not.
            if (title == s.keywordTitles.end()) {
                ++s.lostKeywordLinks;
                return;
            }
            auto assetKey = s.detailsMap.find(*details);
            if (!assetKey) return;
            if (Asset* a = s.asset(*assetKey)) a->keywords.push_back(title->second);
        });
    });
    // The count is kept in both modes, but only a tolerant read reports it.
    if (!s.context.strict && s.lostKeywordLinks >= 1)
        s.addLoss(LossKind::keywordLinksWithoutKeyword, s.lostKeywordLinks,
                  countText(s.lostKeywordLinks,
                            " keyword links point at a keyword that is lost, so those photos lost that keyword."));
}

// --- Phase 5: People --------------------------------------------------------------

void readPeople(DatabaseReadState& s) {
    const std::string& persons = *s.schema.personTable;
    const std::string& faces = *s.schema.faceTable;
    // selectList turns a column the person table lacks into NULL AS that column, so the lookups
    // below find each name in every schema version.
    std::string sql =
        "SELECT Z_PK, " +
        platform::text::joined(DatabaseRead::selectList({"ZFULLNAME", "ZDISPLAYNAME", "ZMERGETARGETPERSON"}, persons,
                                        s.schema.personColumns), ",") +
        " FROM " + quotedIdentifier(persons);
    DatabaseRead::readStep(s.context, persons, [&] {
        s.reader.query(sql, {}, [&](const SQLiteRow& row) {
            ++s.context.counts[persons];
            auto key = row.int64("Z_PK");
            if (!key) return;
            s.personsSeen.insert(*key);
            // Merge targets are recorded before the name check, so a person without a name still
            // passes its merge on to personNameOf.
            if (auto target = row.int64("ZMERGETARGETPERSON")) s.merges[*key] = *target;
            // The full name wins; the display name is used only when the full name is missing or
            // all whitespace, and _UNKNOWN_ is treated as no name.
            std::string full = platform::text::trimWhitespaceAndNewlines(row.repairedString("ZFULLNAME").value_or(""));
            std::string name = !full.empty() ? std::move(full)
                                             : platform::text::trimWhitespaceAndNewlines(
                                                   row.repairedString("ZDISPLAYNAME").value_or(""));
            if (!name.empty() && name != "_UNKNOWN_") s.personNames[*key] = std::move(name);
        });
    });

    std::string faceSQL = "SELECT " + quotedColumn(faces, *s.schema.faceAssetColumn) + " AS A, " +
                          quotedColumn(faces, *s.schema.facePersonColumn) + " AS P FROM " + quotedIdentifier(faces);
    DatabaseRead::readStep(s.context, faces, [&] {
        // Faces in the trash no longer name anyone on the photo.
        if (s.reader.columns(faces).count("zisintrash")) faceSQL += " WHERE coalesce(ZISINTRASH, 0) = 0";
        RowColumns<2> byName({"A", "P"});
        RowCount count(s.context.counts, faces);
        // Each person's name worked out once (merges and names no longer
        // change here), with whether it is in the list of all names yet.
        struct Resolved {
            const std::string* name;
            bool listed;
        };
        // Keyed by person key, so a person on 1,000 faces has personNameOf called once; the
        // pointer it returned is reused for every later face of that person.
        std::unordered_map<std::int64_t, Resolved> resolved;
        s.reader.query(faceSQL, {}, [&](const SQLiteRow& row) {
            const auto& c = byName.of(row);
            count.add();
            auto assetKey = row.int64(c[0]);
            auto person = row.int64(c[1]);
            if (!assetKey || !person) return;
            Asset* a = s.asset(*assetKey);
            // A face whose photo record is missing is counted as its own loss, before its person
            // is looked at.
            if (!a) {
                ++s.facesWithoutPhoto;
                return;
            }
            auto known = resolved.find(*person);
            if (known == resolved.end())
                known = resolved.emplace(*person, Resolved{personNameOf(*person, s.merges, s.personNames), false}).first;
            const std::string* name = known->second.name;
            // With no name, only a person absent from the person table counts as lost; a known
            // person who simply has no name, or only _UNKNOWN_, is skipped quietly.
            if (!name) {
                if (!s.personsSeen.count(*person)) ++s.facesWithoutPerson;
                return;
            }
            // A photo lists each name once even when several faces resolve to the same name.
            if (std::find(a->people.begin(), a->people.end(), *name) == a->people.end()) a->people.push_back(*name);
            // The listed flag makes allNames receive each person's name once rather than once per
            // face.
            if (!known->second.listed) {
                s.allNames.insert(*name);
                known->second.listed = true;
            }
        });
    });

    // In a tolerant read this runs even after the face table failed, giving the names gathered so
    // far.
    s.snapshot.people.assign(s.allNames.begin(), s.allNames.end());

    // Face losses are counted in both modes, but only a tolerant read reports them.
    if (s.context.strict) return;
    if (s.facesWithoutPerson >= 1)
        s.addLoss(LossKind::facesWithoutPerson, s.facesWithoutPerson,
                  countText(s.facesWithoutPerson,
                            " faces belong to a person whose name record is lost, so those photos may have lost a "
                            "name."));
    if (s.facesWithoutPhoto >= 1)
        s.addLoss(LossKind::facesWithoutPhoto, s.facesWithoutPhoto,
                  countText(s.facesWithoutPhoto, " faces belong to a photo whose record is lost."));
}

// --- Phase 6: albums and folders ---------------------------------------------------

void readAlbums(DatabaseReadState& s) {
    const std::string& table = *s.schema.albumTable;
    std::string sql = "SELECT Z_PK, " +
                      platform::text::joined(DatabaseRead::selectList({"ZUUID", "ZTITLE", "ZKIND", "ZPARENTFOLDER", "ZTRASHEDSTATE"},
                                                      table, s.schema.albumColumns), ",") +
                      " FROM " + quotedIdentifier(table);
    DatabaseRead::readStep(s.context, table, [&] {
        s.reader.query(sql, {}, [&](const SQLiteRow& row) {
            ++s.context.counts[table];
            auto key = row.int64("Z_PK");
            // A row without a key or a Photos kind cannot be classified; it is left out and only
            // counted, reported later by accountAlbumsWithoutKind.
            auto raw = row.int64("ZKIND");
            if (!key || !raw) {
                ++s.context.albumsWithoutKind;
                return;
            }
            auto title = row.repairedString("ZTITLE");
            Album::Kind kind = Album::Kind::fromPhotosKind(*raw, title);
            // Only user albums count toward userAlbumRows, the number accountLostLinks uses as the
            // rows the album link table should back.
            if (kind.is(Album::Kind::Case::album)) ++s.context.userAlbumRows;
            Album album(*key, row.string("ZUUID"), std::move(title), kind, row.int64("ZPARENTFOLDER"));
            auto trashed = row.int64("ZTRASHEDSTATE");
            album.isTrashed = trashed && *trashed != 0;
            // Recorded before push_back, so the index equals the new album's position in s.albums.
            s.albumIndex[*key] = s.albums.size();
            s.albums.push_back(std::move(album));
        });
    });
}

// --- Phase 7: album contents -------------------------------------------------------

void readAlbumContents(DatabaseReadState& s) {
    const auto& join = *s.schema.albumJoin;
    std::string sql = "SELECT " + quotedColumn(join.table, join.left) + " AS L, " +
                      quotedColumn(join.table, join.right) + " AS R" +
                      (join.order ? ", " + quotedColumn(join.table, *join.order) + " AS O" : std::string(", NULL AS O")) +
                      " FROM " + quotedIdentifier(join.table);
    RowColumns<3> byName({"L", "R", "O"});
    RowCount count(s.context.counts, join.table);
    DatabaseRead::readStep(s.context, join.table, [&] {
        // When a row count is available, the links vector is sized up front from it.
        if (auto rows = tableRowCount(s.reader, join.table)) reserveFresh(s.links, static_cast<std::size_t>(*rows));
        s.reader.query(sql, {}, [&](const SQLiteRow& row) {
            const auto& c = byName.of(row);
            count.add();
            auto album = row.int64(c[0]);
            auto photo = row.int64(c[1]);
            if (!album || !photo) return;
            // Stored as album, order, photo, so sorting groups the links by album first.
            s.links.emplace_back(*album, row.int64(c[2]).value_or(0), *photo);
        });
    });

    // By album, then the album's own order, then photo key.
    std::sort(s.links.begin(), s.links.end());
    // Each photo's and album's list made once at its length.
    {
        // The first pass only counts, per asset and per album, the links the second pass will
        // append, so each albumPKs and assetPKs is reserved once instead of growing link by link.
        std::vector<std::uint32_t> perAsset(s.assets.size()), perAlbum(s.albums.size());
        for (const auto& [albumKey, order, photoKey] : s.links) {
            auto album = s.albumIndex.find(albumKey);
            if (album == s.albumIndex.end()) continue;
            if (Asset* a = s.asset(photoKey)) {
                // The asset's index is its offset in s.assets, which relies on s.asset returning a
                // pointer into that vector.
                ++perAsset[static_cast<std::size_t>(a - s.assets.data())];
                ++perAlbum[album->second];
            }
        }
        for (std::size_t i = 0; i < perAsset.size(); ++i)
            if (perAsset[i]) s.assets[i].albumPKs.reserve(s.assets[i].albumPKs.size() + perAsset[i]);
        for (std::size_t i = 0; i < perAlbum.size(); ++i)
            if (perAlbum[i]) s.albums[i].assetPKs.reserve(s.albums[i].assetPKs.size() + perAlbum[i]);
    }
    // Links to an album key that was not read are dropped without a count; links to a missing
    // photo leave a lost entry on the album.
    for (const auto& [albumKey, order, photoKey] : s.links) {
        auto album = s.albumIndex.find(albumKey);
        if (album == s.albumIndex.end()) continue;
        Album& target = s.albums[album->second];
        if (Asset* a = s.asset(photoKey)) {
            target.assetPKs.push_back(photoKey);
            a->albumPKs.push_back(albumKey);
        } else {
            ++target.lostEntries;
            ++s.missingPhotos;
        }
    }
    // clear alone keeps the capacity; shrink_to_fit asks to release what may be a large buffer.
    s.links.clear();
    s.links.shrink_to_fit();

    // Photos leaves untitled, empty user albums behind; nobody made them.
    std::erase_if(s.albums, [](const Album& a) {
        return a.kind.is(Album::Kind::Case::album) && !a.title && a.assetPKs.empty() && a.lostEntries == 0;
    });

    if (!s.context.strict && s.missingPhotos >= 1)
        s.addLoss(LossKind::albumEntriesWithoutPhoto, s.missingPhotos,
                  countText(s.missingPhotos,
                            " album entries point at a photo whose record is lost. The albums concerned are marked."));
}

// --- Phase 8: albums without their folder (tolerant read) --------------------------

void rehomeOrphanAlbums(DatabaseReadState& s) {
    // An orphan names a parent key that is not among the albums read; a root album is never an
    // orphan.
    auto isOrphan = [&](const Album& a) {
        return a.parentPK && !s.albumIndex.count(*a.parentPK) && !a.kind.is(Album::Kind::Case::root);
    };
    std::map<std::int64_t, std::int64_t> orphansByParent;
    bool hasRoot = false;
    for (const auto& a : s.albums) {
        if (a.kind.is(Album::Kind::Case::root)) hasRoot = true;
        if (isOrphan(a)) ++orphansByParent[*a.parentPK];
    }
    // Without a root album, the parent most orphans name stands for the lost
    // top folder: its children were at the top level all along.
    std::optional<std::int64_t> lostRoot;
    // Ties go to the smallest parent key, because orphansByParent is ordered by key and only a
    // strictly larger count replaces best. Example: counts {5:4, 12:1} make 5 the lost root.
    if (!hasRoot) {
        std::int64_t best = 0;
        for (const auto& [parent, count] : orphansByParent)
            if (count > best) best = count, lostRoot = parent;
    }
    std::int64_t moved = 0;
    for (auto& a : s.albums) {
        if (!isOrphan(a)) continue;
        // Every orphan goes to the top level, but children of the lost root are not counted as
        // moved: with counts {5:4, 12:1} moved is 1. With a root album present, lostRoot is empty
        // and every orphan counts.
        if (a.parentPK != lostRoot) ++moved;
        a.parentPK.reset();
    }
    if (moved >= 1)
        s.addLoss(LossKind::albumsWithoutParent, moved,
                  countText(moved, " albums or folders lost the folder they were in and are shown at the top level."));
}

// --- Phase 12: the collections' part of a tolerant read's accounting -----------------

void accountLostLinks(DatabaseReadState& s) {
    std::int64_t lostCaptions = 0;
    // A description that descriptionMap knows but the caption step never read means its caption
    // row is lost; one whose details row or asset is missing is not counted.
    for (const auto& [description, details] : s.descriptionMap) {
        if (s.descriptionsSeen.count(description)) continue;
        auto assetKey = s.detailsMap.find(details);
        if (!assetKey) continue;
        if (Asset* a = s.asset(*assetKey)) {
            a->lostDetails.insert(Asset::LostDetail::caption);
            ++lostCaptions;
        }
    }
    if (lostCaptions >= 1)
        s.addLoss(LossKind::captionsLost, lostCaptions, countText(lostCaptions, " photos had a caption that is lost."));

    const std::int64_t photos = static_cast<std::int64_t>(s.assets.size());
    const auto& keywordJoin = s.schema.keywordJoin;
    // The keyword link table is judged against the number of keyword rows read; a schema with no
    // keyword join passes nullopt as the table.
    if (DatabaseRead::linksLost(keywordJoin ? std::optional<std::string>(keywordJoin->table) : std::nullopt,
                                s.count(s.schema.keywordTable), s.context)) {
        s.loseForEveryAsset(Asset::LostDetail::keywords);
        s.addLoss(LossKind::linksLost, photos,
                  "The links between photos and keywords are lost, so no photo shows its keywords.");
    }
    const auto& albumJoin = s.schema.albumJoin;
    if (DatabaseRead::linksLost(albumJoin ? std::optional<std::string>(albumJoin->table) : std::nullopt,
                                s.context.userAlbumRows, s.context)) {
        s.loseForEveryAsset(Asset::LostDetail::albums);
        s.addLoss(LossKind::linksLost, photos,
                  "The links between albums and photos are lost, so the albums show as empty.");
    }
    // The face table is judged against the number of person rows read.
    if (DatabaseRead::linksLost(s.schema.faceTable, s.count(s.schema.personTable), s.context)) {
        s.loseForEveryAsset(Asset::LostDetail::people);
        s.addLoss(LossKind::linksLost, photos,
                  "The links between photos and People are lost, so no photo shows a name.");
    }
}

// Marks the lost details without adding a loss entry; having no album join at all is treated like
// an unreadable one, while having no face table marks nothing.
void accountUnreadableCollections(DatabaseReadState& s) {
    const auto& albumJoin = s.schema.albumJoin;
    if (!albumJoin || s.context.unreadable.count(albumJoin->table)) s.loseForEveryAsset(Asset::LostDetail::albums);
    const auto& faces = s.schema.faceTable;
    if (faces && s.context.unreadable.count(*faces)) s.loseForEveryAsset(Asset::LostDetail::people);
}

// Reports the rows readAlbums skipped for lacking a key or kind; the count is kept in the context.
void accountAlbumsWithoutKind(DatabaseReadState& s) {
    std::int64_t count = s.context.albumsWithoutKind;
    if (count >= 1)
        s.addLoss(LossKind::albumsWithoutKind, count,
                  countText(count, " album rows were too damaged to tell what they are and were left out."));
}

}  // namespace snapwarden::detail
