#pragma once

#include "app/model/AppServices.h"

namespace snapwarden {

// Keeps the computer from sleeping while a scan, a comparison or an export
// runs: the desktop portal's Inhibit (suspend and idle), else logind's
// "sleep:idle" lock. Without a session or system bus, or when neither
// service answers, it does nothing. Linux has no equivalent of sudden
// termination, so nothing else is held.
class SleepInhibitor final : public ActivityInhibitor {
public:
    std::shared_ptr<void> begin(const QString& reason) override;
    void end(std::shared_ptr<void> handle) override;
};

}  // namespace snapwarden
