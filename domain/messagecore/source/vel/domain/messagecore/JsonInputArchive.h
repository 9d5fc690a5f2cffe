/*
 * Loads cereal records from JSON text held as a parsed document. A stack of positions follows the
 * nesting: a record or container pushes a position when its prologue runs and pops it in its
 * epilogue, while plain values read the current position and step past it. A named field first
 * leaves its name pending, and the next value or node to load uses that name to find its member.
 * Without a pending name, values are taken in document order. The free functions in namespace
 * cereal connect cereal's dispatch to these steps.
 */
#pragma once

// The JSON input archive. The whole text is parsed first, iteratively (deep
// nesting costs no call stack); a root that is neither an object nor an array
// fails with "rapidjson internal assertion failure: IsObject()". Members are
// looked up by name: when the next member has another name the current object
// is searched from its first member, and an absent name fails with
// "JSON Parsing failed - provided NVP (<name>) not found". A value of the
// wrong kind fails with the JSON library's assertion text. Strings and member
// names are taken by their length, NULs included.

#include <vel/domain/messagecore/JsonOutputArchive.h>
#include <vel/domain/messagecore/RapidJson.h>

#include <cereal/cereal.hpp>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vel::serialization {

// The bottom entry of mIterators is the root and stays for the archive's life; every other entry
// is a node opened by startNode and not yet finished. The positions point into mDocument, so the
// document must not change while loading.
class JsonInputArchive : public cereal::InputArchive<JsonInputArchive>, public cereal::traits::TextArchive {
    using Value = rapidjson::Value;
    using MemberIterator = Value::ConstMemberIterator;
    using ValueIterator = Value::ConstValueIterator;

    // A position in an object's members or an array's elements.
    class Iterator {
    public:
        // An empty container gets type Null, so name and seek refuse it at once and value reports
        // that no more objects are left.
        Iterator(MemberIterator begin, MemberIterator end)
            : mMembers(begin), mSize(static_cast<size_t>(end - begin)), mType(mSize ? Type::Member : Type::Null) {}
        Iterator(ValueIterator begin, ValueIterator end)
            : mValues(begin), mSize(static_cast<size_t>(end - begin)), mType(mSize ? Type::Value : Type::Null) {}

        // May step to one past the last entry; value and name check the bound when they are next
        // called.
        Iterator& operator++() {
            ++mIndex;
            return *this;
        }

        const Value& value() const {
            if (mIndex >= mSize) throw cereal::Exception("No more objects in input");
            switch (mType) {
            case Type::Value: return mValues[mIndex];
            case Type::Member: return mMembers[mIndex].value;
            default:
                throw cereal::Exception("JSONInputArchive internal error: null or empty iterator to object or array!");
            }
        }

        // The current member's name; false at the end or inside an array.
        bool name(std::string_view& out) const {
            if (mType != Type::Member || mIndex >= mSize) return false;
            out = std::string_view(mMembers[mIndex].name.GetString(), mMembers[mIndex].name.GetStringLength());
            return true;
        }

        // Scans from the first member, so the first of several equal names wins. When nothing
        // matches, the position stays where it was.
        bool seek(std::string_view wanted) {
            if (mType != Type::Member) return false;
            for (size_t i = 0; i < mSize; ++i) {
                const auto& name = mMembers[i].name;
                if (std::string_view(name.GetString(), name.GetStringLength()) == wanted) {
                    mIndex = i;
                    return true;
                }
            }
            return false;
        }

        size_t size() const { return mSize; }

    private:
        enum class Type { Value, Member, Null };
        // Only one of the two is set, as mType tells; the other keeps its default and must not be
        // indexed.
        MemberIterator mMembers{};
        ValueIterator mValues{};
        size_t mIndex = 0;
        size_t mSize = 0;
        Type mType;
    };

public:
    // The stream is read in full here and is not needed afterwards.
    explicit JsonInputArchive(std::istream& stream) : cereal::InputArchive<JsonInputArchive>(this) {
        rapidjson::IStreamWrapper readStream(stream);
        mDocument.ParseStream<kJsonParseFlags>(readStream);
        if (mDocument.IsArray()) {
            mIterators.emplace_back(mDocument.Begin(), mDocument.End());
        } else {
            // Also the path for text that does not parse: the document then stays null, and
            // MemberBegin's object assertion is what rejects it.
            mIterators.emplace_back(mDocument.MemberBegin(), mDocument.MemberEnd());
        }
    }

    ~JsonInputArchive() noexcept override = default;

    // A null name clears a pending one, so the next value is read by position.
    void setNextName(const char* name) {
        if (name) {
            setNextName(std::string_view(name));
        } else {
            mHasNextName = false;
        }
    }
    void setNextName(std::string_view name) {
        // Only a view is kept. The characters must stay alive until search or seekPresent has used
        // them.
        mNextName = name;
        mHasNextName = true;
    }

    // Moves to the member of the pending name (if any); fails when it is absent.
    void search() {
        if (!mHasNextName) return;
        // Dropped before the lookup, so a name that is not found cannot leak into a later load.
        mHasNextName = false;
        std::string_view actual;
        // Fast path for fields read in document order, which avoids the scan. Out of order, with
        // {"a":1,"b":2} and b read first, the scan moves to index 1 and reading steps to 2; asking
        // for a then finds no current name and scans back to index 0.
        if (mIterators.back().name(actual) && actual == mNextName) return;
        if (!mIterators.back().seek(mNextName)) {
            throw cereal::Exception("JSON Parsing failed - provided NVP (" + std::string(mNextName) + ") not found");
        }
    }

    // As search, but an absent member is no error: false, and the name is dropped.
    bool seekPresent() {
        // Without a pending name the answer is true even at the end of the node; the load that
        // follows does the bound check.
        if (!mHasNextName) return true;
        std::string_view actual;
        if (mIterators.back().name(actual) && actual == mNextName) {
            // The position is already on the member and the name is used up, so the next load
            // takes this value without another search.
            mHasNextName = false;
            return true;
        }
        mHasNextName = false;
        return mIterators.back().seek(mNextName);
    }

    void startNode() {
        search();
        // The reference points into the document, not into mIterators, so it stays valid when
        // emplace_back reallocates the vector.
        const Value& value = mIterators.back().value();
        if (value.IsArray()) {
            mIterators.emplace_back(value.Begin(), value.End());
        } else {
            // A scalar where a record or container is expected fails here, on the library's object
            // assertion.
            mIterators.emplace_back(value.MemberBegin(), value.MemberEnd());
        }
    }

    // Pairs with startNode. The parent stayed on this node while it was open, so it must now step
    // past it, or the next load would read the same node again. Must not be called for the root,
    // which has no parent to advance.
    void finishNode() {
        mIterators.pop_back();
        ++mIterators.back();
    }

    // The current value, after search; skip moves past it.
    const Value& current() const { return mIterators.back().value(); }
    void skip() { ++mIterators.back(); }

    // Members or elements of the innermost open node.
    size_t nodeSize() const { return mIterators.back().size(); }
    // The view points into the document and lives as long as the archive. Throws at the end of an
    // object and inside an array, where there are no names.
    std::string_view currentName() const {
        std::string_view name;
        if (!mIterators.back().name(name)) throw cereal::Exception("No more objects in input");
        return name;
    }

    void loadValue(bool& value) {
        search();
        // The getter asserts the kind before anything is stored, so on failure the target keeps
        // its value and the position does not move. The other loads follow the same order.
        value = current().GetBool();
        skip();
    }

    void loadValue(std::string& value) {
        search();
        const Value& v = current();
        const char* text = v.GetString();
        value.assign(text, v.GetStringLength());
        skip();
    }

    void loadValue(std::nullptr_t&) {
        search();
        RAPIDJSON_ASSERT(current().IsNull());
        skip();
    }

    // Narrow integers are read as 32-bit ones of their signedness and then narrowed.
    template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) void loadValue(T& value) {
        // A number beyond 32 bits fails in the getter, but one that only exceeds T is cut by the
        // cast: 300 read into a uint8_t gives 44.
        search();
        const Value& v = current();
        if constexpr (std::is_floating_point_v<T>) {
            // GetDouble accepts integers too, so 3 loads as 3.0.
            value = static_cast<T>(v.GetDouble());
        } else if constexpr (std::is_signed_v<T> && sizeof(T) <= sizeof(std::int32_t)) {
            value = static_cast<T>(v.GetInt());
        } else if constexpr (std::is_signed_v<T>) {
            value = static_cast<T>(v.GetInt64());
        } else if constexpr (sizeof(T) <= sizeof(std::uint32_t)) {
            value = static_cast<T>(v.GetUint());
        } else {
            value = static_cast<T>(v.GetUint64());
        }
        skip();
    }

    // The number of elements of the node just started.
    void loadSize(cereal::size_type& size) {
        // With only the root open, the root itself is the container.
        if (mIterators.size() == 1) {
            size = mDocument.Size();
        } else {
            // The entry below the top belongs to the parent, which still stands on the open node.
            // For {"v":[7,8,9]}, after v is started, the second entry from the top is the root at
            // v, and the size is 3.
            size = (mIterators.rbegin() + 1)->value().Size();
        }
    }

