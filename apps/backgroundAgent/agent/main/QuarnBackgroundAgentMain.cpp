// QuarnBackgroundAgent: the per-user background agent.

#include <vel/apps/backgroundAgent/AppMain.h>

int main(int argc, char** argv) { return vel::apps::AppMain(argc, argv); }
