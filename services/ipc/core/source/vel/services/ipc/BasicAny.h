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
#include <vel/services/ipc/BinaryStreams.h>

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace vel::serialization {

template <class Archive>
class BasicAny {
public:
    static constexpr std::string_view kName = "vel::serialization::BasicAny<cereal::BinaryInputArchive>";

    // The names that appear in error texts.
    template <class T>
    static std::string serializationHelperName() {
        return fmt::format("{}::SerializationHelper<{}>", kName, foundation::utils::qualifiedTypeName<T>());
    }
    template <class T>
    static std::string deserializationHelperName() {
        return fmt::format("{}::DeserializationHelper<{}>", kName, foundation::utils::qualifiedTypeName<T>());
    }

    // The type name at the head of bytes, read as the budgeted archive reads a string (its size
    // word, then at most the bytes left), without a stream or a copy of the rest; false when
    // bytes hold none.
    static bool readTypeName(std::string_view bytes, std::string& name) {
        std::uint64_t count = 0;
        if (bytes.size() < sizeof(count)) return false;
        std::memcpy(&count, bytes.data(), sizeof(count));
        if (count > bytes.size() - sizeof(count)) return false;
        name.assign(bytes.data() + sizeof(count), static_cast<std::size_t>(count));
        return true;
    }

    // Reads the type name at the head of bytes. On success this takes the
    // bytes over; on failure it is invalid and the bytes stay with the caller.
    bool parse(std::string&& bytes) {
        typeName.clear();
        data.clear();
        valid = false;
        std::string name;
        if (!readTypeName(bytes, name)) return false;
        typeName = std::move(name);
        data = std::move(bytes);
        valid = true;
        return true;
    }

    // The envelope of record, read back by parse.
    template <class T>
    static vel::Result<BasicAny, std::string> pack(const T& record) {
        std::string bytes;
        const auto write = [&](std::ostream& out) {
            cereal::BinaryOutputArchive ar(out);
            const std::string name(foundation::utils::qualifiedTypeName<T>());
            ar(name);
            saveFields(ar, record);
        };
        const auto helper = [] { return serializationHelperName<T>(); };
        auto written = guarded(helper, "Failed to pack", [&] { detail::writeTo(bytes, write); });
        if (written.isError()) {
            return vel::makeError(fmt::format("Failed to pack {}: [{}]", foundation::utils::qualifiedTypeName<T>(),
                                              written.unwrapErrorUnchecked()));
        }
        BasicAny any;
        any.parse(std::move(bytes));
        return vel::makeOk(std::move(any));
    }

    template <class T>
    vel::Result<T, std::string> unpack() const {
        constexpr std::string_view wanted = foundation::utils::qualifiedTypeName<T>();
        if (!valid) return vel::makeError(fmt::format("Cannot unpack invalid serialized data as {}", wanted));
        if (typeName != wanted) return vel::makeError(fmt::format("Cannot unpack {} as {}", typeName, wanted));
        T record{};
        const auto load = [&](std::istream& in) {
            Archive ar(in, data.size());
            std::string name;
            ar(name);
            loadFields(ar, record);
        };
        const auto helper = [] { return deserializationHelperName<T>(); };
        auto read = guarded(helper, "Failed to unpack", [&] { detail::readFrom(data, load); });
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
    // and comes back as the error text. The helper's name is made only then.
    template <class HelperName, class Body>
    static vel::Result<void, std::string> guarded(HelperName&& helperName, std::string_view verb, Body&& body) {
        try {
            body();
            return vel::makeOk();
        } catch (...) {
            const std::string helper = helperName();
            try {
                withContext(helper, [] { throw; });
            } catch (const SerializationError& error) {
                return vel::makeError(std::string(error.what()));
            } catch (const std::exception& error) {
                return vel::makeError(fmt::format("{} {}: [{}]", verb, helper, error.what()));
            }
        }
        return vel::makeOk();  // not reached: withContext rethrows
    }
};

}  // namespace vel::serialization
