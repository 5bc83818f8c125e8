// The exhibit renderer's font set-up: fontconfig keeps its caches for the
// life of the process by design, which the leak checker would report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
