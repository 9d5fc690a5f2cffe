#include <quarn/mirelock/MirelockSources.h>

#include <netsdk/core/NetConn.h>
#include <netsdk/core/Tolm.h>

#include <atomic>

namespace Quarn::Mirelock {

namespace {
std::atomic<TickSource> gTickSource{nullptr};
std::atomic<MacTextSource> gMacTextSource{nullptr};
std::atomic<RandomSource> gRandomSource{nullptr};
}  // namespace

void SetTickSource(TickSource source) { gTickSource.store(source, std::memory_order_release); }

void SetMacTextSource(MacTextSource source) { gMacTextSource.store(source, std::memory_order_release); }

void SetRandomSource(RandomSource source) { gRandomSource.store(source, std::memory_order_release); }

uint32_t GetTickMs() {
    const TickSource source = gTickSource.load(std::memory_order_acquire);
    return source != nullptr ? source() : TolmGetTickMs();
}

const char* GetMacText() {
    const MacTextSource source = gMacTextSource.load(std::memory_order_acquire);
    const char* text = source != nullptr ? source() : NetConnMacText();
    return text != nullptr ? text : "";
}

uint32_t GetRandom(uint32_t bound) {
    const RandomSource source = gRandomSource.load(std::memory_order_acquire);
    return source != nullptr ? source(bound) : TolmRandom(bound);
}

}  // namespace Quarn::Mirelock
