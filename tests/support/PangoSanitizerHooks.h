// Sanitizer set-up for test programs that draw with pango and cairo. Include
// this header from exactly one source file of such a program: the hooks are
// looked up by the sanitizer runtimes, which pull nothing from a static
// library, so each program compiles them in itself.
//
// Address sanitizer: fontconfig's pattern caches, which pango's font maps
// keep for the life of the process, are reached only through pointers the
// leak checker cannot follow. They are the library's, not ours.
//
// Thread sanitizer: GLib, pango and fontconfig are not built with it, and
// GLib's own locks (the quark table, pango's font-config start-up thread) are
// futexes the sanitizer cannot see, so what they guard looks raced. GLib
// 2.74's slice allocator also hands blocks from one thread's magazine to
// another's under such a lock: with it switched to plain malloc, memory that
// pango gives a worker is seen as fresh rather than as a race with the thread
// that used it before. Races whose stacks hold only our code are still
// reported.
#pragma once

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

#if defined(__SANITIZE_THREAD__)

#include <glib.h>

extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\n"
           "race:libfontconfig.so\n";
}

namespace pango_sanitizer_hooks {

// The slice setting must be made before GLib's first slice allocation, which
// may come from a library's own start-up code: so it is made from the
// executable's pre-init array, which runs before any shared library's
// initialisers (too early for setenv, which libc's start-up then undoes). A
// G_SLICE in the environment still wins.
inline void plainMallocSlices(int, char**, char**) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_slice_set_config(G_SLICE_CONFIG_ALWAYS_MALLOC, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
}
[[gnu::section(".preinit_array"), gnu::used]] static void (*const plainMallocSlicesEntry)(int, char**, char**) =
    plainMallocSlices;

}  // namespace pango_sanitizer_hooks

#endif
