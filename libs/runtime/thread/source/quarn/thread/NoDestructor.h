// An object built in place and never destroyed, for state that threads may still reach while the
// process exits: exit() runs the destructors of statics on one thread while the others go on
// (a game's render thread, a detached worker). Its own destructor is trivial, so a static of this
// type registers nothing to run at exit; the object's memory stays valid until the process ends.
//
//     Foo& TheFoo() {
//         static Quarn::Thread::NoDestructor<Foo> foo;  // built at the first call
//         return *foo;
//     }
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace Quarn::Thread {

template <typename T>
class NoDestructor {
public:
    static_assert(!std::is_trivially_destructible_v<T>, "a plain static of a trivially destructible type will do");

    template <typename... Args>
    explicit NoDestructor(Args&&... arguments) {
        new (mStorage) T(std::forward<Args>(arguments)...);
    }
    ~NoDestructor() = default;
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    T& operator*() { return *get(); }
    const T& operator*() const { return *get(); }
    T* operator->() { return get(); }
    const T* operator->() const { return get(); }
    T* get() { return std::launder(reinterpret_cast<T*>(mStorage)); }
    const T* get() const { return std::launder(reinterpret_cast<const T*>(mStorage)); }

private:
    alignas(T) unsigned char mStorage[sizeof(T)];
};

}  // namespace Quarn::Thread
