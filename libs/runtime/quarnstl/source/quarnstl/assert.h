// Assertion hooks of the container library.
#pragma once

namespace quarnstl {

using AssertionFailureFunction = void (*)(void* user, const char* expression, void* context);
using AssertionFailureFunction2 = void (*)(const char* expression, void* context);

void SetAssertionFailureFunction(AssertionFailureFunction f, void* context);
void SetAssertionFailureFunction(AssertionFailureFunction2 f, void* context);

void AssertionFailure(const char* expression);
void AssertionFailure(void* user, const char* expression);

void AssertionFailureFunctionDefault(void* user, const char* expression, void* context);
void AssertionFailureFunctionDefault(const char* expression, void* context);

namespace internal {
void QuarnstlCompilerBarrierDataDependencyFunc(void*);
extern void (*volatile gCompilerBarrierDataDependencyFunc)(void*);
}  // namespace internal

}  // namespace quarnstl
