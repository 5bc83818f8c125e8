/*
 * Opens a store file read-only: a private copy in place, any other file through a fresh private
 * copy.
 */
#include "exhibit-engine/sqlite/SQLiteReader.h"
#include "recovery-engine/sources/StoreLocation.h"

namespace vantor {

std::shared_ptr<courtleaf::SQLiteReader> StoreFile::openReader() const {
    if (isPrivateCopy) return courtleaf::SQLiteReader::inPlace(url);
    return courtleaf::SQLiteReader::copying(url);
}

}  // namespace vantor
