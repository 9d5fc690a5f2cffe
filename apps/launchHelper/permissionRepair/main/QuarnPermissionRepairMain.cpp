/*
 * Hands the command line to runTool and exits with its status.
 */
#include <vel/apps/permissionRepair/PermissionRepair.h>

int main(int argc, char** argv) { return vel::apps::permissionRepair::runTool(argc, argv); }
