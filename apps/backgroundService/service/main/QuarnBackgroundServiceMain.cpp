// QuarnBackgroundService: the background service.

#include <vel/apps/backgroundService/AppMain.h>

int main(int argc, char** argv) { return vel::apps::AppMain(argc, argv); }
