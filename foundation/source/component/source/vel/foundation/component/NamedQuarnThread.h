#pragma once

#include <vel/foundation/concurrency/UniqueFunction.h>
#include <vel/foundation/result/Result.h>

#include <quarn/thread/Thread.h>

#include <string>

namespace vel {

// Starts a thread of the maker's thread library that names itself, logs
// "Thread started [{}], TID:[{}]" and runs body. An error when the thread
// could not be started.
vel::Result<Quarn::Thread::Thread, std::string> makeNamedQuarnThread(std::string name,
                                                                     foundation::UniqueFunction<void()> body,
                                                                     Quarn::Thread::ThreadParameters parameters);

}  // namespace vel
