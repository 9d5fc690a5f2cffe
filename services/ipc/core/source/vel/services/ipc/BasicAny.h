#pragma once

// A typed envelope: a record's qualified type name as a string, then the
// record's fields in the binary wire form. A receiver reads the name first and
// unpacks only the type it names. Used with the budgeted binary input archive
// only; bytes after the fields are ignored.

#include <vel/domain/messagecore/SerializationError.h>
#include <vel/domain/messagecore/WireForm.h>
#include <vel/foundation/result/Result.h>
#include <vel/foundation/utils/TypeName.h>
#include <vel/services/ipc/BinaryInputArchive.h>
#include <vel/services/ipc/BinaryOutputArchive.h>

#include <fmt/format.h>

#include <exception>
#include <istream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

namespace vel::serialization {

namespace detail {

// Reads a string in place: an envelope of up to 64 MiB is not copied only to
// have its head read.
class StringViewBuf : public std::streambuf {
public:
    explicit StringViewBuf(std::string_view bytes) {
        char* begin = const_cast<char*>(bytes.data());
        setg(begin, begin, begin + bytes.size());
    }
};

}  // namespace detail

template <class Archive>
class BasicAny {
public:
    static constexpr std::string_view kName = "vel::serialization::BasicAny<cereal::BinaryInputArchive>";

    // The names that appear in error texts.
    static std::string parseTypeHelperName() { return std::string(kName) + "::ParseTypeHelper"; }
    template <class T>
    static std::string serializationHelperName() {
        return fmt::format("{}::SerializationHelper<{}>", kName, foundation::utils::qualifiedTypeName<T>());
    }
    template <class T>
    static std::string deserializationHelperName() {
        return fmt::format("{}::DeserializationHelper<{}>", kName, foundation::utils::qualifiedTypeName<T>());
    }

    // Reads the type name at the head of bytes. On success this takes the
    // bytes over; on failure it is invalid and the bytes stay with the caller.
    bool parse(std::string&& bytes) {
        typeName.clear();
        data.clear();
        valid = false;
        std::string name;
        auto read = guarded(parseTypeHelperName(), "Failed to unpack", [&] {
            detail::StringViewBuf buffer(bytes);
            std::istream in(&buffer);
            Archive ar(in, bytes.size());
            ar(name);
        });
        if (read.isError()) return false;
        typeName = std::move(name);
        data = std::move(bytes);
        valid = true;
        return true;
    }

    // The envelope of record, read back by parse.
    template <class T>
    static vel::Result<BasicAny, std::string> pack(const T& record) {
        std::ostringstream out;
        auto written = guarded(serializationHelperName<T>(), "Failed to pack", [&] {
            cereal::BinaryOutputArchive ar(out);
            const std::string name(foundation::utils::qualifiedTypeName<T>());
            ar(name);
            saveFields(ar, record);
        });
        if (written.isError()) {
            return vel::makeError(fmt::format("Failed to pack {}: [{}]", foundation::utils::qualifiedTypeName<T>(),
                                              written.unwrapErrorUnchecked()));
        }
        BasicAny any;
        any.parse(std::move(out).str());
        return vel::makeOk(std::move(any));
    }

    template <class T>
    vel::Result<T, std::string> unpack() const {
        constexpr std::string_view wanted = foundation::utils::qualifiedTypeName<T>();
        if (!valid) return vel::makeError(fmt::format("Cannot unpack invalid serialized data as {}", wanted));
        if (typeName != wanted) return vel::makeError(fmt::format("Cannot unpack {} as {}", typeName, wanted));
        T record{};
        auto read = guarded(deserializationHelperName<T>(), "Failed to unpack", [&] {
            detail::StringViewBuf buffer(data);
            std::istream in(&buffer);
            Archive ar(in, data.size());
            std::string name;
            ar(name);
            loadFields(ar, record);
        });
        if (read.isError()) {
            return vel::makeError(fmt::format("Failed to unpack as {}: [{}]", wanted, read.unwrapErrorUnchecked()));
        }
        return vel::makeOk(std::move(record));
    }

    std::string typeName;
    std::string data;
    bool valid = false;

private:
    // Runs body within the helper: what it throws gets the helper's context,
    // and comes back as the error text.
    template <class Body>
    static vel::Result<void, std::string> guarded(const std::string& helper, std::string_view verb, Body&& body) {
        try {
            withContext(helper, body);
            return vel::makeOk();
        } catch (const SerializationError& error) {
            return vel::makeError(std::string(error.what()));
        } catch (const std::exception& error) {
            return vel::makeError(fmt::format("{} {}: [{}]", verb, helper, error.what()));
        }
    }
};

}  // namespace vel::serialization
