#pragma once

// The wire form of messages and records, in the binary and the JSON archives.
//
// A record declares its fields once, in wire order, by a function found by
// argument-dependent lookup (a hidden friend or a function of its namespace):
//
//     friend constexpr auto wireFields(std::type_identity<Progress>) {
//         return vel::serialization::fieldList(vel::serialization::field("softwareId", &Progress::softwareId),
//                                              vel::serialization::field("progress", &Progress::progress));
//     }
//
// The list's context name (the record's readable name unless given first)
// names the record in error texts. The list drives all four directions.
//
// Field kinds beyond the serialisation library's, or where its form differs:
//  - optional: binary a byte (non-zero: absent) then the value; JSON the value
//    or null, and a missing key loads as absent;
//  - variant: binary the 32-bit index and the alternative; JSON an object of
//    "index", "type" (written, never read) and "data";
//  - map: binary the count then key and value per entry; JSON an object whose
//    member names are the keys' JSON texts (a string without its quotes); the
//    first of repeated keys wins;
//  - set: as a vector; a repeated element loads as one;
//  - strong identifiers with the CerealSerializable skill: as their value.
// Containers grow as their elements are read; no count presizes them.

#include <vel/domain/messagecore/JsonInputArchive.h>
#include <vel/domain/messagecore/JsonOutputArchive.h>
#include <vel/domain/messagecore/SerializationError.h>
#include <vel/foundation/utils/NamedStrongType.h>
#include <vel/foundation/utils/TypeName.h>
#include <vel/services/ipc/BinaryInputArchive.h>
#include <vel/services/ipc/BinaryOutputArchive.h>

#include <cereal/cereal.hpp>
#include <cereal/types/chrono.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace vel::serialization {

// An enumeration whose underlying type is fixed holds every value of it, so
// any number loads into it.
template <class E>
concept FixedEnum = std::is_enum_v<E> && requires {
    E{std::underlying_type_t<E>{}};
};

template <class X, class T>
struct Field {
    const char* key;
    T X::*member;
};

template <class X, class T>
constexpr Field<X, T> field(const char* key, T X::*member) {
    static_assert(!std::is_enum_v<T> || FixedEnum<T>, "an enumeration field needs a fixed underlying type");
    return {key, member};
}

template <class X, class... Fields>
struct FieldList {
    std::string_view context;
    std::tuple<Fields...> fields;
};

template <class X, class... T>
constexpr FieldList<X, Field<X, T>...> fieldList(Field<X, T>... fields) {
    return {foundation::utils::qualifiedTypeName<X>(), {fields...}};
}

template <class X, class... T>
constexpr FieldList<X, Field<X, T>...> fieldList(std::string_view context, Field<X, T>... fields) {
    return {context, {fields...}};
}

template <class X>
concept HasWireFields = requires {
    wireFields(std::type_identity<X>{});
};

template <class X>
constexpr std::string_view contextName() {
    return wireFields(std::type_identity<X>{}).context;
}

template <class Archive, class X>
void saveFields(Archive& ar, const X& record) {
    constexpr auto list = wireFields(std::type_identity<X>{});
    withContext(list.context, [&] {
        std::apply([&](const auto&... f) { (ar(cereal::make_nvp(f.key, record.*(f.member))), ...); }, list.fields);
    });
}

// Replaces every field of record; on failure the record is partly loaded.
template <class Archive, class X>
void loadFields(Archive& ar, X& record) {
    constexpr auto list = wireFields(std::type_identity<X>{});
    withContext(list.context, [&] {
        std::apply([&](const auto&... f) { (ar(cereal::make_nvp(f.key, record.*(f.member))), ...); }, list.fields);
    });
}

template <class A>
inline constexpr bool kIsJsonArchive = std::is_same_v<A, JsonOutputArchive> || std::is_same_v<A, JsonInputArchive>;

template <class T>
struct IsStringKey : std::false_type {};
template <class Traits, class Alloc>
struct IsStringKey<std::basic_string<char, Traits, Alloc>> : std::true_type {};
template <class T, class Tag, class... Skills>
struct IsStringKey<foundation::NamedStrongType<T, Tag, Skills...>> : IsStringKey<T> {};

