#pragma once
// Scoped holds of the SDK's critical sections, for code inside the library:
// every enter is paired with its leave by a scope, also on early returns. The
// C functions (TolmCritEnter, TolmCritTry, TolmCritLeave) stay for callers of
// the SDK. A null section is the global one ("lib-global").
#include <netsdk/core/Tolm.h>

namespace tolm::detail {

enum class CritMode { kWait, kTry };

class CritGuard {
public:
    explicit CritGuard(TolmCritT* section) : CritGuard(section, CritMode::kWait) {}
    // kTry only tries (TolmCritTry); held() says whether the section was had.
    CritGuard(TolmCritT* section, CritMode mode) : mSection(section) {
        if (mode == CritMode::kWait) TolmCritEnter(section);
        else mHeld = TolmCritTry(section) != 0;
    }
    ~CritGuard() { leave(); }
    CritGuard(const CritGuard&) = delete;
    CritGuard& operator=(const CritGuard&) = delete;

    bool held() const { return mHeld; }
    // Leaves before the scope ends (once; the destructor then does nothing).
    void leave() {
        if (mHeld) TolmCritLeave(mSection);
        mHeld = false;
    }

private:
    TolmCritT* mSection;
    bool mHeld = true;
};

}  // namespace tolm::detail
