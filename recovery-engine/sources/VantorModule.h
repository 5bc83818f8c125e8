#pragma once

#include <vector>

#include "recovery-engine/sources/RunControl.h"
#include "recovery-engine/sources/ScanReport.h"
#include "recovery-engine/sources/SourceAccess.h"
#include "recovery-engine/sources/StoreLocation.h"
#include "recovery-engine/sources/VantorSource.h"

namespace vantor {

// One app's store reader. Readers keep no state between calls, so any thread
// may use them.
class VantorModule {
public:
    virtual ~VantorModule() = default;

    // The app whose store this reader reads; the same every time.
    virtual VantorAppID app() const = 0;

    // Where the app's store lives; a constant per reader (see StandardLocations).
    virtual StoreLocation storeLocation() const = 0;

    // Reads the store files located in `source` (as its storeFiles gave them
    // for storeLocation(); never empty) into items. Reads only; checks
    // `control` between steps and throws VantorError::cancelled once it is
    // cancelled; throws VantorError when the store cannot be read; records
    // problems that do not stop the reading with control.warn.
    virtual std::vector<StoreItem> items(const SourceAccess& source, const std::vector<StoreFile>& files,
                                         RunControl& control) const = 0;
};

}  // namespace vantor
