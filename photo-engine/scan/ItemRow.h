#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Date.h"

namespace snapwarden {

struct Asset;
struct LibraryScanResult;

// One photo as an item table lists it: name, date and what was found for its original.
struct ItemRow {
    std::int64_t id = 0;  // the asset's pk
    std::string name;     // original file name when known and not empty, else the file name
    std::optional<platform::Date> date;
    std::string status;   // the status text of its originals entry, or "Not checked"
    bool isFine = false;  // original present (or outside the library) with nothing missing

    ItemRow() = default;
    ItemRow(const Asset& asset, const LibraryScanResult& scan);

    friend bool operator==(const ItemRow&, const ItemRow&) = default;
};

}  // namespace snapwarden
