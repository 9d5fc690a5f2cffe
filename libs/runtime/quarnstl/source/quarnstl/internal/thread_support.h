// The process-wide mutex behind shared pointers that ask for one.
#pragma once

#include <mutex>

namespace quarnstl::Internal {

// std::mutex is constant-initialised, so the one instance exists before any code runs and its
// first use needs no guard.
extern std::mutex gSharedPtrMutex;

class shared_ptr_auto_mutex {
public:
    explicit shared_ptr_auto_mutex(const void* /*address*/) { gSharedPtrMutex.lock(); }
    ~shared_ptr_auto_mutex() { gSharedPtrMutex.unlock(); }
    shared_ptr_auto_mutex(const shared_ptr_auto_mutex&) = delete;
    shared_ptr_auto_mutex& operator=(const shared_ptr_auto_mutex&) = delete;
};

}  // namespace quarnstl::Internal
