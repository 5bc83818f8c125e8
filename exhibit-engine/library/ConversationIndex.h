#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exhibit-engine/library/LibraryError.h"
#include "exhibit-engine/library/LibraryTypes.h"
#include "exhibit-engine/model/HandleIdentity.h"

// One list of conversations across every open Messages source: the same
// person's one-to-one chats (in one source or several) and the copies of one
// group chat become one conversation, with merged participants, title, count
// and dates, and the chats that make it up. Built from scratch each time;
// never fails (a source that cannot be listed becomes a problem).
namespace courtleaf {

class OpenSource;

struct ConversationMember {
    std::string entryID;
    std::string chatID;
    friend bool operator==(const ConversationMember&, const ConversationMember&) = default;
};

struct ConversationIndex {
    std::vector<LibraryConversation> conversations;
    std::map<std::string, std::vector<ConversationMember>> members;
    std::vector<LibraryError> problems;

    static ConversationIndex build(const std::vector<std::shared_ptr<OpenSource>>& sources);

    // The steps, exposed for tests.
    static std::optional<std::string> callingCode(const std::vector<std::shared_ptr<OpenSource>>& sources);
    static std::vector<Participant> others(const Conversation& conversation);
    static std::vector<Participant> formerMembers(const Conversation& conversation);
    static std::string namesTitle(const Conversation& conversation);
    static std::string guidTail(const std::string& text);
    static std::vector<std::string> identityKeys(const Conversation& conversation, const ConversationMember& member,
                                                 const HandleIdentity::Canonicalizer& canonicalizer);
    static std::vector<std::vector<std::size_t>> groups(const std::vector<Conversation>& conversations,
                                                        const std::vector<ConversationMember>& members,
                                                        const HandleIdentity::Canonicalizer& canonicalizer);
    static std::string key(const Conversation& conversation, const ConversationMember& member,
                           const HandleIdentity::Canonicalizer& canonicalizer);
    static std::vector<Participant> mergedParticipants(const std::vector<Conversation>& chats,
                                                       const Conversation& primary);
    // Builds from listed chats directly (the pairs a build collects).
    static ConversationIndex fromChats(const std::vector<Conversation>& chats,
                                       const std::vector<ConversationMember>& members,
                                       std::optional<std::string> callingCode);
};

}  // namespace courtleaf
