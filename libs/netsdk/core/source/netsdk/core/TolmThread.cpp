#include <netsdk/core/Tolm.h>

#include <netsdk/core/TolmString.h>

#include <quarn/thread/ThreadBase.h>

void TolmThreadIdText(char* buffer, std::int32_t size) {
    const Quarn::Thread::detail::SysThreadIdToStringBuffer text(Quarn::Thread::GetSysThreadId());
    TolmStrCopy(buffer, text.c_str(), size);
}
