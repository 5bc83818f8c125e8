// Under the thread sanitizer only (the library tests draw exhibits too).
// GLib, pango and fontconfig are not built with it, and GLib's own locks (the
// quark table, pango's font-config start-up thread) are futexes the sanitizer
// cannot see, so what they guard looks raced.
// GLib 2.74's slice allocator also hands blocks from one thread's magazine to
// another's under such a lock: with it switched to plain malloc, memory that
// pango gives a worker is seen as fresh rather than as a race with the thread
// that used it before. Races whose stacks hold only our code are still reported.
#if defined(__SANITIZE_THREAD__)

#include <glib.h>

extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\n"
           "race:libfontconfig.so\n";
}

namespace {

// The slice setting must be made before GLib's first slice allocation, which
// may come from a library's own start-up code: so it is made from the
// executable's pre-init array, which runs before any shared library's
// initialisers (too early for setenv, which libc's start-up then undoes). A
// G_SLICE in the environment still wins.
void plainMallocSlices(int, char**, char**) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_slice_set_config(G_SLICE_CONFIG_ALWAYS_MALLOC, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const plainMallocSlicesEntry)(int, char**, char**) = plainMallocSlices;

}  // namespace

#endif
