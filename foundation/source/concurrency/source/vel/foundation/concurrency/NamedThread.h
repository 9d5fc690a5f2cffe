#pragma once

// vel::makeNamedThread: the factory of every dedicated standard thread. The
// thread names itself, logs "Thread started [{}], TID:[{}]" and runs its body;
// a thread the system refuses is an error result, never an exception.

#include <vel/foundation/result/Result.h>

#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace vel {

namespace detail {
// The first code on every thread either factory starts: the thread library's start
// hook runs, the system gets the name's first 15 bytes, the log line the whole name.
void announceNamedThread(std::string_view name);
// "Failed to create thread '{}': [{}:{}] {}"
std::string threadStartError(std::string_view name, const std::system_error& error);
}  // namespace detail

template <class F>
vel::Result<std::thread, std::string> makeNamedThread(std::string name, F&& fn) {
    try {
        std::thread thread([name, fn = std::forward<F>(fn)]() mutable {
            detail::announceNamedThread(name);
            std::invoke(fn);
        });
        return vel::makeOk(std::move(thread));
    } catch (const std::system_error& e) {
        return vel::makeError(detail::threadStartError(name, e));
    }
}

}  // namespace vel