// The member name of a map key: its compact JSON text, a string without its quotes.
// A member name must be text, so a string key that is not UTF-8 fails, naming K.
template <class K>
std::string mapKeyText(const K& key) {
    if constexpr (IsStringKey<K>::value) {
        std::string_view text;
        if constexpr (foundation::kIsNamedStrongType<K>) {
            text = std::string_view(key.get().data(), key.get().size());
        } else {
            text = std::string_view(key.data(), key.size());
        }
        const std::optional<std::string> quoted = validatedJsonString(text);
        if (!quoted) {
            throw SerializationError::fromException("Failed to pack std::string: [Invalid encoding in string.]",
                                                    foundation::utils::qualifiedTypeName<K>());
        }
        return quoted->substr(1, quoted->size() - 2);
    } else if constexpr (foundation::kIsNamedStrongType<K>) {
        return mapKeyText(key.get());
    } else if constexpr (std::is_enum_v<K>) {
        return fmt::format("{}", static_cast<std::underlying_type_t<K>>(key));
    } else {
        static_assert(std::is_integral_v<K> && !std::is_same_v<K, bool>, "map keys are strings, integers or enums");
        return fmt::format("{}", +key);
    }
}

// Reads a key back from a member name by the same JSON rules as a value. The name (quoted for a
// string key) must be one whole JSON value of the key's kind: a name with more after the value,
// such as a second member, fails naming K.
template <class K>
K mapKeyFromText(std::string_view name) {
    using Value = std::conditional_t<IsStringKey<K>::value, std::string, K>;
    std::string value;
    if constexpr (IsStringKey<K>::value) {
        value.reserve(name.size() + 2);
        value += '"';
        value += name;
        value += '"';
    } else {
        value = name;
    }
    K key{};
    try {
        rapidjson::Document check;
        check.Parse<kJsonParseFlags>(value.data(), value.size());
        if (check.HasParseError()) {
            throw cereal::Exception(rapidjson::GetParseError_En(check.GetParseError()));
        }
        // A whole value is the one member of the wrapper, where the archive checks its kind.
        std::istringstream in("{\"\":" + value + "}");
        JsonInputArchive ar(in);
        ar(cereal::make_nvp("", key));
    } catch (const std::exception& e) {
        throw SerializationError::fromException(
                fmt::format("Failed to unpack {}: [{}]", foundation::utils::qualifiedTypeName<Value>(), e.what()),
                foundation::utils::qualifiedTypeName<K>());
    }
    return key;
}

template <class Archive, class Map>
void saveMap(Archive& ar, const Map& map) {
    if constexpr (kIsJsonArchive<Archive>) {
        ar.startNode();
        for (const auto& [key, value] : map) {
            const std::string name = mapKeyText(key);
            ar.setNextName(std::string_view(name));
            ar(value);
        }
        ar.finishNode();
    } else {
        ar(cereal::make_size_tag(static_cast<cereal::size_type>(map.size())));
        for (const auto& [key, value] : map) ar(key, value);
    }
}

template <class Archive, class Map>
void loadMap(Archive& ar, Map& map) {
    using Key = typename Map::key_type;
    using Mapped = typename Map::mapped_type;
    map.clear();
    if constexpr (kIsJsonArchive<Archive>) {
        // Only an object holds entries; anything else fails as the library's
        // member access does.
        ar.search();
        (void)ar.current().MemberCount();
        ar.startNode();
        const size_t count = ar.nodeSize();
        for (size_t i = 0; i < count; ++i) {
            Key key = mapKeyFromText<Key>(ar.currentName());
            Mapped value{};
            ar(value);
            map.emplace(std::move(key), std::move(value));
        }
        ar.finishNode();
    } else {
        cereal::size_type count = 0;
        ar(cereal::make_size_tag(count));
        for (cereal::size_type i = 0; i < count; ++i) {
            Key key{};
            Mapped value{};
            ar(key, value);
            map.emplace(std::move(key), std::move(value));
        }
    }
}

