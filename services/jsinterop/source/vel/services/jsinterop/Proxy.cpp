#include <vel/services/jsinterop/Proxy.h>
