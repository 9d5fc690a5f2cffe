// Debian's c-ares keeps a few bytes for the life of the process once gRPC
// has resolved a name through it, and the OpenSSL under gRPC's TLS keeps the
// objects of a connection that a server stop cut at its deadline; nothing of
// ours allocates through either (the SDK has its own crypto).
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\nleak:libcrypto.so\n"; }

// Debian's gRPC, its upb, Abseil, the c-ares gRPC resolves names with and the OpenSSL
// under gRPC's TLS are not built for ThreadSanitizer: it cannot see their own
// locking, so reports inside their frames, and the threads gRPC starts for
// itself, are left out. Our frames outside them stay checked. Nor is QtCore,
// whose event queue the programs and tests with an application hand queued
// calls through (a quit posted from a worker thread): the calls it makes itself
// are left out too.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt5Core.so.5\n"
           // The event of a queued call comes from the binary's operator new and is
           // handed over through Qt's event-queue lock.
           "race:QMetaObject::invokeMethodImpl\n"
           "race:QMetaMethod::invoke\n"
           "race:QCoreApplicationPrivate::sendPostedEvents\n"
           "called_from_lib:libgrpc.so.29\n"
           "called_from_lib:libgpr.so.29\n"
           "called_from_lib:libgrpc++.so.1.51\n"
           "race:libgrpc.so.29\n"
           "race:libgpr.so.29\n"
           "race:libgrpc++.so.1.51\n"
           "race:libabsl_*.so.20220623\n"
           "race:libupb.so.29\n"
           // The callback writer (code of gRPC's headers) reads its call's context, made by
           // whichever gRPC thread queued the call and handed over under gRPC's own locks.
           "race:grpc::internal::CallbackServerStreamingHandler<*>::ServerCallbackWriterImpl::Write\n"
           "race:grpc::internal::CallbackServerStreamingHandler<*>::ServerCallbackWriterImpl::Finish\n"
           "called_from_lib:libcares.so.2\n"
           "race:libcares.so.2\n"
           "called_from_lib:libssl.so.3\n"
           "called_from_lib:libcrypto.so.3\n"
           "race:libssl.so.3\n"
           "race:libcrypto.so.3\n"
           "mutex:libgrpc.so.29\n"
           "deadlock:libgrpc.so.29\n"
           // gRPC's own threads may still be ending in its shutdown when the process exits.
           "thread:libgpr.so.29\n";
}

// gRPC orders each stream read before the next where ThreadSanitizer cannot see it, so every
// word of a reused 3.5 MiB read buffer is a suppressed report. Matching each new report against
// the addresses already reported grows with them and takes minutes; the suppressions decide.
extern "C" const char* __tsan_default_options() { return "suppress_equal_addresses=0"; }
#endif
