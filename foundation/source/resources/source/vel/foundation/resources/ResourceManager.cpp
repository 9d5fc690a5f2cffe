/*
 * Finds files by normalised name in two maps: one holds loose buffers, the other leads from a
 * collection path to the parser that serves it. A lookup tries the loose map first, then asks the
 * parser's own index for the node number and lets the parser read the bytes. Filling either map
 * under a name already there replaces what that name led to, so the order of additions matters.
 */
#include <vel/foundation/resources/ResourceManager.h>

#include <vel/foundation/assert/Assert.h>
#include <vel/foundation/resources/EmbeddedResources.h>

#include <quarn/stdc/String.h>

#include <fmt/format.h>

#include <utility>

namespace vel::foundation {

namespace {

std::string notFound(std::string_view name) { return fmt::format("Resource {} not found", name); }

bool startsWithNoCase(const std::string& name, const std::string& prefix) {
    // The length test comes first, so a name shorter than the prefix never matches. The prefix "/"
    // matches every normalised name.
    return name.size() >= prefix.size() && Quarn::StdC::Strnicmp(name.c_str(), prefix.c_str(), prefix.size()) == 0;
}

}  // namespace

// Each caller asserts itself: the report names the function the key came through.
ResourceManager::ResourceManager() {
    // Parsers are held through their paths alone, so a collection that indexed nothing leaves no
    // parser behind.
    for (const EmbeddedResourceInfo& info : getEmbeddedResources()) {
        const auto parser = std::make_shared<RccParser>(info);
        for (const auto& [name, node] : parser->getPathIndex()) {
            // The count has to be taken before the assignment, because operator[] creates the key.
            VEL_ASSERT(Warning, mParsers.count(name) == 0, "Overwriting key {}", name);
            mParsers[name] = parser;
        }
    }
}

void ResourceManager::addRccData(std::vector<uint8_t> collection) {
    // The parser keeps views, so it is built on the stored buffer and not on the parameter, which
    // has been moved from.
    const std::vector<uint8_t>& kept = mRccData.emplace_back(std::move(collection));
    const auto parser = std::make_shared<RccParser>(BytesRef(kept.data(), kept.size()));
    for (const auto& [name, node] : parser->getPathIndex()) {
        VEL_ASSERT(Warning, mParsers.count(name) == 0, "Overwriting key {}", name);
        mParsers[name] = parser;
    }
}

void ResourceManager::addResource(std::string_view name, std::vector<uint8_t> bytes) {
    const std::string normalizedName = normalizeName(name);
    VEL_ASSERT(Warning, mLooseResources.count(normalizedName) == 0, "Overwriting key {}", normalizedName);
    mLooseResources[normalizedName] = std::move(bytes);
}

Result<BytesRef, std::string> ResourceManager::getResource(std::string_view name) const {
    const std::string normalized = normalizeName(name);
    // Loose resources come first, so addResource can stand in for a collection file of the same
    // name.
    if (const auto loose = mLooseResources.find(normalized); loose != mLooseResources.end())
        return makeOk(BytesRef(loose->second.data(), loose->second.size()));
    const auto parser = mParsers.find(normalized);
    if (parser == mParsers.end()) return makeError(notFound(name));
    const auto& index = parser->second->getPathIndex();
    const auto node = index.find(parser->first);
    if (node == index.end()) return makeError(notFound(parser->first));
    return parser->second->getNodeData(node->second);
}

Result<std::string_view, std::string> ResourceManager::getResourceText(std::string_view name) const {
    auto bytes = getResource(name);
    if (bytes.isError()) return makeError(bytes.unwrapErrorUnchecked());
    const BytesRef view = bytes.unwrapUnchecked();
    // The bytes are passed on as they are: no encoding check and no terminating zero added, so
    // callers must go by the view's size.
    return makeOk(std::string_view(reinterpret_cast<const char*>(view.data()), view.size()));
}

std::vector<BytesRef> ResourceManager::getResourcesByPrefix(std::string_view prefix) const {
    const std::string normalized = normalizeName(prefix);
    std::vector<BytesRef> found;
    for (const auto& [name, bytes] : mLooseResources)
        if (startsWithNoCase(name, normalized)) found.emplace_back(bytes.data(), bytes.size());
    // A name that is both loose and in a collection gives two entries here, whereas getResource
    // returns the loose one alone. Reading a compressed match also inflates it into its parser's
    // cache.
    for (const auto& [name, parser] : mParsers) {
        if (!startsWithNoCase(name, normalized)) continue;
        const auto& index = parser->getPathIndex();
        const auto node = index.find(name);
        if (node == index.end()) continue;
        auto bytes = parser->getNodeData(node->second);
        if (bytes.isOk()) found.push_back(bytes.unwrapUnchecked());
    }
    return found;
}

std::vector<std::string> ResourceManager::getResourceNames() const {
    std::vector<std::string> names;
    names.reserve(mParsers.size() + mLooseResources.size());
    for (const auto& entry : mParsers) names.push_back(entry.first);
    // Names already listed from a collection are left out, so a replaced file appears once.
    for (const auto& entry : mLooseResources)
        if (mParsers.count(entry.first) == 0) names.push_back(entry.first);
    return names;
}

// Strips one prefix and makes sure of a leading slash: ":x" and "qrc:x" both become "/x". The
// prefix is matched by exact case, so "QRC:/x" becomes "/QRC:/x".
std::string ResourceManager::normalizeName(std::string_view name) {
    if (name.empty() || name == "qrc:" || name == ":") return "/";
    if (name.front() == ':') {
        name.remove_prefix(1);
    } else if (name.substr(0, 4) == "qrc:") {
        name.remove_prefix(4);
    }
    if (!name.empty() && name.front() == '/') return std::string(name);
    return fmt::format("/{}", name);
}

}  // namespace vel::foundation
