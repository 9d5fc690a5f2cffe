#include <vel/foundation/concurrency/WrappedTask.h>

#include <vel/foundation/assert/Assert.h>

#include <new>
#include <stdexcept>
#include <system_error>

namespace vel::foundation::detail {

void runGuarded(UniqueFunction<void()>& function, const SourceLocation& location) noexcept {
    try {
        function();
    } catch (const std::bad_alloc&) {
        VEL_ASSERT_UNCONDITIONAL(Warning, "Bad Alloc in [{}]", location.toString());
    } catch (const std::system_error& e) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "UncaughtSystemError [{}:{}]:{} in {}", e.code().value(), e.code().message(),
                                 e.what(), location.toString());
    } catch (const std::exception& e) {
        VEL_ASSERT_UNCONDITIONAL(Fatal, "UncaughtException {}: in {}", e.what(), location.toString());
    }
}

}  // namespace vel::foundation::detail
