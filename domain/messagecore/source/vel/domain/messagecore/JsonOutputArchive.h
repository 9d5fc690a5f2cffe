/*
 * Writes cereal records as JSON text straight to a stream, without building a document. Each open
 * node has an entry on two stacks, one for its state and one for numbering its unnamed members. A
 * node's bracket is held back until its first value or its end, because only then is it settled
 * whether it is an object or an array. A value goes through two steps: its prologue calls
 * writeName for bracket and key, then the save function writes the value itself. The destructor
 * closes whatever is still open.
 */
#pragma once

// The JSON output archive: compact text (no white space outside strings) over
// the JSON library's plain writer. Fields saved straight into the archive
// become members of the root object, which is always written ("{}" when there
// are none). Numbers get up to 324 decimal places; in strings the quote and
// the backslash are escaped, control characters become \b \t \n \f \r or
// \u00XX, and every other byte is written as it is.

#include <vel/domain/messagecore/RapidJson.h>

#include <cereal/cereal.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <stack>
#include <string>
#include <string_view>
#include <type_traits>

namespace vel::serialization {

class JsonOutputArchive : public cereal::OutputArchive<JsonOutputArchive>, public cereal::traits::TextArchive {
    // The Start states mean that no bracket has been written yet, the In states that it has.
    // writeName moves a node from the first to the second.
    enum class NodeType { StartObject, InObject, StartArray, InArray };
    using WriteStream = rapidjson::OStreamWrapper;
    using Writer = rapidjson::Writer<WriteStream, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                                     kJsonWriteFlags>;

public:
    // The caller's stream is held by reference and must outlive the archive, since the destructor
    // still writes to it.
    explicit JsonOutputArchive(std::ostream& stream)
        : cereal::OutputArchive<JsonOutputArchive>(this), mStream(stream), mWriter(mStream) {
        mWriter.SetMaxDecimalPlaces(Writer::kDefaultMaxDecimalPlaces);
        // The root entry. It has no key, and its brace is written with the first field or at the
        // end.
        mNodes.push(NodeType::StartObject);
        mNameCounters.push(0);
    }

    // Ends the root: the text is complete once the archive is gone.
    ~JsonOutputArchive() noexcept override {
        // The destructor is noexcept, so an exception leaving it would end the program. Errors
        // while closing are swallowed, and the text may then be incomplete.
        try {
            while (!mNodes.empty()) finishNode();
        } catch (...) {}
    }

    // Opens an object (or, after makeArray, an array) under the pending name.
    void startNode() {
        // Must come before the push: the key belongs to the parent, and writeName works on the top
        // entry.
        writeName();
        mNodes.push(NodeType::StartObject);
        mNameCounters.push(0);
    }

    void finishNode() {
        switch (mNodes.top()) {
        // A node that received no value still lacks its opening bracket, so the case falls through
        // and writes both: an empty container gives [] and an empty record {}.
        case NodeType::StartArray: mWriter.StartArray(); [[fallthrough]];
        case NodeType::InArray: mWriter.EndArray(); break;
        case NodeType::StartObject: mWriter.StartObject(); [[fallthrough]];
        case NodeType::InObject: mWriter.EndObject(); break;
        }
        // Both stacks are pushed and popped together, so their tops describe the same node.
        mNodes.pop();
        mNameCounters.pop();
    }

    // Valid only between startNode and the node's first value. Later the opening bracket is
    // already out, and resetting the state would write a second one.
    void makeArray() { mNodes.top() = NodeType::StartArray; }

    // A null name clears a pending one, so the member gets a numbered name instead.
    void setNextName(const char* name) {
        if (name) {
            setNextName(std::string_view(name));
        } else {
            mHasNextName = false;
        }
    }
    // Names are taken by their length: a map key may hold a NUL.
    void setNextName(std::string_view name) {
        // Keeps a view, not a copy; the characters must live until writeName has written the key.
        mNextName = name;
        mHasNextName = true;
    }

