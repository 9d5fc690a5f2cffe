#pragma once

// The one place in a process that hands out built-in files by name: loose resources and every
// resource collection (embedded ones at construction, loaded files through addRccData). Names are
// normalised (":/x", "qrc:/x", "/x" and "x" alike) and matched ignoring ASCII case.
//
// Filled on the start-up thread, then only read: no lock. One instance per process through
// Singleton<ResourceManager>. Views stay valid while the manager lives (a loose resource's until
// bytes are added again under its name).

#include <vel/foundation/resources/ByteReader.h>
#include <vel/foundation/resources/RccParser.h>
#include <vel/foundation/result/Result.h>
#include <vel/foundation/utilities/StringUtils.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vel::foundation {

class ResourceManager {
public:
    // Takes in every collection registered so far.
    ResourceManager();
    ResourceManager(const ResourceManager&) = delete;
    ResourceManager& operator=(const ResourceManager&) = delete;

    // The buffer is kept even when it does not parse.
    void addRccData(std::vector<uint8_t> collection);
    void addResource(std::string_view name, std::vector<uint8_t> bytes);

    // Error: "Resource <name as given> not found", or the collection's read error.
    Result<BytesRef, std::string> getResource(std::string_view name) const;
    Result<std::string_view, std::string> getResourceText(std::string_view name) const;
    // Loose resources first, then collection files, whose normalised name starts with the
    // normalised prefix (ASCII case ignored); unreadable ones are skipped.
    std::vector<BytesRef> getResourcesByPrefix(std::string_view prefix) const;
    std::vector<std::string> getResourceNames() const;

    static std::string normalizeName(std::string_view name);

private:
    std::unordered_map<std::string, std::shared_ptr<RccParser>, CaseInsensitiveHash, CaseInsensitiveEqual> mParsers;
    std::unordered_map<std::string, std::vector<uint8_t>, CaseInsensitiveHash, CaseInsensitiveEqual> mLooseResources;
    std::deque<std::vector<uint8_t>> mRccData;  // elements never move: parsers point into them
};

}  // namespace vel::foundation
