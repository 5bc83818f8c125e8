#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "exhibit-engine/model/Conversation.h"
#include "exhibit-engine/model/Message.h"
#include "exhibit-engine/model/SourceInfo.h"

// One chat read from several sources made into one: the copies of each
// message folded into the richest copy, and the conversations of all sources
// grouped by chat. Public interface for hosts; the message library merges by
// its own rules.
namespace courtleaf {

struct MergedMessages {
    std::vector<Message> messages;
    std::map<std::string, std::vector<SourceKind>> sources;
    int duplicatesRemoved = 0;
    std::map<std::string, std::string> aliases;
    std::map<std::string, int> copyCounts;  // left empty by MessageMerger::merge

    MergedMessages() = default;
    MergedMessages(std::vector<Message> messages, std::map<std::string, std::vector<SourceKind>> sources,
                   int duplicatesRemoved, std::map<std::string, std::string> aliases);

    std::string keptID(const std::string& id) const;
};

struct MergedConversation {
    Conversation primary;
    std::vector<Conversation> members;
    std::optional<platform::Date> firstDate;
    std::optional<platform::Date> lastDate;

    std::vector<SourceKind> sourceKinds() const;

    friend bool operator==(const MergedConversation&, const MergedConversation&) = default;
};

namespace MessageMerger {

inline constexpr double timeTolerance = 2.0;  // seconds, inclusive

MergedMessages merge(const std::vector<std::vector<Message>>& lists);
int richness(const Message& message);
Message combine(const Message& winner, const Message& loser);
Message fillGaps(Message merged, const Message& loser);
void addVersion(const MessageVersion& version, Message& message);

std::vector<MergedConversation> mergeConversations(const std::vector<Conversation>& conversations);
std::string groupPart(const std::string& conversationID);

}  // namespace MessageMerger

namespace ExportHandleNormalizer {
std::string normalize(const std::string& handle);
bool sameAddress(const std::string& a, const std::string& b);
std::map<std::string, std::string> canonicalMap(const std::vector<std::string>& handles);
}  // namespace ExportHandleNormalizer

}  // namespace courtleaf
