#pragma once

// A browser and one of its frames, as far as the handlers built so far are handed them: they are
// passed on and compared, never read.

#include <cef/Cef.h>

class CefFrame : public virtual CefBaseRefCounted {};

class CefBrowser : public virtual CefBaseRefCounted {};