    // Opens the node on its first value and writes the pending member name.
    void writeName() {
        NodeType& node = mNodes.top();
        if (node == NodeType::StartArray) {
            mWriter.StartArray();
            node = NodeType::InArray;
        } else if (node == NodeType::StartObject) {
            mWriter.StartObject();
            node = NodeType::InObject;
        }
        // Array elements have no key.
        if (node == NodeType::InArray) return;
        if (mHasNextName) {
            mWriter.Key(mNextName.data(), static_cast<rapidjson::SizeType>(mNextName.size()));
            mHasNextName = false;
        } else {
            // Members without a name are numbered per node and apart from the named ones: the
            // first unnamed value is value0 even after named members, the next value1.
            const std::string name = "value" + std::to_string(mNameCounters.top()++);
            mWriter.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        }
    }

    // The saveValue overloads write no key; writeName must have run first, or the writer gets a
    // value where an object needs a name.
    void saveValue(bool b) { mWriter.Bool(b); }
    // Pass text as a string_view, as the string save function does. A bare const char* would
    // convert to bool and select the overload above.
    void saveValue(std::string_view s) { mWriter.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }
    void saveValue(std::nullptr_t) { mWriter.Null(); }

    // Character types count as arithmetic and come out as numbers: 'A' is written as 65.
    template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) void saveValue(T value) {
        if constexpr (std::is_floating_point_v<T>) {
            // A float is widened first, so its digits are those of the double: 0.1f is written as
            // 0.10000000149011612.
            mWriter.Double(static_cast<double>(value));
        } else if constexpr (std::is_signed_v<T> && sizeof(T) <= sizeof(std::int32_t)) {
            mWriter.Int(static_cast<int>(value));
        } else if constexpr (std::is_signed_v<T>) {
            mWriter.Int64(static_cast<std::int64_t>(value));
        } else if constexpr (sizeof(T) <= sizeof(std::uint32_t)) {
            mWriter.Uint(static_cast<unsigned>(value));
        } else {
            mWriter.Uint64(static_cast<std::uint64_t>(value));
        }
    }

private:
    // Declared before mWriter, which refers to it, so that it is constructed first and destroyed
    // last.
    WriteStream mStream;
    Writer mWriter;
    std::string_view mNextName;
    bool mHasNextName = false;
    // One counter per open node, so numbering starts again at 0 in each nested object.
    std::stack<std::uint32_t> mNameCounters;
    std::stack<NodeType> mNodes;
};

// The compact JSON text of one string, quotes included.
inline std::string compactJsonString(std::string_view text) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                      kJsonWriteFlags>
            writer(buffer);
    // The length is passed along, so a NUL inside the text does not end it. The encoding is not
    // checked here.
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

// As compactJsonString, or nothing when the text is not UTF-8.
inline std::optional<std::string> validatedJsonString(std::string_view text) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                      kJsonWriteFlags | rapidjson::kWriteValidateEncodingFlag>
            writer(buffer);
    // With the validating flag the writer returns false at the first malformed sequence; what the
    // buffer holds by then is discarded.
    if (!writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()))) return std::nullopt;
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace vel::serialization

