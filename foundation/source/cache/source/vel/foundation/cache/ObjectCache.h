#pragma once

// The process-wide registry through which components share long-lived
// objects. An owner registers an object under a type name and an object name
// and gets the entry id (which it hands out) and a deletion key (which it
// keeps); readers turn an entry id into a weak reference of the expected type.

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/utils/TypeName.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vel::foundation {

inline constexpr uint64_t kInvalidCacheId = ~uint64_t(0);

struct CacheEntry {
    uint64_t TypeId = 0;
    uint64_t NameId = 0;
    std::shared_ptr<void> object;
};

class ObjectCache {
public:
    ObjectCache();
    ~ObjectCache();
    ObjectCache(const ObjectCache&) = delete;
    ObjectCache& operator=(const ObjectCache&) = delete;

    // type id XOR (name id * 31), with both hashes stored in the outputs.
    static uint64_t combineHashes(std::string_view typeName, std::string_view objName, uint64_t& typeId,
                                  uint64_t& nameId);

    // entryId is kInvalidCacheId unless the object was registered.
    void addObject(std::shared_ptr<void> object, std::string_view typeName, std::string_view objName, uint64_t& entryId,
                   uint64_t& deletionKey);
    // Releases the cache's reference once its lock is released.
    void removeObject(uint64_t deletionKey);
    bool getObject(uint64_t entryId, CacheEntry& entry) const;

    template <class T>
    void addObject(std::shared_ptr<T> object, std::string_view objName, uint64_t& entryId, uint64_t& deletionKey) {
        addObject(std::shared_ptr<void>(std::move(object)), utils::qualifiedTypeName<T>(), objName, entryId,
                  deletionKey);
    }

    // Empty for an unknown id, and (after a report) for an entry of another type.
    template <class T>
    std::weak_ptr<T> getObject(uint64_t entryId) const {
        uint64_t typeId = 0;
        uint64_t nameId = 0;
        combineHashes(utils::qualifiedTypeName<T>(), "", typeId, nameId);
        CacheEntry cacheEntry;
        if (!getObject(entryId, cacheEntry)) {
            return {};
        }
        if (cacheEntry.TypeId != typeId) {
            detail::assertFailed(
                    AssertLevel::Fatal, "cacheEntry.TypeId == typeId", "", 85, "getObject", 0,
                    detail::assertMessage("Object type mismatch (expected: [{}])", utils::qualifiedTypeName<T>()));
            return {};
        }
        return std::static_pointer_cast<T>(cacheEntry.object);
    }

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

}  // namespace vel::foundation
