// QuarnLaunchHelper: the launch helper.

#include <vel/apps/launchHelper/AppMain.h>

int main(int argc, char** argv) { return vel::apps::AppMain(argc, argv); }
