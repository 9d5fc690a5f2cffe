#pragma once

// Wire form of vel::KVPs. JSON: {"mKvps": one string member per pair, named by the key itself,
// "mComments": an array of strings}; binary: the pair count, each key and value, then the
// comments. Not the map kind of the wire form, whose member names are the keys' JSON texts: here
// a peer reads a pair's name as its key. Loading empties the pairs first; of a repeated key the
// first value stays. Errors name "vel::KVPs".

#include <vel/domain/messagecore/WireForm.h>
#include <vel/foundation/utilities/KVPs.h>

#include <cereal/cereal.hpp>

#include <string>
#include <string_view>
#include <type_traits>

namespace vel {

namespace kvpswire {

inline constexpr std::string_view kContext = "vel::KVPs";

template <class Archive>
inline constexpr bool kIsOutput = std::is_same_v<Archive, cereal::BinaryOutputArchive> ||
                                  std::is_same_v<Archive, vel::serialization::JsonOutputArchive>;
template <class Archive>
inline constexpr bool kIsInput = std::is_same_v<Archive, cereal::BinaryInputArchive> ||
                                 std::is_same_v<Archive, vel::serialization::JsonInputArchive>;

}  // namespace kvpswire

template <class Archive>
requires kvpswire::kIsOutput<Archive>
void save(Archive& ar, const KVPs& kvps) {
    vel::serialization::withContext(kvpswire::kContext, [&] {
        if constexpr (vel::serialization::kIsJsonArchive<Archive>) {
            ar.setNextName("mKvps");
            ar.startNode();
            for (const auto& [key, value] : kvps.pairs) {
                ar.setNextName(std::string_view(key));
                ar(value);
            }
            ar.finishNode();
        } else {
            ar(cereal::make_size_tag(static_cast<cereal::size_type>(kvps.pairs.size())));
            for (const auto& [key, value] : kvps.pairs) ar(key, value);
        }
        ar(cereal::make_nvp("mComments", kvps.comments));
    });
}

template <class Archive>
requires kvpswire::kIsInput<Archive>
void load(Archive& ar, KVPs& kvps) {
    vel::serialization::withContext(kvpswire::kContext, [&] {
        kvps.pairs.clear();
        if constexpr (vel::serialization::kIsJsonArchive<Archive>) {
            ar.setNextName("mKvps");
            ar.search();
            // Only an object holds pairs; anything else fails as the library's member access does.
            (void)ar.current().MemberCount();
            ar.startNode();
            const size_t count = ar.nodeSize();
            for (size_t i = 0; i < count; ++i) {
                std::string key(ar.currentName());
                std::string value;
                ar(value);
                kvps.pairs.emplace(std::move(key), std::move(value));
            }
            ar.finishNode();
        } else {
            cereal::size_type count = 0;
            ar(cereal::make_size_tag(count));
            for (cereal::size_type i = 0; i < count; ++i) {
                std::string key;
                std::string value;
                ar(key, value);
                kvps.pairs.emplace(std::move(key), std::move(value));
            }
        }
        ar(cereal::make_nvp("mComments", kvps.comments));
    });
}

}  // namespace vel
