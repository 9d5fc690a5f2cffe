// Qt and GLib are not built for ThreadSanitizer: it cannot see their own locking, so the memory
// and descriptor calls they make themselves are left out of its checks. Our code, also what runs
// inside Qt's event dispatch, stays checked. The event Qt allocates when a call is posted to
// another thread comes from the test binary's operator new, so it is named here: its handover
// goes through Qt's event-queue lock.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt5Core.so.5\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "race:QMetaObject::invokeMethodImpl\n";
}
#endif
