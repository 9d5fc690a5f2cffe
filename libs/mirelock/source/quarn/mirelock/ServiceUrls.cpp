/*
 * Keeps the service addresses in fixed, terminated slots behind one mutex. Each public function
 * takes the lock, lets the mode pick a slot and then stores or copies the text, so no pointer into
 * the table leaves this code.
 */
#include <quarn/mirelock/ServiceUrls.h>

#include <cstring>
#include <mutex>

namespace Quarn::Mirelock {

namespace {
struct Addresses {
    char report[3][kServiceUrlCapacity] = {};     // mode 0, test, production
    char telemetry[2][kServiceUrlCapacity] = {};  // test, production
};

std::mutex gMutex;
Addresses gAddresses;  // guarded by gMutex

// Returns a pointer into the shared table: the caller must hold gMutex until it has finished with
// the slot.
char* ReportSlot(int32_t mode) { return gAddresses.report[mode == 0 ? 0 : mode == 1 ? 1 : 2]; }
// Modes 0 and 1 share a slot, so setting one replaces the other.
char* TelemetrySlot(int32_t mode) { return gAddresses.telemetry[mode == 0 || mode == 1 ? 0 : 1]; }

bool Store(char* slot, const char* text, size_t maxLength) {
    // Looking one character past the limit is enough to detect excess: with a limit of 54, a
    // longer text measures 55 and is refused before the slot changes.
    const size_t length = text != nullptr ? strnlen(text, maxLength + 1) : 0;
    if (length > maxLength) return false;
    std::memcpy(slot, text != nullptr ? text : "", length);
    slot[length] = '\0';
    return true;
}

bool Copy(const char* slot, char* buffer, size_t capacity) {
    if (buffer == nullptr || capacity == 0) return false;
    const size_t length = std::strlen(slot);
    // Equal length is refused too, because the terminator needs a byte: a 54-character address
    // takes a buffer of 55.
    if (length == 0 || length >= capacity) {
        buffer[0] = '\0';
        return false;
    }
    std::memcpy(buffer, slot, length + 1);
    return true;
}
}  // namespace

bool SetReportServiceUrl(int32_t mode, const char* text) {
    const std::lock_guard<std::mutex> lock(gMutex);
    return Store(ReportSlot(mode), text, kMaxReportServiceUrlLength);
}

bool SetTelemetryServiceUrl(int32_t mode, const char* text) {
    const std::lock_guard<std::mutex> lock(gMutex);
    return Store(TelemetrySlot(mode), text, kMaxTelemetryServiceUrlLength);
}

bool GetReportServiceUrl(int32_t mode, char* buffer, size_t capacity) {
    const std::lock_guard<std::mutex> lock(gMutex);
    return Copy(ReportSlot(mode), buffer, capacity);
}

bool GetTelemetryServiceUrl(int32_t mode, char* buffer, size_t capacity) {
    const std::lock_guard<std::mutex> lock(gMutex);
    return Copy(TelemetrySlot(mode), buffer, capacity);
}

}  // namespace Quarn::Mirelock
