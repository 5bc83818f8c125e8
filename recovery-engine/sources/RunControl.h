#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantor {

// Shared between a caller and the thread of a scan or recovery: the caller
// cancels and reads warnings, the run reports progress and checks for a cancel
// between steps. Hold it in a std::shared_ptr when threads share it.
class RunControl final {
public:
    // Called with a label and the share done (none when the step has no
    // measurable share); may be called from any thread.
    using Handler = std::function<void(const std::string& label, std::optional<double> fraction)>;

    explicit RunControl(Handler handler = {});
    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

    // Asks the run to stop; it throws VantorError::cancelled at its next check.
    void cancel();
    bool isCancelled() const;
    // Throws VantorError::cancelled once the run was cancelled.
    void checkCancelled() const;

    // Calls the handler on this thread, outside the lock; nothing without one.
    void progress(const std::string& label, std::optional<double> fraction = std::nullopt) const;
    const Handler& handler() const { return handler_; }

    void warn(std::string text);
    // The warnings so far; the list is left empty.
    std::vector<std::string> takeWarnings();

private:
    mutable std::mutex lock;
    bool cancelledFlag = false;
    const Handler handler_;  // fixed at creation
    std::vector<std::string> warningList;
};

}  // namespace vantor
