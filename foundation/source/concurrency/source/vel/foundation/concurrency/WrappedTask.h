#pragma once

#include <vel/foundation/concurrency/SourceLocation.h>
#include <vel/foundation/concurrency/UniqueFunction.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace vel::foundation {

namespace detail {
// Reports the exception being handled, naming the location: std::bad_alloc
// as a Warning, other std::exceptions as Fatal. Any other exception ends the
// process. Called only from inside a catch block.
void reportTaskException(const SourceLocation& location) noexcept;

}  // namespace detail

namespace concurrency {
// Calls f; an escaping exception is reported as above and not passed on. Every work item and
// every process-monitor callback runs under it.
template <class F>
void runWithExceptionGuard(F&& f, const SourceLocation& location) noexcept {
    try {
        std::forward<F>(f)();
    } catch (...) {
        detail::reportTaskException(location);
    }
}
}  // namespace concurrency

// A move-only, type-erased callable with the location of the code that made it.
template <class Sig>
class WrappedTask;

template <class R, class... Args>
class WrappedTask<R(Args...)> {
public:
    using Function = UniqueFunction<R(Args...)>;

    struct TaskStorage {
        TaskStorage() = default;
        explicit TaskStorage(Function f) : function(std::move(f)) {}
        virtual ~TaskStorage() = default;
        TaskStorage(const TaskStorage&) = delete;
        TaskStorage& operator=(const TaskStorage&) = delete;

        Function function;
    };

    // The form made from a callable: the callable lives in the storage itself.
    template <class F>
    struct CallableStorage final : TaskStorage {
        template <class G>
        explicit CallableStorage(G&& g) : callable(std::forward<G>(g)) {
            this->function = [this](Args... args) -> R { return std::invoke(callable, std::forward<Args>(args)...); };
        }
        F callable;
    };

    WrappedTask() = default;

    template <class F, class D = std::decay_t<F>>
    requires(!std::is_same_v<D, WrappedTask> && std::is_invocable_r_v<R, D&, Args...>)
            WrappedTask(F&& callable, const SourceLocation& location)
        : mStorage(std::make_unique<CallableStorage<D>>(std::forward<F>(callable))), mLocation(location) {}

    WrappedTask(std::unique_ptr<TaskStorage> storage, const SourceLocation& location)
        : mStorage(std::move(storage)), mLocation(location) {}

    WrappedTask(WrappedTask&&) noexcept = default;
    WrappedTask& operator=(WrappedTask&&) noexcept = default;
    WrappedTask(const WrappedTask&) = delete;
    WrappedTask& operator=(const WrappedTask&) = delete;

    // void(): the guarded run; an empty task does nothing. Other signatures
    // are called plainly by the code that owns them.
    R operator()(Args... args) {
        if constexpr (std::is_void_v<R> && sizeof...(Args) == 0) {
            if (mStorage != nullptr) {
                concurrency::runWithExceptionGuard(mStorage->function, mLocation);
            }
        } else {
            if (mStorage == nullptr) {
                throw std::bad_function_call();
            }
            return mStorage->function(std::forward<Args>(args)...);
        }
    }

    void reset() {
        mStorage.reset();
        mLocation = SourceLocation{};
    }

    explicit operator bool() const { return mStorage != nullptr; }
    const SourceLocation& location() const { return mLocation; }

private:
    std::unique_ptr<TaskStorage> mStorage;
    SourceLocation mLocation;
};

}  // namespace vel::foundation
