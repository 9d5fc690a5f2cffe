// The hot keys of the input tap. So far the least form: nothing is a hot key.

#include <input/ZelInputTap.h>

namespace AmbrelZel {

bool TapHotKeysHandle(InputTapContext&, TapHotKeyStep, const TapEvent*) { return false; }

}  // namespace AmbrelZel
