#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exhibit-engine/bundle/MessageMerger.h"
#include "exhibit-engine/library/LibraryError.h"
#include "exhibit-engine/library/OpenSource.h"
#include "exhibit-engine/model/Conversation.h"

// Reading one library conversation from every chat that makes it up: the
// messages merged across sources, group events merged the same way, and the
// notes that say what could not be read; and the calls with the other person
// of a one-to-one conversation from every source's call history. Synchronous;
// run by the library in detached work while it holds leases on the sources.
namespace courtleaf::LibraryReading {

using Member = std::pair<std::shared_ptr<OpenSource>, std::string>;  // source, chat id

struct ConversationRead {
    MergedMessages merged;
    std::vector<std::string> notes;
    std::vector<ConversationEvent> events;
    std::vector<ConversationEvent> earlierEvents;
};

struct CallsRead {
    std::vector<Call> calls;
    std::vector<std::string> notes;
    std::vector<LibraryError> failures;
    int readableSources = 0;
};

// Throws the first failing chat read's LibraryError, or Cancelled (checked
// before each member and inside the merge).
ConversationRead readConversation(const std::vector<Member>& members, const std::optional<DateRange>& range);
std::vector<ConversationEvent> mergeEvents(const std::vector<std::vector<ConversationEvent>>& lists);
std::string eventKey(const ConversationEvent& event);
std::vector<std::string> ambiguousNameNotes(const std::vector<Member>& members, const std::vector<Message>& messages,
                                            const std::vector<ConversationEvent>& events);
// Never fails: a source whose call history cannot be read is a failure and a note.
CallsRead readCalls(const std::vector<std::shared_ptr<OpenSource>>& sources, const Conversation& conversation,
                    const std::optional<DateRange>& range);

}  // namespace courtleaf::LibraryReading