namespace cereal {

// The wrapper adds no level of its own; the wrapped value writes key and bracket in its own
// prologue.
template <class T>
void prologue(vel::serialization::JsonOutputArchive&, const NameValuePair<T>&) {}
template <class T>
void epilogue(vel::serialization::JsonOutputArchive&, const NameValuePair<T>&) {}
template <class T>
void prologue(vel::serialization::JsonOutputArchive&, const DeferredData<T>&) {}
template <class T>
void epilogue(vel::serialization::JsonOutputArchive&, const DeferredData<T>&) {}

// A container saves its size before its elements, right after its own prologue opened the node.
// That is the moment when the node can still be turned into an array.
template <class T>
void prologue(vel::serialization::JsonOutputArchive& ar, const SizeTag<T>&) {
    ar.makeArray();
}
template <class T>
void epilogue(vel::serialization::JsonOutputArchive&, const SizeTag<T>&) {}

// Records and containers open a node; values and minimal types do not.
template <class T,
          traits::EnableIf<!std::is_arithmetic<T>::value,
                           !traits::has_minimal_base_class_serialization<T, traits::has_minimal_output_serialization,
                                                                         vel::serialization::JsonOutputArchive>::value,
                           !traits::has_minimal_output_serialization<T, vel::serialization::JsonOutputArchive>::value> =
                  traits::sfinae>
void prologue(vel::serialization::JsonOutputArchive& ar, const T&) {
    ar.startNode();
}
// Takes the same conditions as the prologue above, so each startNode gets its finishNode.
template <class T,
          traits::EnableIf<!std::is_arithmetic<T>::value,
                           !traits::has_minimal_base_class_serialization<T, traits::has_minimal_output_serialization,
                                                                         vel::serialization::JsonOutputArchive>::value,
                           !traits::has_minimal_output_serialization<T, vel::serialization::JsonOutputArchive>::value> =
                  traits::sfinae>
void epilogue(vel::serialization::JsonOutputArchive& ar, const T&) {
    ar.finishNode();
}

// A non-template, so it is preferred to the generic prologue and null is written as a value, not
// as an empty object.
inline void prologue(vel::serialization::JsonOutputArchive& ar, const std::nullptr_t&) { ar.writeName(); }
inline void epilogue(vel::serialization::JsonOutputArchive&, const std::nullptr_t&) {}

// Writes the key, or the opening bracket of an array on its first element, before the save
// function below writes the number.
template <class T, traits::EnableIf<std::is_arithmetic<T>::value> = traits::sfinae>
void prologue(vel::serialization::JsonOutputArchive& ar, const T&) {
    ar.writeName();
}
template <class T, traits::EnableIf<std::is_arithmetic<T>::value> = traits::sfinae>
void epilogue(vel::serialization::JsonOutputArchive&, const T&) {}

// Preferred to the generic prologue as the more specialized overload; a string gets a key but no
// node.
template <class CharT, class Traits, class Alloc>
void prologue(vel::serialization::JsonOutputArchive& ar, const std::basic_string<CharT, Traits, Alloc>&) {
    ar.writeName();
}
template <class CharT, class Traits, class Alloc>
void epilogue(vel::serialization::JsonOutputArchive&, const std::basic_string<CharT, Traits, Alloc>&) {}

template <class T>
void CEREAL_SAVE_FUNCTION_NAME(vel::serialization::JsonOutputArchive& ar, const NameValuePair<T>& t) {
    // The name stays pending until the prologue of t.value reaches writeName, directly or through
    // startNode.
    ar.setNextName(t.name);
    ar(t.value);
}

inline void CEREAL_SAVE_FUNCTION_NAME(vel::serialization::JsonOutputArchive& ar, const std::nullptr_t& t) {
    ar.saveValue(t);
}

template <class T, traits::EnableIf<std::is_arithmetic<T>::value> = traits::sfinae>
void CEREAL_SAVE_FUNCTION_NAME(vel::serialization::JsonOutputArchive& ar, const T& t) {
    ar.saveValue(t);
}

template <class Traits, class Alloc>
void CEREAL_SAVE_FUNCTION_NAME(vel::serialization::JsonOutputArchive& ar,
                               const std::basic_string<char, Traits, Alloc>& str) {
    ar.saveValue(std::string_view(str.data(), str.size()));
}

// The size itself is not written, as the array's elements show it; the input archive takes it from
// the parsed array.
template <class T>
void CEREAL_SAVE_FUNCTION_NAME(vel::serialization::JsonOutputArchive&, const SizeTag<T>&) {}

}  // namespace cereal

// Makes the archive known to cereal's polymorphic type support. It must stand at global scope and
// be seen before polymorphic types are registered, or they get no binding for this archive.
CEREAL_REGISTER_ARCHIVE(vel::serialization::JsonOutputArchive)
