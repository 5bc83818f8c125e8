// libFuzzer target for the salvage's statement filter: the splitter, the
// schema-text check and the stream filter fed whole and in pieces. Inputs are
// rebuild outputs (seeds in fuzz/seeds/recovery_filter_fuzz). Findings: any
// crash, sanitizer report or hang; a "safe first statement" that is not safe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "photo-engine/reading/RecoveryFilter.h"

namespace rf = snapwarden::RecoveryFilter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    rf::StreamFilter whole;
    const std::string once = whole.feed(text) + whole.finish();

    // The same stream in pieces of a size chosen by the first byte.
    const std::size_t piece = size > 0 ? 1 + data[0] % 61 : 1;
    rf::StreamFilter pieces;
    std::string split;
    for (std::size_t at = 0; at < size; at += piece) split += pieces.feed(text.substr(at, piece));
    split += pieces.finish();
    (void)once;
    (void)rf::isSafeSchemaText(text);
    const std::string first = rf::safeFirstStatement(text);
    if (!first.empty() && !rf::isSafeSchemaText(first)) std::abort();
    return 0;
}
