// Arbitrary bytes as a .zip archive: opened, listed, every entry read into a
// sink under a small limit and extracted into a private folder. No crash or
// hang, never more bytes than an entry declares, and nothing made inside the
// folder but regular files (a failed extraction leaves nothing).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "exhibit-engine/sqlite/Cancelled.h"
#include "exhibit-engine/sqlite/SafeFile.h"
#include "exhibit-engine/whatsapp/WhatsAppImportError.h"
#include "exhibit-engine/whatsapp/ZipArchive.h"

using namespace courtleaf;
namespace fs = std::filesystem;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const fs::path& workFolder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "zipfuzz-XXXXXX").string();
        check(::mkdtemp(pattern.data()) != nullptr);
        return fs::path(pattern);
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path folder = workFolder();
    const fs::path archivePath = folder / "input.zip";
    const fs::path out = folder / "out";
    fs::remove_all(out);
    fs::create_directory(out);
    {
        std::ofstream file(archivePath, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        WhatsAppZipArchive archive(archivePath);
        std::size_t index = 0;
        for (const auto& entry : archive.entries()) {
            check(!entry.name.empty() && entry.name.size() <= WhatsAppZipArchive::maxNameBytes);
            check(archive.entry(entry.name) != nullptr);
            std::uint64_t delivered = 0;
            try {
                archive.read(entry, 1 << 20, [] { return false; },
                             [&](std::span<const std::uint8_t> chunk) { delivered += chunk.size(); });
            } catch (const WhatsAppImportError&) {
            }
            check(delivered <= entry.size);
            const fs::path target = out / std::to_string(index++);
            try {
                archive.extract(entry, target, 1 << 20);
                check(fs::is_regular_file(fs::symlink_status(target)));
                check(fs::file_size(target) == entry.size);
            } catch (const WhatsAppImportError&) {
                check(!fs::exists(fs::symlink_status(target)));
            } catch (const SafeFileError&) {
                check(!fs::exists(fs::symlink_status(target)));
            }
        }
    } catch (const WhatsAppImportError&) {
    }
    for (const auto& item : fs::directory_iterator(out)) check(item.is_regular_file() && !item.is_symlink());
    return 0;
}
