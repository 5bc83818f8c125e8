#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exhibit-engine/bundle/MessageMerger.h"
#include "exhibit-engine/model/Message.h"

// One conversation's per-source message lists made into one list in which
// every message stands once with everything its copies know: copies are
// matched by GUID, or by sender, exact text and a two-second window; the copy
// from the first listed source wins. Pure; checks the current task's cancel
// token and throws Cancelled.
namespace courtleaf::LibraryMerge {

struct Item {
    int source = 0;
    std::int64_t rowID = INT64_MAX;
    Message message;
};

struct ContentKey {
    std::string sender;  // "@me" or the normalised handle
    std::string text;    // NFC form of the text
    std::int64_t bucket = 0;
    friend bool operator==(const ContentKey&, const ContentKey&) = default;
};

MergedMessages merge(const std::vector<std::vector<Message>>& lists);
Message combine(const std::vector<Item>& copies);
// The number after an id's last colon (optional sign, ASCII digits); INT64_MAX otherwise.
std::int64_t rowID(const std::string& id);
// floor(seconds since 2001 × 0.5), clamped to 64 bits.
std::int64_t bucket(double seconds);
int attachmentRank(const Attachment& attachment);
std::vector<MessageVersion> orderVersions(std::vector<MessageVersion> versions);

}  // namespace courtleaf::LibraryMerge
