// Included by exactly one source file of a test binary that links QtGui (it defines the
// binary's ThreadSanitizer and LeakSanitizer suppressions).
//
// Qt, GLib and Mesa are not built for ThreadSanitizer: it cannot see their own locking, so the
// memory and descriptor calls they make themselves are left out of its checks. Our code, also
// what runs inside Qt's event dispatch, stays checked. The event Qt allocates when a call is
// posted to another thread comes from the test binary's operator new, so it is named here: its
// handover goes through Qt's event-queue lock. A library named here must stay loaded once it
// was (ThreadSanitizer stops the process when one goes): the test application, and with it the
// display and its GL driver, lives until the process ends. A test whose Qt or Mesa threads are
// still flagged skips under ThreadSanitizer with that reason.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt5Core.so.5\n"
           "called_from_lib:libQt5Gui.so.5\n"
           "called_from_lib:libQt5Qml.so.5\n"
           "called_from_lib:libQt5Quick.so.5\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libGLX_mesa.so.0\n"
           "called_from_lib:libEGL_mesa.so.0\n"
           "called_from_lib:libglapi.so.0\n"
           "called_from_lib:/swrast_dri.so\n"
           // The launch helper's application-wide filter reads the type of events Qt posted across threads.
           "race:vel::DisableDropEventFilter::eventFilter\n"
           "race:QMetaObject::invokeMethodImpl\n"
           "race:QMetaMethod::invoke\n";
}
#endif

// Fontconfig keeps a few blocks of the configuration it parses when the font database starts. The
// offscreen platform never frees its screen and cursor, which shows in a process that destroys
// its application before it ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so.1\n"
           "leak:libqoffscreen.so\n";
}
