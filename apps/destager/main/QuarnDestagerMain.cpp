// QuarnDestager: puts a staged client update in place.

#include <vel/apps/destager/DestagerApp.h>

int main(int argc, char** argv) { return vel::apps::app_main(argc, argv); }
