// QuarnBackgroundService: the background service.

#include <vel/apps/backgroundService/AppMain.h>

#include <cstddef>
#include <new>

// The named array allocation the runtime libraries call; only the size matters here.
void* operator new[](std::size_t size, const char*, int, unsigned, const char*, int) { return ::operator new[](size); }

int main(int argc, char** argv) { return vel::apps::AppMain(argc, argv); }
