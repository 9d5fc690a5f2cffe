#include <vel/foundation/utils/Singleton.h>

#include <vel/foundation/assert/Assert.h>

#include <stdexcept>

namespace vel::foundation::utils::detail {

using vel::foundation::AssertLevel;
using vel::foundation::detail::assertFailed;

void reportSingletonAlreadyCreated() {
    assertFailed(AssertLevel::Fatal, "mInstance == nullptr", "", __LINE__, "create", 0, {});
}

void reportSingletonEmptyOnDestroy() { assertFailed(AssertLevel::Fatal, "mInstance", "", __LINE__, "destroy", 0, {}); }

void reportAndThrowEmptySingleton() {
    assertFailed(AssertLevel::Fatal, "kUnconditionalAssert", "", __LINE__, "getMutable", 0,
                 "Attempted to access empty singleton");
    throw std::logic_error("attempted to access empty singleton");
}

}  // namespace vel::foundation::utils::detail
