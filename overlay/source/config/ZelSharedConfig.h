#pragma once

// The overlay's switches, shared by every process of one user that loads the library: four bytes
// at the start of the shared-memory object "/ZelSharedMemFileMap.<uid>" (0600), guarded by the
// named semaphore "/ZelApplicationSharedDataMutex.<uid>" (0600, initial 1), <uid> being the
// process's effective user id.
//
// The first setter called in a process maps the block and later calls reuse the mapping. The
// block is opened or created, never removed first: a process that starts later joins the values
// the others set. A new block gets its name only once it is whole (sized, byte 0 set), and the
// name is taken exclusively. A block or semaphore found under the user's names is used only when
// it is the user's own regular file of mode 0600 (the block also of the block's size); any other
// is refused unmapped, with one ERROR line in the overlay's log, and the overlay stays off in the
// process.

#include <cstddef>
#include <cstdint>

namespace AmbrelZel {

// The names' stems; the user's id follows after a dot. In a configurable build only, a test gives
// the processes it starts names of their own: kZelSharedSuffixVariable (1 to 32 letters, digits,
// '-' or '_') follows after another dot. Any other value is not used.
constexpr char kZelSharedMemName[] = "/ZelSharedMemFileMap";
constexpr char kZelSharedMutexName[] = "/ZelApplicationSharedDataMutex";
constexpr char kZelSharedSuffixVariable[] = "QUARN_ZEL_SHARED_SUFFIX";
constexpr size_t kZelSharedSuffixMax = 32;
// Rounded up to the page size when the block is made.
constexpr size_t kZelSharedMemoryBytes = 17;

enum ZelConfigurationByte : size_t {
    kZelEnabledByte = 0,
    kZelLogEnabledByte = 1,
    kZelDebugMenuByte = 2,
    kZelAPIInUseByte = 3,
};

// A name of this process's user, as shm_open and sem_open take it ("/<stem>.<uid>").
struct ZelSharedName {
    char text[96];
};
ZelSharedName ZelSharedMemName();
ZelSharedName ZelSharedMutexName();

// The mapped block, null before a setter mapped it.
uint8_t* getZelConfigurationFlags();
// True when the environment variable "QuarnUseZelAPI" is set, whatever its value.
bool QuarnUseZelAPI_DEVELOPMENT_FLAG();

}  // namespace AmbrelZel

// Maps the block (once per process), opening it or creating it; whatever attach says, existing
// names are never removed first. False when the block cannot be set up or was refused.
bool AllocateSharedMemory(bool attach);
// Maps the block only when one exists under the user's name (the hook mode never makes it).
bool AttachExistingSharedMemory();
// A block or semaphore under the user's names was refused: the overlay stays off here.
bool SharedMemoryRefused();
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
