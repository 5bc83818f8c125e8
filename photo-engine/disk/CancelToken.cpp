#include "photo-engine/disk/CancelToken.h"

namespace snapwarden {

void CancelToken::cancel() {
    std::lock_guard<std::mutex> guard(lock);
    flag = true;
}

bool CancelToken::isCancelled() const {
    std::lock_guard<std::mutex> guard(lock);
    return flag;
}

}  // namespace snapwarden
