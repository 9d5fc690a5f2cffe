#include <api/ZelAPI.h>

bool gIsZelEnabled = false;
bool gIsZelAPIInUse = false;
