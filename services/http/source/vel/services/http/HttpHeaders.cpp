#include <vel/services/http/HttpHeaders.h>

namespace vel::services {

namespace {

constexpr float kMaxLoadFactor = 1.0f;

// The last entry of the name, or end.
template <class MapT>
typename MapT::iterator lastOfName(MapT& map, const std::string& name) {
    auto [it, end] = map.equal_range(name);
    auto last = map.end();
    for (; it != end; ++it) last = it;
    return last;
}

}  // namespace

HttpHeaders::HttpHeaders() { mMap.max_load_factor(kMaxLoadFactor); }

HttpHeaders::HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> pairs) : HttpHeaders() {
    for (const auto& pair : pairs) insert(value_type(pair.first, pair.second));
}

HttpHeaders::HttpHeaders(HttpHeaders&& other) noexcept : mMap(std::move(other.mMap)) {
    other.mMap.clear();
    other.mMap.max_load_factor(kMaxLoadFactor);
}

HttpHeaders& HttpHeaders::operator=(HttpHeaders&& other) noexcept {
    if (this != &other) {
        mMap = std::move(other.mMap);
        other.mMap.clear();
        other.mMap.max_load_factor(kMaxLoadFactor);
    }
    return *this;
}

// A plain multimap insert places a new entry next to the first equal one, so a third entry
// would come second; with the last equal entry as the hint it goes after that one.
HttpHeaders::iterator HttpHeaders::insert(const value_type& pair) {
    const auto last = lastOfName(mMap, pair.first);
    if (last == mMap.end()) return mMap.insert(pair);
    return mMap.insert(last, pair);
}

HttpHeaders::iterator HttpHeaders::insert(value_type&& pair) {
    const auto last = lastOfName(mMap, pair.first);
    if (last == mMap.end()) return mMap.insert(std::move(pair));
    return mMap.insert(last, std::move(pair));
}

std::string& HttpHeaders::operator[](const std::string& name) {
    auto it = mMap.find(name);
    if (it == mMap.end()) it = mMap.emplace(name, std::string());
    return it->second;
}

const std::string& HttpHeaders::get(const std::string& name) const {
    static const std::string kEmpty;
    const auto it = mMap.find(name);
    return it != mMap.end() ? it->second : kEmpty;
}

void HttpHeaders::set(const std::string& name, std::string value) {
    mMap.erase(name);
    mMap.emplace(name, std::move(value));
}

void HttpHeaders::set(const HttpHeaderList& pairs) {
    for (const auto& [name, value] : pairs) set(name, value);
}

void HttpHeaders::add(const HttpHeaderList& pairs) {
    for (const auto& [name, value] : pairs) insert(value_type(name, value));
}

void HttpHeaders::addMissing(const HttpHeaderList& pairs) {
    for (const auto& [name, value] : pairs) {
        if (!contains(name)) mMap.emplace(name, value);
    }
}

std::pair<HttpHeaders::iterator, bool> HttpHeaders::addIfMissing(const std::string& name, std::string value) {
    const auto it = mMap.find(name);
    if (it != mMap.end()) return {it, false};
    return {mMap.emplace(name, std::move(value)), true};
}

}  // namespace vel::services
