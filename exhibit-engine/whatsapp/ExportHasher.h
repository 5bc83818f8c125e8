#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

// SHA-256 of files and byte buffers as 64 lower-case hexadecimal digits: the
// checksum text of the exhibit bundle, the source fingerprints and the
// WhatsApp import. Stateless; any thread.
namespace courtleaf::ExportHasher {

inline constexpr std::size_t chunkSize = 1048576;

// sha256File streams the file in 1 MiB chunks. Throws SafeFileError (cannotOpen,
// notARegularFile for a folder, readFailed); never returns a partial result.
std::string sha256File(const std::filesystem::path& file);

std::string sha256Data(std::span<const std::uint8_t> data);
std::string sha256Data(std::string_view data);

}  // namespace courtleaf::ExportHasher
