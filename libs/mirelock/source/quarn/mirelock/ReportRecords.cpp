#include <quarn/mirelock/ReportRecords.h>

#include <cstring>

namespace Quarn::Mirelock {

SharedText MakeSharedText(const char* text) {
    if (text == nullptr) return {};
    const size_t length = std::strlen(text);
    char* copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
    return SharedText(copy, std::default_delete<const char[]>());
}

void* ThreadInfo::GetAddress(int32_t index) const {
    return index >= 0 && index < mAddressCount ? mAddresses[index] : nullptr;
}

void ThreadInfo::AddAddress(void* address) {
    if (mAddressCount < kMaxAddresses) mAddresses[mAddressCount++] = address;
}

BugData::BugData(const char* buildSignature, const char* sku, const char* sessionId)
    : mBuildSignature(buildSignature), mSku(sku) {
    mSessionId.Set(sessionId);
}

void CrashData::AddThread(const ThreadInfo& thread) {
    if (thread.GetId() == 0 || mThreadCount >= kMaxThreads) return;
    mThreads[mThreadCount++] = thread;
}

void CrashData::Reset() {
    mpContext = nullptr;
    mCode = 0;
    std::memset(mStack, 0, sizeof mStack);
    mStackCount = 0;
    std::memset(mAbsoluteStack, 0, sizeof mAbsoluteStack);
    mAbsoluteStackCount = 0;
    mContextData = nullptr;
    mCategoryId = nullptr;
    for (ThreadInfo& thread : mThreads) thread = ThreadInfo();
    mThreadCount = 0;
}

void AssertData::Reset() {
    std::memset(mStack, 0, sizeof mStack);
    mStackCount = 0;
    std::memset(mAbsoluteStack, 0, sizeof mAbsoluteStack);
    mAbsoluteStackCount = 0;
    mCategoryId = nullptr;
    mCondition = nullptr;
    mMessage = nullptr;
    mFile = nullptr;
    mFunction = nullptr;
    mLine = -1;
    mSeverity = 0;
    mContextData = nullptr;
}

void DesyncData::Reset() {
    mDesyncData = nullptr;
    mCategoryId = nullptr;
    mDesyncId = nullptr;
    mGroup = 0;
}

void ServerData::Reset() {
    mCategoryId = nullptr;
    mServerName = nullptr;
    mServerType = nullptr;
    mErrorText = nullptr;
    mContextData.reset();
    mErrorKind = kServerErrorText;
}

void SessionData::Reset() {
    mSessionType = -1;
    mServerType = nullptr;
    mServerName = nullptr;
    mContextData.reset();
}

}  // namespace Quarn::Mirelock
