#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exhibit-engine/bundle/BundleRequest.h"

// The copies of the exported attachments in the bundle's "Attachments"
// folder: each file read once, hashed while it is copied, under a dated, safe
// name unique without regard to case.
namespace courtleaf::BundleExporter {

// One record per attachment of the selected messages, in order, except those
// of messages whose redaction hides their attachments. Throws Cancelled,
// ExportError::fileNotWritten, or SafeFileError when the folder cannot be made
// or a copy cannot be read or written; what was written stays for the
// export's clean-up.
std::vector<ExportedAttachment> copyAttachments(const BundleRequest& request, const std::filesystem::path& folder);

// name.ext, name (2).ext, name (3).ext ... compared in lower case; `used`
// and `next` are updated.
std::string uniqueName(const std::string& name, std::set<std::string>& used, std::map<std::string, int>& next);

struct CopiedFile {
    std::string sha256;
    std::int64_t byteCount = 0;
};
// None when the source cannot be opened as a regular file without following
// links. The destination is created exclusively (0644 under the umask).
// Throws ExportError::fileNotWritten, SafeFileError (read or write failed),
// Cancelled (checked after every 64 MiB).
std::optional<CopiedFile> copyAndHash(const std::filesystem::path& source, const std::filesystem::path& destination,
                                      const BundleRequest& request);

}  // namespace courtleaf::BundleExporter
