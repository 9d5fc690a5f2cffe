#include <vel/foundation/cache/ObjectCache.h>

#include <vel/foundation/memory/ThreadRandomEngine.h>
#include <vel/foundation/utils/Fnv1a.h>

#include <mutex>
#include <random>
#include <unordered_map>

namespace vel::foundation {

struct ObjectCache::Impl {
    mutable std::mutex mutex;
    std::unordered_map<uint64_t, CacheEntry> objCache;
    std::unordered_map<uint64_t, uint64_t> delKeyCache;
};

namespace {
void report(const char* condition, const char* function, int32_t line, const std::string& message) {
    detail::assertFailed(AssertLevel::Fatal, condition, "", line, function, 0, message);
}
}  // namespace

ObjectCache::ObjectCache() : mImpl(std::make_unique<Impl>()) {}

ObjectCache::~ObjectCache() = default;

uint64_t ObjectCache::combineHashes(std::string_view typeName, std::string_view objName, uint64_t& typeId,
                                    uint64_t& nameId) {
    typeId = utils::fnv1a64(typeName);
    nameId = utils::fnv1a64(objName);
    return typeId ^ (nameId * 31);
}

void ObjectCache::addObject(std::shared_ptr<void> object, std::string_view typeName, std::string_view objName,
                            uint64_t& entryId, uint64_t& deletionKey) {
    std::lock_guard lock(mImpl->mutex);
    entryId = kInvalidCacheId;
    uint64_t typeId = 0;
    uint64_t nameId = 0;
    const uint64_t id = combineHashes(typeName, objName, typeId, nameId);
    if (id == kInvalidCacheId) {
        report("entryId != kInvalidCacheId", "addObject", 53,
               detail::assertMessage(
                       "Combined hash collides with kInvalidCacheId, try changing objName [%s] or typeName [%s]",
                       objName, typeName));
    }
    const auto it = mImpl->objCache.find(id);
    if (it != mImpl->objCache.cend()) {
        report("it == mImpl->objCache.cend()", "addObject", 56,
               detail::assertMessage("Object [%s] of type [%s] already in cache", objName, typeName));
        return;
    }
    const uint64_t key = std::uniform_int_distribution<uint64_t>()(getThreadRandomEngine());
    mImpl->objCache.emplace(id, CacheEntry{typeId, nameId, std::move(object)});
    mImpl->delKeyCache.try_emplace(key, id);
    if (mImpl->objCache.size() != mImpl->delKeyCache.size()) {
        report("mImpl->objCache.size() == mImpl->delKeyCache.size()", "addObject", 66,
               detail::assertMessage("Operation failed, objCache.size (%d)  != delKeyCache.size(%d)",
                                     static_cast<int>(mImpl->objCache.size()),
                                     static_cast<int>(mImpl->delKeyCache.size())));
    }
    entryId = id;
    deletionKey = key;
}

void ObjectCache::removeObject(uint64_t deletionKey) {
    std::shared_ptr<void> released;
    {
        std::lock_guard lock(mImpl->mutex);
        const auto it = mImpl->delKeyCache.find(deletionKey);
        if (it == mImpl->delKeyCache.cend()) {
            report("it != mImpl->delKeyCache.cend()", "removeObject", 78, "Deletion key not found");
            return;
        }
        const auto objIt = mImpl->objCache.find(it->second);
        if (objIt == mImpl->objCache.cend()) {
            report("objIt != mImpl->objCache.cend()", "removeObject", 86, "Cache entry not found");
            return;
        }
        // Destroyed below, outside the lock: its destructor may use the cache.
        released = std::move(objIt->second.object);
        mImpl->objCache.erase(objIt);
        mImpl->delKeyCache.erase(it);
    }
}

bool ObjectCache::getObject(uint64_t entryId, CacheEntry& entry) const {
    std::lock_guard lock(mImpl->mutex);
    const auto it = mImpl->objCache.find(entryId);
    if (it == mImpl->objCache.end()) {
        return false;
    }
    entry = it->second;
    return true;
}

}  // namespace vel::foundation