private:
    rapidjson::Document mDocument;
    std::vector<Iterator> mIterators;
    std::string_view mNextName;
    // A separate flag, because the content of mNextName does not tell whether it is still pending.
    bool mHasNextName = false;
};

}  // namespace vel::serialization

namespace cereal {

// Name, deferred and size wrappers open no node. The value inside runs its own prologue, and a
// node opened here as well would descend one level too far.
template <class T>
void prologue(vel::serialization::JsonInputArchive&, const NameValuePair<T>&) {}
template <class T>
void epilogue(vel::serialization::JsonInputArchive&, const NameValuePair<T>&) {}
template <class T>
void prologue(vel::serialization::JsonInputArchive&, const DeferredData<T>&) {}
template <class T>
void epilogue(vel::serialization::JsonInputArchive&, const DeferredData<T>&) {}
template <class T>
void prologue(vel::serialization::JsonInputArchive&, const SizeTag<T>&) {}
template <class T>
void epilogue(vel::serialization::JsonInputArchive&, const SizeTag<T>&) {}

// Chosen for records and containers. Arithmetic types and types with minimal serialization are
// excluded because they are stored as a single value, not as a node.
template <class T,
          traits::EnableIf<!std::is_arithmetic<T>::value,
                           !traits::has_minimal_base_class_serialization<T, traits::has_minimal_input_serialization,
                                                                         vel::serialization::JsonInputArchive>::value,
                           !traits::has_minimal_input_serialization<T, vel::serialization::JsonInputArchive>::value> =
                  traits::sfinae>
void prologue(vel::serialization::JsonInputArchive& ar, const T&) {
    ar.startNode();
}
// The conditions must match those of the prologue above, or nodes would be pushed without being
// popped.
template <class T,
          traits::EnableIf<!std::is_arithmetic<T>::value,
                           !traits::has_minimal_base_class_serialization<T, traits::has_minimal_input_serialization,
                                                                         vel::serialization::JsonInputArchive>::value,
                           !traits::has_minimal_input_serialization<T, vel::serialization::JsonInputArchive>::value> =
                  traits::sfinae>
void epilogue(vel::serialization::JsonInputArchive& ar, const T&) {
    ar.finishNode();
}

// As non-templates these win over the generic pair, which would try to open the null as a node.
inline void prologue(vel::serialization::JsonInputArchive&, const std::nullptr_t&) {}
inline void epilogue(vel::serialization::JsonInputArchive&, const std::nullptr_t&) {}

template <class T, traits::EnableIf<std::is_arithmetic<T>::value> = traits::sfinae>
void prologue(vel::serialization::JsonInputArchive&, const T&) {}
template <class T, traits::EnableIf<std::is_arithmetic<T>::value> = traits::sfinae>
void epilogue(vel::serialization::JsonInputArchive&, const T&) {}

// More specialized than the generic pair, so a string is read as one value and not as a container
// of characters.
template <class CharT, class Traits, class Alloc>
void prologue(vel::serialization::JsonInputArchive&, const std::basic_string<CharT, Traits, Alloc>&) {}
template <class CharT, class Traits, class Alloc>
void epilogue(vel::serialization::JsonInputArchive&, const std::basic_string<CharT, Traits, Alloc>&) {}

template <class T>
void CEREAL_LOAD_FUNCTION_NAME(vel::serialization::JsonInputArchive& ar, NameValuePair<T>& t) {
    // Only records the name; the lookup happens when loading t.value calls search, through
    // startNode or loadValue.
    ar.setNextName(t.name);
    ar(t.value);
}

inline void CEREAL_LOAD_FUNCTION_NAME(vel::serialization::JsonInputArchive& ar, std::nullptr_t& t) { ar.loadValue(t); }

template <class T, traits::EnableIf<std::is_arithmetic<T>::value> = traits::sfinae>
void CEREAL_LOAD_FUNCTION_NAME(vel::serialization::JsonInputArchive& ar, T& t) {
    ar.loadValue(t);
}

inline void CEREAL_LOAD_FUNCTION_NAME(vel::serialization::JsonInputArchive& ar, std::string& str) { ar.loadValue(str); }

// Runs after the container's prologue has started the node, which loadSize relies on.
template <class T>
void CEREAL_LOAD_FUNCTION_NAME(vel::serialization::JsonInputArchive& ar, SizeTag<T>& st) {
    ar.loadSize(st.size);
}

}  // namespace cereal

// Both macros must stand at global scope. The second pairs this archive with the output one, so
// that cereal can check a type's minimal load function against its minimal save function.
CEREAL_REGISTER_ARCHIVE(vel::serialization::JsonInputArchive)
CEREAL_SETUP_ARCHIVE_TRAITS(vel::serialization::JsonInputArchive, vel::serialization::JsonOutputArchive)
