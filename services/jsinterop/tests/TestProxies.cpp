#include "TestProxies.h"
