// What LeakSanitizer leaves out in the launch helper's sanitizer builds: the few bytes Debian's c-ares
// keeps once gRPC resolved a name, the OpenSSL objects of a connection a server stop cut at its
// deadline, and the screen and cursor the offscreen platform never frees. Nothing of ours
// allocates through them.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcares.so\n"
           "leak:libcrypto.so\n"
           "leak:libfontconfig.so.1\n"
           "leak:libqoffscreen.so\n";
}
