// Bodies of threads: plain functions, runnable objects and their wrappers.
#pragma once

#include <cstdint>

namespace Quarn::Thread {

class IRunnable {
public:
    virtual ~IRunnable() = default;
    virtual intptr_t Run(void* context = nullptr) = 0;
};

using RunnableFunction = intptr_t (*)(void* context);
// A wrapper is called in place of the function or object and is expected to call it.
using RunnableFunctionUserWrapper = intptr_t (*)(RunnableFunction function, void* context);
using RunnableClassUserWrapper = intptr_t (*)(IRunnable* runnable, void* context);

}  // namespace Quarn::Thread
