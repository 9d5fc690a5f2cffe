// Debian's c-ares keeps a few bytes for the life of the process once gRPC
// has resolved a name through it; nothing of ours is in those allocations.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }
