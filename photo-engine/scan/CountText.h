#pragma once

#include <cstdint>
#include <string>

namespace snapwarden {

// A count as the user's locale writes numbers (with digit grouping: 12,345 in
// English). Falls back to plain digits when the locale's formatter is unavailable.
std::string groupedCount(std::int64_t count);

}  // namespace snapwarden
