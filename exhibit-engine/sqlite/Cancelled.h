#pragma once

#include <exception>
#include <string>

namespace courtleaf {

// Thrown when a caller's stop check asked a running query to stop. C++ has no
// task cancellation of its own: every long read takes a stop check, and this
// is the one error that says the stop check (not a failure) ended the work.
class Cancelled : public std::exception {
public:
    const std::string& message() const {
        static const std::string text = "The operation was cancelled.";
        return text;
    }
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

}  // namespace courtleaf
