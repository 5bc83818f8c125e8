// The salvage step of the library reader: a damaged private copy rebuilt by
// the recovery shell, the rebuilt database read tolerantly, and what each
// table gave.
#include <algorithm>
#include <string_view>
#include <variant>

#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "photo-engine/disk/ByteText.h"
#include "photo-engine/reading/LibraryReader.h"
#include "photo-engine/reading/ReadError.h"

namespace snapwarden {

namespace fs = std::filesystem;

namespace {

// Closes the rebuilt database's reader when salvageStep leaves by any path after opening it,
// including throws and early files-only returns.
struct ReaderCloser {
    std::shared_ptr<courtleaf::SQLiteReader> reader;
    ~ReaderCloser() {
        if (reader) reader->close();
    }
};

}  // namespace

// Rebuilds the damaged private copy and reads the result tolerantly. Each salvage failure ends in
// a thrown ReadError or a files-only snapshot. A usable rebuild yields a snapshot marked salvaged,
// with its losses listed.
LibrarySnapshot LibraryReader::salvageStep(PrivateDatabaseCopy& copy, const fs::path& library,
                                           const std::string& name, const std::shared_ptr<CancelToken>& cancel) const {
    // Runs before the salvage so the rebuild sees the rewritten header. It returns true only when
    // it rewrote the first 100 bytes, and that choice selects the damage sentence below.
    const bool rebuiltFirstPage = Salvager::repairFirstPage(copy.database());
    const Salvager::Result result = salvager.salvage(copy.database(), copy.folder(), cancel, stallTimeout);
    // Sampled once, after the salvage has returned. A cancel requested during the salvage turns an
    // unusable or refused result into a cancellation instead of a files-only snapshot.
    const bool cancelled = cancel && cancel->isCancelled();

    if (const auto* failure = std::get_if<Salvager::Failure>(&result)) {
        switch (failure->kind) {
            case Salvager::Failure::Kind::noSpace:
                // Lack of space is thrown rather than downgraded, so the caller can report the
                // needed and available byte counts.
                throw ReadError::notEnoughTemporarySpace(failure->needed, failure->available);
            case Salvager::Failure::Kind::unusable:
                if (cancelled) throw ReadError::cancelled();
                return filesOnly(library, name, std::string(tooDamagedMethod));
            case Salvager::Failure::Kind::toolRefused:
                if (cancelled) throw ReadError::cancelled();
                return filesOnly(library, name, std::string(toolRefusedMethod));
            case Salvager::Failure::Kind::cancelled: throw ReadError::cancelled();
        }
    }
    const auto& output = std::get<Salvager::Output>(result);

    ReaderCloser closer;
    try {
        // A rebuilt file that cannot be opened counts as too damaged, not as an error.
        closer.reader = courtleaf::SQLiteReader::inPlace(output.url);
    } catch (...) {
        return filesOnly(library, name, std::string(tooDamagedMethod));
    }
    courtleaf::SQLiteReader& reader = *closer.reader;
    // The closure holds its own shared_ptr to the token, so the stop check stays valid as long as
    // the reader keeps it.
    if (cancel) reader.setStopCheck([token = cancel] { return token->isCancelled(); });
    reader.setQueryTimeout(timing.queryTimeout);

    ResolvedSchema schema;
    try {
        // Resolves in salvaged mode, so a missing Z_PRIMARYKEY or album link makes features
        // unavailable instead of failing.
        schema = ResolvedSchema::resolve(reader, true);
    } catch (const ReadError& error) {
        // A legacy library is reported as such. Every other resolution failure falls back to files
        // only.
        if (error.kind() == ReadError::Case::legacyLibrary) throw;
        std::string method(noPhotosMethod);
        // With 3 unassigned rows, the method becomes the no-photos sentence followed by " 3
        // database rows survived, …".
        if (output.unassigned >= 1) method += unassignedAddition(output.unassigned);
        return filesOnly(library, name, std::move(method));
    } catch (...) {
        std::string method(noPhotosMethod);
        if (output.unassigned >= 1) method += unassignedAddition(output.unassigned);
        return filesOnly(library, name, std::move(method));
    }

    LibrarySnapshot snapshot(library, name);
    snapshot.schema = schema.summary;
    snapshot.notes = copy.notes();
    // The copy's own notes come first, then those from schema resolution.
    snapshot.notes.insert(snapshot.notes.end(), schema.notes.begin(), schema.notes.end());
    snapshot.damage = DamageReport{};
    snapshot.damage.severity = DamageReport::Severity::salvaged;
    snapshot.damage.method = std::string(rebuiltFirstPage ? firstPageSentence : rebuiltSentence) +
                             std::string(linksSentence);
    snapshot.damage.rowsRehomed = output.rehomed;

    ReadContext context(false, cancel);
    if (mountedVolumes) context.mountedVolumes = mountedVolumes;
    try {
        // Fills the snapshot and records per-table counts, unreadable tables and losses in the
        // context. tableLosses and the loss list read these afterwards.
        readDatabase(reader, schema, snapshot, context);
    } catch (const courtleaf::Cancelled&) {
        throw ReadError::cancelled();
    } catch (const ReadError&) {
        throw;
    } catch (...) {
        // Unlike the resolution fallback, this files-only method carries no unassigned-rows
        // sentence.
        return filesOnly(library, name, std::string(noPhotosMethod));
    }

    using Loss = DamageReport::Loss;
    auto& losses = snapshot.damage.losses;
    // Losses are listed in a fixed order: unreadable bytes, an early stop of the reading shell
    // (count 0), unassigned rows, then whatever the read recorded.
    if (copy.badBytes() > 0)
        losses.push_back(Loss{Loss::Kind::databaseBytesUnreadable, copy.badBytes(), holesLoss(copy.badBytes())});
    // The salvager sets toolFailed when the reading shell did not exit normally with status 0.
    if (output.toolFailed) losses.push_back(Loss{Loss::Kind::rowsNotAssigned, 0, std::string(earlyStopLoss)});
    if (output.unassigned >= 1)
        losses.push_back(Loss{Loss::Kind::rowsNotAssigned, output.unassigned, unassignedLoss(output.unassigned)});

    snapshot.damage.tables = tableLosses(schema, context);
    losses.insert(losses.end(), context.losses.begin(), context.losses.end());
    return snapshot;
}

// Produces one TableLoss per purpose whose table was resolved, in the order of the rows below.
// Absent tables are skipped. Link tables have no entity and so never get a highest known ID.
std::vector<DamageReport::TableLoss> LibraryReader::tableLosses(const ResolvedSchema& schema,
                                                                const ReadContext& context) {
    struct Row {
        std::string_view purpose;
        std::optional<std::string> table;
        std::optional<std::string_view> entity;
    };
    auto joinTable = [](const std::optional<ResolvedSchema::Join>& join) -> std::optional<std::string> {
        if (!join) return std::nullopt;
        return join->table;
    };
    const Row rows[] = {
        {"Photos and videos",
         schema.assetTable.empty() ? std::nullopt : std::optional<std::string>(schema.assetTable), "Asset"},
        {"Photo details", schema.attributesTable, "AdditionalAssetAttributes"},
        {"Captions", schema.descriptionTable, "AssetDescription"},
        {"Albums and folders", schema.albumTable, "GenericAlbum"},
        {"Album contents", joinTable(schema.albumJoin), std::nullopt},
        {"Keywords", schema.keywordTable, "Keyword"},
        {"Keyword links", joinTable(schema.keywordJoin), std::nullopt},
        {"People", schema.personTable, "Person"},
        {"Faces", schema.faceTable, "DetectedFace"},
    };

    std::vector<DamageReport::TableLoss> losses;
    for (const auto& row : rows) {
        if (!row.table) continue;
        DamageReport::TableLoss loss;
        loss.table = *row.table;
        loss.purpose = std::string(row.purpose);
        // rowsRead stays unset when the read recorded no count for the table.
        if (auto count = context.counts.find(*row.table); count != context.counts.end()) loss.rowsRead = count->second;
        if (row.entity) {
            if (auto highest = schema.highestIDs.find(std::string(*row.entity)); highest != schema.highestIDs.end())
                loss.highestKnownID = highest->second;
            // Core Data counts keys on the root of an entity tree: in Photos 5
            // the photo rows are "Asset" below "GenericAsset", whose count is
            // the one that grows.
            if (*row.entity == "Asset") {
                // If Asset's highest key is 120 and GenericAsset's is 450, the loss reports 450.
                // If only GenericAsset is known, max(0, 450) still gives 450.
                if (auto root = schema.highestIDs.find("GenericAsset"); root != schema.highestIDs.end())
                    loss.highestKnownID = std::max(loss.highestKnownID.value_or(0), root->second);
            }
        }
        loss.unreadable = context.unreadable.count(*row.table) > 0;
        losses.push_back(std::move(loss));
    }
    return losses;
}

// --- Texts -------------------------------------------------------------------

std::string LibraryReader::unassignedAddition(std::int64_t count) {
    // Begins with a space because it is appended directly after a method sentence.
    return " " + std::to_string(count) +
           " database rows survived, but with nothing to say which table they belong to, and Snapwarden does not "
           "guess.";
}

std::string LibraryReader::holesLoss(std::int64_t bytes) {
    // ByteText::string renders the byte count as readable text in front of the sentence.
    return ByteText::string(bytes) +
           " of the database could not be read from the disk. What was in those places is lost; everything around "
           "them was read.";
}

std::string LibraryReader::unassignedLoss(std::int64_t count) {
    return std::to_string(count) + " damaged database rows could not be matched to a table and are lost.";
}

}  // namespace snapwarden
