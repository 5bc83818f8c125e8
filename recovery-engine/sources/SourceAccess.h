#pragma once

#include <optional>
#include <string>
#include <vector>

#include "recovery-engine/sources/StoreLocation.h"
#include "recovery-engine/sources/VantorSource.h"

namespace vantor {

// A place the recovery engine reads an app's data from: this Mac's home
// folder, a Time Machine snapshot, an iPhone or iPad backup, a copied folder.
// Implementations may be shared between threads (hold them in shared_ptr).
class SourceAccess {
public:
    virtual ~SourceAccess() = default;

    // Built on every call: a shared source may change it (an encrypted backup
    // is locked until it is opened), so callers get a value of their own.
    virtual VantorSource source() const = 0;

    // The store files of `location` present in this source, in a stable order;
    // throws VantorError (and then hands out nothing) when the source refuses
    // access or cannot be read.
    virtual std::vector<StoreFile> storeFiles(const StoreLocation& location) const = 0;

    // The file named `name` in the same folder as `beside` (a file this access
    // handed out); none when absent or unreadable. Never throws.
    virtual std::optional<StoreFile> companionFile(const std::string& name, const StoreFile& beside) const = 0;

    // Whether that companion file is present and holds data. The default looks
    // at the size of the file companionFile gives. Never throws.
    virtual bool hasStore(const std::string& name, const StoreFile& beside) const;

    // The location's older places that are present here although nothing was
    // found at their current place. Never throws.
    virtual std::vector<StoreLocation::UnverifiedPlace> unverifiedFinds(const StoreLocation& location) const = 0;
};

}  // namespace vantor
