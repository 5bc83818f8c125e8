#pragma once

// Opening files that are not ours without changing their access times.
//
// O_NOATIME is refused (EPERM) on files the caller does not own, which is the
// usual case for a disk formatted on a Mac (its files belong to uid 501). A
// read through a read-only mount never changes access times, even on a
// strictatime mount, and an unprivileged process can make one inside a user
// and mount namespace of its own. So a helper child is made once: it enters
// such namespaces, and for each file asked for it bind-mounts the folder
// read-only (in its own namespace only), opens the file there and hands the
// descriptor back over a socket. Where the kernel allows no user namespaces
// the helper cannot start, and opens fall back to plain ones.
namespace platform::ReadOnlyView {

// Opens `absolutePath` (an absolute path) for reading with `flags` (read-only
// flags only; O_CLOEXEC is added) through the helper. -1 with errno set on
// failure; errno ENOSYS when the helper is not available here.
int open(const char* absolutePath, int flags);

// Whether the helper runs (starting it on the first call).
bool available();

}  // namespace platform::ReadOnlyView
