// libFuzzer target for the text functions of the backup reader: Messages
// attachment paths and contact handles. Both never throw; the results must
// be valid UTF-8, and a path must never keep a ".." component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "exhibit-engine/backup/BackupPath.h"
#include "exhibit-engine/backup/HandleNormalizer.h"
#include "platform/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto path = courtleaf::BackupPath::fromMessagesPath(text)) {
        const std::string& p = path->relativePath;
        if (p.empty() || p.front() == '/' || !platform::text::isValidUTF8(p)) std::abort();
        std::size_t start = 0;
        while (start <= p.size()) {
            const std::size_t end = std::min(p.find('/', start), p.size());
            if (p.compare(start, end - start, "..") == 0 && end - start == 2) std::abort();
            start = end + 1;
        }
    }
    const std::string n = courtleaf::HandleNormalizer::normalize(text);
    if (!platform::text::isValidUTF8(n)) std::abort();
    (void)courtleaf::HandleNormalizer::phoneSuffix(text);
    return 0;
}
