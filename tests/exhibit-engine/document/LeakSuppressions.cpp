// Under the address sanitizer: fontconfig's pattern caches, which pango's font
// maps keep for the life of the process, are reached only through pointers
// the leak checker cannot follow. They are the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
