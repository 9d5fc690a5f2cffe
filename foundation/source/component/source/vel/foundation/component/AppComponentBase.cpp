#include <vel/foundation/component/AppComponentBase.h>

#include <vel/ExpandFormatToStr.h>

namespace vel::foundation::core {

using messaging::MessagePtr;

AppComponentBase::AppComponentBase(const char* name, WorkQueueHandle workQueue)
    : mName(name != nullptr ? name : ""), mWorkQueue(workQueue), mMailbox(::vel::expandFormatToStr("{} Inbox", mName)) {
    // Runs on the broadcasting thread and only posts: the kernel removes this
    // listener before onTerm, after its drain ran every task posted here. A task
    // still queued when the component is destroyed finds it gone and does nothing.
    Event<const MessagePtr&>::Listener listener{
            [this, queue = workQueue, alive = mDeliveryLifetime.weak()](const MessagePtr& message) {
                queue.push(WrappedTask<void()>(
                        [this, alive, message] {
                            if (const auto token = alive.lock()) mMailbox.processMessage(message);
                        },
                        SourceLocation{"", "operator()", 18}));
            },
            Event<const MessagePtr&>::nextId(), SourceLocation{"", "AppComponentBase", 14}};
    mInboxListenerId = mMailbox.inbox().addListener(std::move(listener));
}

AppComponentBase::~AppComponentBase() = default;

}  // namespace vel::foundation::core
