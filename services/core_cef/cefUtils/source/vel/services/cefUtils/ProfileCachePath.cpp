/*
 * Keeps one process-wide path behind a mutex; the getter returns a copy made under the lock, so a
 * caller's string is unaffected when another thread sets a new path.
 */
#include <vel/services/cefUtils/ProfileCachePath.h>

#include <mutex>
#include <utility>

namespace vel::services::cefUtils {

namespace {

std::mutex sProfileCachePathMutex;
std::string sProfileCachePath;  // guarded by sProfileCachePathMutex

}  // namespace

std::string getProfileCachePath() {
    std::lock_guard lock(sProfileCachePathMutex);
    return sProfileCachePath;
}

void setProfileCachePath(std::string path) {
    std::lock_guard lock(sProfileCachePathMutex);
    sProfileCachePath = std::move(path);
}

}  // namespace vel::services::cefUtils
