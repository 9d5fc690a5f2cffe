#pragma once

// The overlay's machine-wide switches: four bytes at the start of the shared-memory object
// "/ZelSharedMemFileMap" (0600), guarded by the named semaphore "/ZelApplicationSharedDataMutex"
// (0600, initial 1). Every process that loads the library sees the same values.
//
// The first setter called in a process maps the block and later calls reuse the mapping. The
// block is opened or created, never removed first: a process that starts later joins the values
// the others set.

#include <cstddef>
#include <cstdint>

namespace AmbrelZel {

constexpr char kZelSharedMemName[] = "/ZelSharedMemFileMap";
constexpr char kZelSharedMutexName[] = "/ZelApplicationSharedDataMutex";
// Rounded up to the page size when the block is made.
constexpr size_t kZelSharedMemoryBytes = 17;

enum ZelConfigurationByte : size_t {
    kZelEnabledByte = 0,
    kZelLogEnabledByte = 1,
    kZelDebugMenuByte = 2,
    kZelAPIInUseByte = 3,
};

// The mapped block, null before a setter mapped it.
uint8_t* getZelConfigurationFlags();
// True when the environment variable "QuarnUseZelAPI" is set, whatever its value.
bool QuarnUseZelAPI_DEVELOPMENT_FLAG();

}  // namespace AmbrelZel

// Maps the block (once per process), opening it or creating it; whatever attach says, existing
// names are never removed first. False when the block cannot be set up.
bool AllocateSharedMemory(bool attach);
// Unmaps the block; without keepNames the names are removed as well.
void FreeSharedMemory(bool keepNames);
// Byte 1 and byte 2, read under the semaphore; false while the block is not mapped.
bool IsZelLogEnabled();
bool IsZelDebugMenuEnabled();

extern "C" {
__attribute__((visibility("default"))) void EnableZel(bool enable);
__attribute__((visibility("default"))) void EnableZelLog(bool enable);
__attribute__((visibility("default"))) void EnableZelDebugMenu(bool enable);
__attribute__((visibility("default"))) void SetZelAPIUsage(int32_t processId);
__attribute__((visibility("default"))) void SetZelAPI(bool inUse);
}
