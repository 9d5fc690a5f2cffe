#include <vel/foundation/component/NamedQuarnThread.h>

#include <vel/foundation/platform/PlatformUtils.h>
#include <vel/foundation/process/ProcessUtils.h>
#include <vel/services/logging/Log.h>

#include <cstdlib>
#include <new>

namespace vel::foundation::core {

namespace {

struct StartContext {
    std::string name;
    UniqueFunction<void()> body;
    Quarn::Allocator::ICoreAllocator* allocator = nullptr;
};

void destroyContext(StartContext* context) {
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
    vel::PlatformUtils::setCurrentThreadName(context->name);
    const uint32_t tid = vel::foundation::process::getCurrentThreadId();
    VEL_LOG(VERBOSE, "Thread started [{}], TID:[{}]", context->name, tid);
    context->body();
    destroyContext(context);
    return 0;
}

}  // namespace

vel::Result<Quarn::Thread::Thread, std::string> makeNamedQuarnThread(std::string name, UniqueFunction<void()> body,
                                                                     Quarn::Thread::ThreadParameters parameters) {
    Quarn::Allocator::ICoreAllocator* allocator = Quarn::Thread::GetAllocator();
    void* memory = allocator != nullptr
                           ? allocator->Alloc(sizeof(StartContext), "makeNamedQuarnThread", 0, alignof(StartContext))
                           : std::malloc(sizeof(StartContext));
    if (memory == nullptr) {
        return vel::makeError(::vel::expandFormatToStr("Failed to create thread '{}': out of memory", name));
    }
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

}  // namespace vel::foundation::core
