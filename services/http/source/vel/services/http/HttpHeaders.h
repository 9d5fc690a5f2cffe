#pragma once

// Header maps of requests and responses: names compare and hash ignoring ASCII case, values
// stay as given. Entries of one name stay together in insertion order, so every lookup sees
// the earliest one.

#include <vel/foundation/utilities/StringUtils.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vel::services {

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpHeaders {
public:
    using Map = std::unordered_multimap<std::string, std::string, vel::foundation::CaseInsensitiveHash,
                                        vel::foundation::CaseInsensitiveEqual>;
    using value_type = Map::value_type;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;
    using size_type = Map::size_type;

    HttpHeaders();
    HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> pairs);
    HttpHeaders(const HttpHeaders& other) = default;
    HttpHeaders& operator=(const HttpHeaders& other) = default;
    // The source is left empty.
    HttpHeaders(HttpHeaders&& other) noexcept;
    HttpHeaders& operator=(HttpHeaders&& other) noexcept;

    iterator begin() { return mMap.begin(); }
    iterator end() { return mMap.end(); }
    const_iterator begin() const { return mMap.begin(); }
    const_iterator end() const { return mMap.end(); }
    const_iterator cbegin() const { return mMap.cbegin(); }
    const_iterator cend() const { return mMap.cend(); }
    size_type size() const { return mMap.size(); }
    bool empty() const { return mMap.empty(); }
    void clear() { mMap.clear(); }
    float max_load_factor() const { return mMap.max_load_factor(); }

    // The first entry of the name.
    iterator find(const std::string& name) { return mMap.find(name); }
    const_iterator find(const std::string& name) const { return mMap.find(name); }
    size_type count(const std::string& name) const { return mMap.count(name); }
    bool contains(const std::string& name) const { return mMap.find(name) != mMap.end(); }
    std::pair<iterator, iterator> equal_range(const std::string& name) { return mMap.equal_range(name); }
    std::pair<const_iterator, const_iterator> equal_range(const std::string& name) const {
        return mMap.equal_range(name);
    }

    // After the entries of the same name.
    iterator insert(const value_type& pair);
    iterator insert(value_type&& pair);
    // Every entry of the name.
    size_type erase(const std::string& name) { return mMap.erase(name); }
    iterator erase(const_iterator position) { return mMap.erase(position); }

    // The first value of the name; the name with an empty value is inserted when missing.
    std::string& operator[](const std::string& name);
    // The first value of the name, or a shared empty text.
    const std::string& get(const std::string& name) const;
    // Only this entry of the name is left.
    void set(const std::string& name, std::string value);
    void set(const HttpHeaderList& pairs);
    void add(const value_type& pair) { insert(pair); }
    void add(value_type&& pair) { insert(std::move(pair)); }
    void add(std::string name, std::string value) { insert(value_type(std::move(name), std::move(value))); }
    void add(const HttpHeaderList& pairs);
    // Each pair whose name has no entry yet; present names keep their values.
    void addMissing(const HttpHeaderList& pairs);
    // The existing first entry, or the new one; second tells whether it was inserted.
    std::pair<iterator, bool> addIfMissing(const std::string& name, std::string value);

private:
    Map mMap;
};

}  // namespace vel::services
