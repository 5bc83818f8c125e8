#pragma once

#include <memory>
#include <mutex>

namespace snapwarden {

// The user's request to stop long work. The user interface sets it from any
// thread; the work polls it between steps. Set once, never reset. Shared by
// std::shared_ptr and compared by identity, never by value.
class CancelToken {
public:
    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    // Idempotent; safe from any thread.
    void cancel();
    bool isCancelled() const;

private:
    mutable std::mutex lock;
    bool flag = false;
};

}  // namespace snapwarden
