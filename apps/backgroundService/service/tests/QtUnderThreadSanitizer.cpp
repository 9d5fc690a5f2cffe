// Qt, QtDBus (the logind sleep source's bus thread), GLib and the gRPC library behind the log
// bridge are not built for ThreadSanitizer: it cannot see their own locking, so the calls they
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
           "race:libabsl_*.so.20220623\n";
}
#endif
