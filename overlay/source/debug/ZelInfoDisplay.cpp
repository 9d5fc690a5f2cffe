#include <debug/ZelInfoDisplay.h>

bool ZelInfoDisplay::mAllowed = false;
