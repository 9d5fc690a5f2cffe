#pragma once

// A flow of a helper process: started once on the Qt main thread, updated on every tick of its
// component's kernel thread. The first update may come before the posted start has run.

namespace vel::foundation::flows {

class IFlow {
public:
    virtual ~IFlow() = default;
    virtual void start() = 0;
    virtual void update() = 0;
};

}  // namespace vel::foundation::flows
