#include "photo-engine/disk/ByteText.h"

#include <langinfo.h>

#include <array>

namespace snapwarden::ByteText {

namespace {

struct Unit {
    const char* name;
    int fractionDigits;
};

// Each unit is 1000 times the one before it, starting at 1000 bytes.
constexpr std::array<Unit, 6> units{{
    {"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2},
}};

using Wide = unsigned __int128;

// numerator / denominator rounded to the nearest integer, halves to even
// (the rounding of the platform's number formatters).
Wide divideRounded(Wide numerator, Wide denominator) {
    Wide quotient = numerator / denominator;
    Wide remainder = numerator % denominator;
    Wide twice = remainder * 2;
    if (twice > denominator || (twice == denominator && (quotient & 1) != 0)) ++quotient;
    return quotient;
}

std::string decimalSeparator() {
    const char* radix = nl_langinfo(RADIXCHAR);
    return (radix && *radix) ? std::string(radix) : std::string(".");
}

std::string digits(Wide value) {
    if (value == 0) return "0";
    std::string text;
    while (value > 0) {
        text.insert(text.begin(), char('0' + int(value % 10)));
        value /= 10;
    }
    return text;
}

}  // namespace

std::string string(std::int64_t byteCount) {
    if (byteCount == 0) return "Zero KB";
    const bool negative = byteCount < 0;
    // The magnitude of INT64_MIN does not fit an int64: take it unsigned.
    const std::uint64_t magnitude =
        negative ? std::uint64_t(0) - std::uint64_t(byteCount) : std::uint64_t(byteCount);
    const std::string sign = negative ? "-" : "";

    if (magnitude < 1000) {
        return sign + std::to_string(magnitude) + (magnitude == 1 ? " byte" : " bytes");
    }

    Wide divisor = 1000;
    for (std::size_t u = 0; u < units.size(); ++u, divisor *= 1000) {
        Wide scale = 1;
        for (int d = 0; d < units[u].fractionDigits; ++d) scale *= 10;
        Wide scaled = divideRounded(Wide(magnitude) * scale, divisor);
        // A value that rounds up to 1000 of this unit is shown in the next one
        // ("1 MB", not "1000 KB").
        if (scaled >= 1000 * scale && u + 1 < units.size()) continue;

        std::string text = sign + digits(scaled / scale);
        if (units[u].fractionDigits > 0) {
            std::string fraction = digits(scaled % scale);
            fraction.insert(0, std::size_t(units[u].fractionDigits) - fraction.size(), '0');
            while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
            if (!fraction.empty()) text += decimalSeparator() + fraction;
        }
        return text + " " + units[u].name;
    }
    return sign + std::to_string(magnitude) + " bytes";  // not reached
}

}  // namespace snapwarden::ByteText
