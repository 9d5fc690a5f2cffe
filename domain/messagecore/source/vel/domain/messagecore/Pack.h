#pragma once

// Packing and unpacking a record M (a message, or any record with a field
// list) in the binary and the JSON form. None of them throws: a failure is the
// error of the result, a SerializationError's text unchanged, any other
// exception as "Failed to pack M: [what]" or "Failed to unpack M: [what]".

#include <vel/domain/messagecore/WireForm.h>
#include <vel/foundation/result/Result.h>
#include <vel/foundation/utils/TypeName.h>
#include <vel/services/ipc/BinaryStreams.h>

#include <fmt/format.h>

#include <exception>
#include <sstream>
#include <string>
#include <utility>

namespace vel::foundation::messaging {

namespace detail {

template <class M, class Save>
vel::Result<std::string, std::string> packWith(Save&& save) {
    try {
        std::ostringstream out;
        save(out);
        return vel::makeOk(std::move(out).str());
    } catch (const serialization::SerializationError& error) {
        return vel::makeError(std::string(error.what()));
    } catch (const std::exception& error) {
        return vel::makeError(fmt::format("Failed to pack {}: [{}]", utils::qualifiedTypeName<M>(), error.what()));
    }
}

template <class M, class Load>
vel::Result<M, std::string> unpackWith(const std::string& payload, Load&& load) {
    try {
        std::istringstream in(payload);
        M record{};
        load(in, record);
        return vel::makeOk(std::move(record));
    } catch (const serialization::SerializationError& error) {
        return vel::makeError(std::string(error.what()));
    } catch (const std::exception& error) {
        return vel::makeError(fmt::format("Failed to unpack {}: [{}]", utils::qualifiedTypeName<M>(), error.what()));
    }
}

}  // namespace detail

// M's fields back to back, nothing around them ("" for a record without fields). The binary
// forms go through the thread's reused streams (the archives touch only their buffers).
template <class M>
vel::Result<std::string, std::string> packBinary(const M& record) {
    try {
        std::string bytes;
        serialization::detail::writeTo(bytes, [&](std::ostream& out) {
            cereal::BinaryOutputArchive ar(out);
            serialization::saveFields(ar, record);
        });
        return vel::makeOk(std::move(bytes));
    } catch (const serialization::SerializationError& error) {
        return vel::makeError(std::string(error.what()));
    } catch (const std::exception& error) {
        return vel::makeError(fmt::format("Failed to pack {}: [{}]", utils::qualifiedTypeName<M>(), error.what()));
    }
}

// One compact JSON object of M's fields ("{}" for a record without fields).
template <class M>
vel::Result<std::string, std::string> packJson(const M& record) {
    return detail::packWith<M>([&](std::ostream& out) {
        serialization::JsonOutputArchive ar(out);
        serialization::saveFields(ar, record);
    });
}

// Reads through both budgets, set to the payload's length; bytes after the
// last field are ignored.
template <class M>
vel::Result<M, std::string> unpackBinary(const std::string& payload) {
    try {
        M record{};
        serialization::detail::readFrom(payload, [&](std::istream& in) {
            cereal::BinaryInputArchive ar(in, payload.size());
            serialization::loadFields(ar, record);
        });
        return vel::makeOk(std::move(record));
    } catch (const serialization::SerializationError& error) {
        return vel::makeError(std::string(error.what()));
    } catch (const std::exception& error) {
        return vel::makeError(fmt::format("Failed to unpack {}: [{}]", utils::qualifiedTypeName<M>(), error.what()));
    }
}

template <class M>
vel::Result<M, std::string> unpackJson(const std::string& payload) {
    return detail::unpackWith<M>(payload, [](std::istream& in, M& record) {
        serialization::JsonInputArchive ar(in);
        serialization::loadFields(ar, record);
    });
}

}  // namespace vel::foundation::messaging
