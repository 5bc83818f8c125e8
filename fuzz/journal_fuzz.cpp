// libFuzzer target for the change-journal record scanner: the header decoder,
// the CRC check, the payload's property list and the per-object merge, both
// into property maps and into the reader's compact objects. Not
// part of the default build; build it with clang, for example:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. -I/usr/include/libxml2 \
//     fuzz/journal_fuzz.cpp photo-engine/reading/JournalFormat.cpp photo-engine/reading/JournalObjects.cpp \
//     photo-engine/reading/JournalPayload.cpp \
//     photo-engine/disk/CancelToken.cpp \
//     platform/Plist.cpp platform/Text.cpp platform/Files.cpp platform/ReadOnlyView.cpp platform/Date.cpp \
//     -lxml2 -licuuc -licui18n -licudata -lfmt -lz -o journal_fuzz
// Inputs are whole journal files. The first input byte chooses the entity
// whose keys are kept, so every key table is reached. The scan must never
// fail: any crash, leak, sanitizer report or hang is a finding, and so is a
// bad-byte count outside 0 ... the input's size, or a compact merge that
// counts other bad bytes or keeps other objects than the property maps, a
// batched merge that held yet answers otherwise than one record at a time, or a
// payload read in place that reads otherwise than through the property-list
// decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "photo-engine/reading/JournalFormat.h"
#include "photo-engine/reading/JournalObjects.h"

namespace jr = snapwarden::JournalReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto& keys = jr::entityKeys();
    const std::set<std::string>* kept = nullptr;
    if (size > 0 && data[0] % 6 != 5) {
        auto it = keys.find(std::string(jr::entities[data[0] % 6]));
        if (it != keys.end()) kept = &it->second;
    }

    std::map<std::string, jr::Properties> objects;
    const std::int64_t bad = jr::scanRecords(bytes, nullptr, kept,
                                             [&](std::uint64_t kind, const std::string& uuid, jr::Properties&& p) {
                                                 // The reader's merge: delete, replace or merge.
                                                 if (kind == jr::deletedRecord) {
                                                     objects.erase(uuid);
                                                 } else if (kind == jr::completeRecord) {
                                                     objects[uuid] = std::move(p);
                                                 } else {
                                                     auto& entry = objects[uuid];
                                                     for (auto& [k, v] : p) entry.insert_or_assign(k, std::move(v));
                                                 }
                                                 const auto object = objects.find(uuid);
                                                 if (object == objects.end()) return;
                                                 for (const char* list : {"keywords", "assets", "childCollections"}) {
                                                     auto at = object->second.find(list);
                                                     (void)jr::uuidList(at == object->second.end() ? nullptr : &at->second);
                                                 }
                                             },
                                             size > 1 && (data[1] & 1) ? jr::FileKind::change : jr::FileKind::snapshot);
    if (bad < 0 || bad > static_cast<std::int64_t>(size)) std::abort();

    // The same bytes merged into compact objects: the same bad bytes, the same objects.
    const auto fileKind = size > 1 && (data[1] & 1) ? jr::FileKind::change : jr::FileKind::snapshot;
    const auto sameObjects = [&](const auto& compact) {
        if (compact.size() != objects.size()) return false;
        auto it = objects.begin();
        for (const auto& [uuid, object] : compact) {
            if (jr::uuidText(uuid) != it->first) return false;
            ++it;
        }
        return true;
    };
    // And merged a batch at a time, as the journal read merges files: when
    // the batches held, the same bad bytes, counts and objects, to the bit.
    const auto sameBatched = [&](auto compact) {
        jr::ScanCounts counts, batchedCounts;
        auto batched = compact;
        const std::int64_t compactBad = jr::mergeRecords(bytes, nullptr, fileKind, compact, &counts);
        if (compactBad != bad || !sameObjects(compact)) std::abort();
        const auto batchedBad = jr::mergeRecordsBatched(bytes, nullptr, fileKind, batched, &batchedCounts);
        if (batchedBad && (*batchedBad != bad || batched != compact || batchedCounts.withoutPayload != counts.withoutPayload))
            std::abort();
    };
    const std::size_t entity = size > 0 ? data[0] % 6 : 5;
    if (entity == 0) sameBatched(jr::Objects<jr::AssetObject>{});
    else if (entity == 1) sameBatched(jr::Objects<jr::KeywordObject>{});
    else if (entity >= 2 && entity <= 4) sameBatched(jr::Objects<jr::CollectionObject>{});

    // Every payload the scan hands out, read in place and through the
    // decoder: the same answer and the same values.
    const auto samePayloads = [&](auto object) {
        using Object = decltype(object);
        jr::scanPayloads(
            bytes, nullptr,
            [](const jr::RecordHeader&, std::span<const std::uint8_t> payload) {
                Object inPlace, decoded;
                if (jr::decodePayload(payload, inPlace, jr::PayloadPath::inPlace) !=
                        jr::decodePayload(payload, decoded, jr::PayloadPath::decoder) ||
                    !(inPlace == decoded))
                    std::abort();
                return true;
            },
            jr::FileKind::change);
    };
    if (entity == 0) samePayloads(jr::AssetObject{});
    else if (entity == 1) samePayloads(jr::KeywordObject{});
    else samePayloads(jr::CollectionObject{});

    // The header decoder on its own, over a prefix of at most 255 bytes.
    (void)jr::decodeHeader(bytes.subspan(0, size < 255 ? size : 255));
    return 0;
}