template <class Archive, class Set>
void saveSet(Archive& ar, const Set& set) {
    ar(cereal::make_size_tag(static_cast<cereal::size_type>(set.size())));
    for (const auto& element : set) ar(element);
}

template <class Archive, class Set>
void loadSet(Archive& ar, Set& set) {
    cereal::size_type count = 0;
    ar(cereal::make_size_tag(count));
    set.clear();
    for (cereal::size_type i = 0; i < count; ++i) {
        typename Set::value_type element{};
        ar(element);
        set.insert(std::move(element));
    }
}

template <class Archive, class T>
void saveOptional(Archive& ar, const std::optional<T>& value) {
    if constexpr (kIsJsonArchive<Archive>) {
        if (value) {
            ar(*value);
        } else {
            ar.writeName();
            ar.saveValue(nullptr);
        }
    } else {
        const bool absent = !value.has_value();
        ar(absent);
        if (value) ar(*value);
    }
}

template <class Archive, class T>
void loadOptional(Archive& ar, std::optional<T>& value) {
    if constexpr (kIsJsonArchive<Archive>) {
        // A missing key leaves the position alone; a null is consumed.
        if (!ar.seekPresent()) {
            value.reset();
            return;
        }
        if (ar.current().IsNull()) {
            value.reset();
            ar.skip();
            return;
        }
        ar(value.emplace());
    } else {
        bool absent = true;
        ar(absent);
        if (absent) {
            value.reset();
        } else {
            ar(value.emplace());
        }
    }
}

template <class Archive, class... Ts>
void saveVariant(Archive& ar, const std::variant<Ts...>& variant) {
    const auto index = static_cast<std::int32_t>(variant.index());
    ar(cereal::make_nvp("index", index));
    std::visit(
            [&](const auto& alternative) {
                using Alternative = std::decay_t<decltype(alternative)>;
                if constexpr (kIsJsonArchive<Archive>) {
                    ar(cereal::make_nvp("type", std::string(foundation::utils::qualifiedTypeName<Alternative>())));
                }
                ar(cereal::make_nvp("data", alternative));
            },
            variant);
}

template <size_t I, class Archive, class... Ts>
void loadAlternative(Archive& ar, std::int32_t index, std::variant<Ts...>& variant) {
    if constexpr (I < sizeof...(Ts)) {
        if (static_cast<std::int32_t>(I) == index) {
            std::variant_alternative_t<I, std::variant<Ts...>> value{};
            ar(cereal::make_nvp("data", value));
            variant = std::move(value);
            return;
        }
        loadAlternative<I + 1>(ar, index, variant);
    } else {
        throw cereal::Exception("Error traversing variant during load");
    }
}

template <class Archive, class... Ts>
void loadVariant(Archive& ar, std::variant<Ts...>& variant) {
    std::int32_t index = 0;
    ar(cereal::make_nvp("index", index));
    if (index >= static_cast<std::int32_t>(sizeof...(Ts))) {
        throw cereal::Exception("Invalid 'index' selector when deserializing std::variant");
    }
    loadAlternative<0>(ar, index, variant);
}

template <class T>
inline constexpr bool kIsCerealStrongType = false;
template <class T, class Tag, class... Skills>
inline constexpr bool kIsCerealStrongType<foundation::NamedStrongType<T, Tag, Skills...>> =
        foundation::NamedStrongType<T, Tag, Skills...>::template kHas<foundation::CerealSerializable>;

}  // namespace vel::serialization

