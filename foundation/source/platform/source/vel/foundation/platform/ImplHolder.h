#pragma once

// The holder behind every platform facade: a default instance that always answers and an
// override that the holder does not own. get() hands out a strong reference, so an override
// stays alive for the whole of a call even when its owner drops it meanwhile.

#include <memory>
#include <utility>

namespace vel::foundation {

template <class T>
class ImplHolder {
public:
    explicit ImplHolder(std::shared_ptr<T> defaultInstance) : mDefault(std::move(defaultInstance)) {}

    // The override while it can be locked and is not null, else the default instance.
    std::shared_ptr<T> get() const {
        if (std::shared_ptr<T> instance = mOverride.lock()) return instance;
        return mDefault;
    }

    // Keeps only a weak reference; an empty pointer empties the override. Not guarded: install
    // before other threads use the facade.
    void set(const std::shared_ptr<T>& instance) { mOverride = instance; }

private:
    const std::shared_ptr<T> mDefault;
    std::weak_ptr<T> mOverride;
};

// One holder per class, made on first use (the facade also serves static initialisers) and
// kept until static destruction.
template <class T>
ImplHolder<T>& implHolder() {
    static ImplHolder<T> holder(std::make_shared<T>());
    return holder;
}

}  // namespace vel::foundation
