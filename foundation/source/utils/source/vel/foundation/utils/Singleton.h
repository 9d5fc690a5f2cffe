#pragma once

#include <atomic>
#include <utility>

namespace vel::foundation::utils {

namespace detail {
void reportSingletonAlreadyCreated();
void reportSingletonEmptyOnDestroy();
[[noreturn]] void reportAndThrowEmptySingleton();
}  // namespace detail

// Process-wide holder of one instance of T. Readers that may run before the
// instance exists or after it is gone use getMutableUnchecked and skip their
// work on null.
template <class T>
class Singleton {
public:
    template <class... A>
    static T& create(A&&... args) {
        return createDerived<T>(std::forward<A>(args)...);
    }

    // A second creation while an instance exists is reported and replaces it.
    template <class D, class... A>
    static D& createDerived(A&&... args) {
        if (sInstance.load(std::memory_order_acquire) != nullptr) {
            detail::reportSingletonAlreadyCreated();
        }
        D* instance = new D(std::forward<A>(args)...);
        T* previous = sInstance.exchange(instance, std::memory_order_acq_rel);
        delete previous;
        return *instance;
    }

    // Clears the pointer first, then deletes the instance.
    static void destroy() {
        T* previous = sInstance.exchange(nullptr, std::memory_order_acq_rel);
        if (previous == nullptr) {
            detail::reportSingletonEmptyOnDestroy();
            return;
        }
        delete previous;
    }

    static T& getMutable() {
        T* instance = sInstance.load(std::memory_order_acquire);
        if (instance == nullptr) {
            detail::reportAndThrowEmptySingleton();
        }
        return *instance;
    }

    static T* getMutableUnchecked() { return sInstance.load(std::memory_order_acquire); }

private:
    static inline std::atomic<T*> sInstance{nullptr};
};

}  // namespace vel::foundation::utils