namespace cereal {

// Records with a field list.
template <class Archive, class X>
requires vel::serialization::HasWireFields<X>
void CEREAL_SAVE_FUNCTION_NAME(Archive& ar, const X& record) { vel::serialization::saveFields(ar, record); }
template <class Archive, class X>
requires vel::serialization::HasWireFields<X>
void CEREAL_LOAD_FUNCTION_NAME(Archive& ar, X& record) { vel::serialization::loadFields(ar, record); }

// Strong identifiers travel as their value.
template <class Archive, class S>
requires vel::serialization::kIsCerealStrongType<S>
typename S::ValueType CEREAL_SAVE_MINIMAL_FUNCTION_NAME(const Archive&, const S& value) { return value.get(); }
template <class Archive, class S>
requires vel::serialization::kIsCerealStrongType<S>
void CEREAL_LOAD_MINIMAL_FUNCTION_NAME(const Archive&, S& value, const typename S::ValueType& text) { value = S(text); }

// The empty alternative: nothing in binary, {} in JSON.
inline void CEREAL_SERIALIZE_FUNCTION_NAME(BinaryOutputArchive&, std::monostate&) {}
inline void CEREAL_SERIALIZE_FUNCTION_NAME(BinaryInputArchive&, std::monostate&) {}
inline void CEREAL_SERIALIZE_FUNCTION_NAME(vel::serialization::JsonOutputArchive&, std::monostate&) {}
inline void CEREAL_SERIALIZE_FUNCTION_NAME(vel::serialization::JsonInputArchive&, std::monostate&) {}

// Each overload names its archive, so it is more specialised than the
// library's own for the same type should the library's header be included too.
template <class T>
void CEREAL_SAVE_FUNCTION_NAME(BinaryOutputArchive& ar, const std::optional<T>& value) {
    vel::serialization::saveOptional(ar, value);
}
template <class T>
void CEREAL_SAVE_FUNCTION_NAME(vel::serialization::JsonOutputArchive& ar, const std::optional<T>& value) {
    vel::serialization::saveOptional(ar, value);
}
template <class T>
void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, std::optional<T>& value) {
    vel::serialization::loadOptional(ar, value);
}
template <class T>
void CEREAL_LOAD_FUNCTION_NAME(vel::serialization::JsonInputArchive& ar, std::optional<T>& value) {
    vel::serialization::loadOptional(ar, value);
}
template <class... Ts>
void CEREAL_SAVE_FUNCTION_NAME(BinaryOutputArchive& ar, const std::variant<Ts...>& value) {
    vel::serialization::saveVariant(ar, value);
}
template <class... Ts>
void CEREAL_SAVE_FUNCTION_NAME(vel::serialization::JsonOutputArchive& ar, const std::variant<Ts...>& value) {
    vel::serialization::saveVariant(ar, value);
}
template <class... Ts>
void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, std::variant<Ts...>& value) {
    vel::serialization::loadVariant(ar, value);
}
template <class... Ts>
void CEREAL_LOAD_FUNCTION_NAME(vel::serialization::JsonInputArchive& ar, std::variant<Ts...>& value) {
    vel::serialization::loadVariant(ar, value);
}
template <class K, class V, class C, class A>
void CEREAL_SAVE_FUNCTION_NAME(BinaryOutputArchive& ar, const std::map<K, V, C, A>& value) {
    vel::serialization::saveMap(ar, value);
}
template <class K, class V, class C, class A>
void CEREAL_SAVE_FUNCTION_NAME(vel::serialization::JsonOutputArchive& ar, const std::map<K, V, C, A>& value) {
    vel::serialization::saveMap(ar, value);
}
template <class K, class V, class C, class A>
void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, std::map<K, V, C, A>& value) {
    vel::serialization::loadMap(ar, value);
}
template <class K, class V, class C, class A>
void CEREAL_LOAD_FUNCTION_NAME(vel::serialization::JsonInputArchive& ar, std::map<K, V, C, A>& value) {
    vel::serialization::loadMap(ar, value);
}
template <class K, class V, class H, class E, class A>
void CEREAL_SAVE_FUNCTION_NAME(BinaryOutputArchive& ar, const std::unordered_map<K, V, H, E, A>& value) {
    vel::serialization::saveMap(ar, value);
}
template <class K, class V, class H, class E, class A>
void CEREAL_SAVE_FUNCTION_NAME(vel::serialization::JsonOutputArchive& ar,
                               const std::unordered_map<K, V, H, E, A>& value) {
    vel::serialization::saveMap(ar, value);
}
template <class K, class V, class H, class E, class A>
void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, std::unordered_map<K, V, H, E, A>& value) {
    vel::serialization::loadMap(ar, value);
}
template <class K, class V, class H, class E, class A>
void CEREAL_LOAD_FUNCTION_NAME(vel::serialization::JsonInputArchive& ar, std::unordered_map<K, V, H, E, A>& value) {
    vel::serialization::loadMap(ar, value);
}
template <class T, class C, class A>
void CEREAL_SAVE_FUNCTION_NAME(BinaryOutputArchive& ar, const std::set<T, C, A>& value) {
    vel::serialization::saveSet(ar, value);
}
template <class T, class C, class A>
void CEREAL_SAVE_FUNCTION_NAME(vel::serialization::JsonOutputArchive& ar, const std::set<T, C, A>& value) {
    vel::serialization::saveSet(ar, value);
}
template <class T, class C, class A>
void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, std::set<T, C, A>& value) {
    vel::serialization::loadSet(ar, value);
}
template <class T, class C, class A>
void CEREAL_LOAD_FUNCTION_NAME(vel::serialization::JsonInputArchive& ar, std::set<T, C, A>& value) {
    vel::serialization::loadSet(ar, value);
}
template <class T, class H, class E, class A>
void CEREAL_SAVE_FUNCTION_NAME(BinaryOutputArchive& ar, const std::unordered_set<T, H, E, A>& value) {
    vel::serialization::saveSet(ar, value);
}
template <class T, class H, class E, class A>
void CEREAL_SAVE_FUNCTION_NAME(vel::serialization::JsonOutputArchive& ar, const std::unordered_set<T, H, E, A>& value) {
    vel::serialization::saveSet(ar, value);
}
template <class T, class H, class E, class A>
void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, std::unordered_set<T, H, E, A>& value) {
    vel::serialization::loadSet(ar, value);
}
template <class T, class H, class E, class A>
void CEREAL_LOAD_FUNCTION_NAME(vel::serialization::JsonInputArchive& ar, std::unordered_set<T, H, E, A>& value) {
    vel::serialization::loadSet(ar, value);
}
template <class T>
void prologue(vel::serialization::JsonOutputArchive&, const std::optional<T>&) {}
template <class T>
void epilogue(vel::serialization::JsonOutputArchive&, const std::optional<T>&) {}
template <class T>
void prologue(vel::serialization::JsonInputArchive&, const std::optional<T>&) {}
template <class T>
void epilogue(vel::serialization::JsonInputArchive&, const std::optional<T>&) {}
template <class K, class V, class C, class A>
void prologue(vel::serialization::JsonOutputArchive&, const std::map<K, V, C, A>&) {}
template <class K, class V, class C, class A>
void epilogue(vel::serialization::JsonOutputArchive&, const std::map<K, V, C, A>&) {}
template <class K, class V, class C, class A>
void prologue(vel::serialization::JsonInputArchive&, const std::map<K, V, C, A>&) {}
template <class K, class V, class C, class A>
void epilogue(vel::serialization::JsonInputArchive&, const std::map<K, V, C, A>&) {}
template <class K, class V, class H, class E, class A>
void prologue(vel::serialization::JsonOutputArchive&, const std::unordered_map<K, V, H, E, A>&) {}
template <class K, class V, class H, class E, class A>
void epilogue(vel::serialization::JsonOutputArchive&, const std::unordered_map<K, V, H, E, A>&) {}
template <class K, class V, class H, class E, class A>
void prologue(vel::serialization::JsonInputArchive&, const std::unordered_map<K, V, H, E, A>&) {}
template <class K, class V, class H, class E, class A>
void epilogue(vel::serialization::JsonInputArchive&, const std::unordered_map<K, V, H, E, A>&) {}

// Vectors of records in JSON grow as their elements are read, as in binary.
template <class T, class A>
requires(!std::is_same_v<T, bool>) void CEREAL_LOAD_FUNCTION_NAME(vel::serialization::JsonInputArchive& ar,
                                                                  std::vector<T, A>& vector) {
    size_type count = 0;
    ar(make_size_tag(count));
    vector.clear();
    for (size_type i = 0; i < count; ++i) ar(vector.emplace_back());
}

}  // namespace cereal
