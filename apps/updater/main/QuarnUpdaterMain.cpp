// QuarnUpdater: brings the installed client up to date from a terminal.

#include <vel/apps/quarnupdater/UpdaterApp.h>

int main(int argc, char** argv) { return vel::apps::app_main(argc, argv); }
