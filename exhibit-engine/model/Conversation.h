#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "exhibit-engine/model/ModelHash.h"
#include "exhibit-engine/model/SourceInfo.h"
#include "platform/Date.h"

// One chat as a source lists it, its group events, and one call of the call
// history. Each is identified by its `id`.
namespace courtleaf {

struct ConversationEvent {
    enum class Kind { renamed, memberAdded, memberRemoved, memberLeft, photoChanged, system };

    std::string id;
    std::optional<std::string> guid;
    platform::Date date;
    Kind kind = Kind::system;
    std::optional<Participant> actor;
    std::optional<Participant> target;
    std::optional<std::string> newTitle;
    SourceKind source = SourceKind::macMessages;
    std::optional<std::string> systemText;

    // The sentence that tells the event ("Ann added Bob", "The group photo was changed").
    std::string displayText() const;

    friend bool operator==(const ConversationEvent&, const ConversationEvent&) = default;
    auto fields() const { return std::tie(id, guid, date, kind, actor, target, newTitle, source, systemText); }
};

std::string_view toString(ConversationEvent::Kind kind);
std::optional<ConversationEvent::Kind> eventKindFromString(std::string_view text);

struct Conversation {
    std::string id;
    std::string title;
    std::vector<Participant> participants;
    bool isGroup = false;
    long long messageCount = 0;
    std::optional<platform::Date> firstDate;
    std::optional<platform::Date> lastDate;
    SourceKind source = SourceKind::macMessages;
    std::optional<std::string> chatIdentifier;
    std::optional<std::string> groupID;
    std::vector<ConversationEvent> events;
    std::vector<ConversationEvent> earlierEvents;

    // Events of both lists strictly before `date`, each id once (an earlier
    // event wins), in stable date order.
    std::vector<ConversationEvent> eventsBefore(platform::Date date) const;
    // Events of `events` strictly after `date`, in stored order.
    std::vector<ConversationEvent> eventsAfter(platform::Date date) const;

    friend bool operator==(const Conversation&, const Conversation&) = default;
    auto fields() const {
        return std::tie(id, title, participants, isGroup, messageCount, firstDate, lastDate, source, chatIdentifier,
                        groupID, events, earlierEvents);
    }
};

enum class CallDirection { incoming, outgoing, missed };

std::string_view toString(CallDirection direction);
std::optional<CallDirection> callDirectionFromString(std::string_view text);

struct Call {
    std::string id;
    platform::Date date;
    double duration = 0;
    CallDirection direction = CallDirection::incoming;
    Participant participant;
    std::string service;

    friend bool operator==(const Call&, const Call&) = default;
    auto fields() const { return std::tie(id, date, duration, direction, participant, service); }
};

}  // namespace courtleaf

COURTLEAF_MODEL_HASH(courtleaf::ConversationEvent)
COURTLEAF_MODEL_HASH(courtleaf::Conversation)
COURTLEAF_MODEL_HASH(courtleaf::Call)
