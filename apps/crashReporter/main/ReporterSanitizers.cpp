// What LeakSanitizer leaves out in the crash reporter's sanitizer builds: the screen and cursor
// Qt's offscreen platform never frees, and fontconfig's caches. Nothing of ours allocates through
// them.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so.1\n"
           "leak:libqoffscreen.so\n";
}
