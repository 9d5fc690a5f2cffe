/*
 * Turns the exception in flight into an assert report whose level and text depend on its type, and
 * names the task's source location in the message.
 */
#include <vel/foundation/concurrency/WrappedTask.h>

#include <vel/foundation/assert/Assert.h>

#include <new>
#include <stdexcept>
#include <system_error>

namespace vel::foundation::detail {

void reportTaskException(const SourceLocation& location) noexcept {
    const auto report = [](AssertLevel level, const std::string& message) {
        assertFailed(level, "kUnconditionalAssert", "", __LINE__, "operator()", 0, message);
    };
    try {
        // Rethrows the exception the caller is handling so that the clauses below can sort it;
        // with none in flight this terminates.
        throw;
    } catch (const std::bad_alloc&) {
        report(AssertLevel::Warning, ::vel::expandFormatToStr("Bad Alloc in [{}]", location.toString()));
    } catch (const std::system_error& e) {
        // std::system_error derives from std::exception, so its clause must come first or the
        // error code would be lost.
        report(AssertLevel::Fatal, ::vel::expandFormatToStr("UncaughtSystemError [{}:{}]:{} in {}", e.code().value(),
                                                            e.code().message(), e.what(), location.toString()));
    } catch (const std::exception& e) {
        report(AssertLevel::Fatal,
               ::vel::expandFormatToStr("UncaughtException {}: in {}", e.what(), location.toString()));
    }
}

}  // namespace vel::foundation::detail
