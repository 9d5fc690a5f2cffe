#include <quarn/test/QtUnderSanitizers.h>
