// QuarnCrashReporter: the crash reporter.

#include <vel/apps/crashReporter/CrashReporterApp.h>

int main(int argc, char** argv) { return vel::apps::app_main(argc, argv); }
