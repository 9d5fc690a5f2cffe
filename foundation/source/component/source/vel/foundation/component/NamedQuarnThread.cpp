/*
 * Starts a thread through a plain function pointer and one argument, with the name and the body
 * packed into a heap-allocated StartContext. Ownership of that context passes to the new thread
 * once Begin succeeds; if Begin fails, the starting thread still owns and destroys it.
 */
#include <vel/foundation/component/NamedQuarnThread.h>

#include <vel/foundation/concurrency/NamedThread.h>

#include <cstdlib>
#include <new>

namespace vel {

namespace {

struct StartContext {
    std::string name;
    foundation::UniqueFunction<void()> body;
    Quarn::Allocator::ICoreAllocator* allocator = nullptr;
};

void destroyContext(StartContext* context) {
    // Read before the destructor runs, because the pointer lives in the object being destroyed.
    Quarn::Allocator::ICoreAllocator* allocator = context->allocator;
    context->~StartContext();
    if (allocator != nullptr) {
        allocator->Free(context, sizeof(StartContext));
    } else {
        std::free(context);
    }
}

intptr_t threadEntry(void* argument) {
    auto* context = static_cast<StartContext*>(argument);
    detail::announceNamedThread(context->name);
    context->body();
    // The body and what it captured are destroyed here, on the new thread.
    destroyContext(context);
    return 0;
}

}  // namespace

vel::Result<Quarn::Thread::Thread, std::string> makeNamedQuarnThread(std::string name,
                                                                     foundation::UniqueFunction<void()> body,
                                                                     Quarn::Thread::ThreadParameters parameters) {
    Quarn::Allocator::ICoreAllocator* allocator = Quarn::Thread::GetAllocator();
    void* memory = allocator != nullptr
                           ? allocator->Alloc(sizeof(StartContext), "makeNamedQuarnThread", 0, alignof(StartContext))
                           : std::malloc(sizeof(StartContext));
    if (memory == nullptr) {
        return vel::makeError(::vel::expandFormatToStr("Failed to create thread '{}': out of memory", name));
    }
    // The name is copied, not moved, because the error message below still needs it after the
    // context is gone.
    auto* context = new (memory) StartContext{name, std::move(body), allocator};

    Quarn::Thread::Thread thread;
    if (thread.Begin(&threadEntry, context, &parameters,
                     Quarn::Thread::Thread::GetGlobalRunnableFunctionUserWrapper()) ==
        Quarn::Thread::kThreadIdInvalid) {
        destroyContext(context);
        return vel::makeError(::vel::expandFormatToStr("Failed to create thread '{}'", name));
    }
    return vel::makeOk(thread);
}

}  // namespace vel
