// Qt, QtDBus (the logind sleep source's bus thread), GLib, gRPC and the OpenSSL under its TLS
// are not built for ThreadSanitizer: it cannot see their own locking, so the calls they
// make themselves and the reports inside their frames are left out. Our frames stay checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt5Core.so.5\n"
           "called_from_lib:libQt5DBus.so.5\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "race:QMetaObject::invokeMethodImpl\n"
           // The bus thread's start event comes from the test binary's operator new and goes
           // through Qt's event-queue lock.
           "race:QCoreApplicationPrivate::sendPostedEvents\n"
           // A queued functor call is handed over through the same lock.
           "race:QtPrivate::QFunctorSlotObject\n"
           "race:QtPrivate::FunctorCall\n"
           // The same call, inlined from Qt's headers.
           "race:qobjectdefs_impl.h\n"
           "called_from_lib:libgrpc.so.29\n"
           "called_from_lib:libgpr.so.29\n"
           "race:libgrpc.so.29\n"
           "race:libgpr.so.29\n"
           "race:libabsl_*.so.20220623\n"
           "called_from_lib:libgrpc++.so.1.51\n"
           "race:libgrpc++.so.1.51\n"
           "called_from_lib:libssl.so.3\n"
           "called_from_lib:libcrypto.so.3\n"
           "race:libssl.so.3\n"
           "race:libcrypto.so.3\n"
           "mutex:libgrpc.so.29\n"
           "deadlock:libgrpc.so.29\n";
}
extern "C" const char* __tsan_default_options() { return "suppress_equal_addresses=0"; }
#endif

// Debian's c-ares keeps a few bytes once gRPC has resolved a name through it, and the OpenSSL
// under gRPC's TLS keeps the objects of a connection that a server stop cut at its deadline.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\nleak:libcrypto.so\n"; }
