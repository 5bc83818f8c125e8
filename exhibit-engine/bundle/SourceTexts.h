#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "exhibit-engine/bundle/SourceFingerprint.h"
#include "exhibit-engine/model/Message.h"
#include "exhibit-engine/model/SourceInfo.h"

// Whose messages an export holds and where they were read: the owner's
// handles, the sources' descriptions and system versions, and the source notes
// as the documents print them.
namespace courtleaf {

std::optional<std::string> cleanedOwnerHandle(const std::optional<std::string>& handle);
std::optional<std::string> ownerHandle(const std::vector<SourceInfo>& sources, const std::vector<Message>& messages);
// The display forms of the owner's distinct handles, one per person identity.
std::vector<std::string> participantHandles(const std::vector<SourceInfo>& sources,
                                            const std::vector<Message>& messages);
std::string displayHandle(std::string_view handle);
std::string strippingPhoneFormatting(std::string_view text);
std::vector<std::string> sourceNotesForDisplay(const std::vector<std::string>& notes);
std::set<std::string> decryptedCopyPaths(const std::vector<SourceFingerprint>& fingerprints);
std::string sourceDescription(const SourceInfo& source, bool encrypted);
std::optional<std::string> systemVersionText(const SourceInfo& source);

}  // namespace courtleaf
