/*
 * Writes a count in the default locale's number format, with digit grouping, through ICU.
 */
#include "photo-engine/scan/CountText.h"

#include <memory>

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

namespace snapwarden {

std::string groupedCount(std::int64_t count) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(icu::NumberFormat::createInstance(icu::Locale::getDefault(), status));
    // When ICU cannot create a formatter, the plain digits from std::to_string are returned
    // instead.
    if (U_FAILURE(status) || !format) return std::to_string(count);
    format->setGroupingUsed(true);
    icu::UnicodeString text;
    format->format(static_cast<int64_t>(count), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace snapwarden
