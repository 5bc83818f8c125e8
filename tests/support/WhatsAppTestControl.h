#pragma once

#include "exhibit-engine/whatsapp/WhatsAppRawChat.h"
#include "platform/Date.h"

namespace testsupport {

// A reading on `threads` threads with every text cut into pieces, however
// small, and "now" pinned at 2025-06-15 12:00 UTC.
inline courtleaf::WhatsAppReadControl piecewiseControl(unsigned threads) {
    courtleaf::WhatsAppReadControl c;
    c.now = [] { return platform::Date::fromUnix(1749988800.0); };
    c.threads = threads;
    c.parallelFromBytes = 0;
    return c;
}

}  // namespace testsupport
