#pragma once

// The binary output archive: the serialisation library's own, as it writes.
// Its header also defines the library's unbudgeted input archive under the
// name our budgeted one takes, so the archive is declared here instead and
// that header is never included.

#include <cereal/cereal.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <ios>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>

namespace cereal {

class BinaryOutputArchive : public OutputArchive<BinaryOutputArchive, AllowEmptyClassElision> {
public:
    explicit BinaryOutputArchive(std::ostream& stream)
        : OutputArchive<BinaryOutputArchive, AllowEmptyClassElision>(this), itsStream(stream) {}

    ~BinaryOutputArchive() noexcept override = default;

    void saveBinary(const void* data, std::streamsize size) {
        const auto writtenSize = itsStream.rdbuf()->sputn(reinterpret_cast<const char*>(data), size);
        if (writtenSize != size) {
            throw Exception("Failed to write " + std::to_string(size) + " bytes to output stream! Wrote " +
                            std::to_string(writtenSize));
        }
    }

private:
    std::ostream& itsStream;
};

template <class T>
requires std::is_arithmetic_v<T>
void CEREAL_SAVE_FUNCTION_NAME(BinaryOutputArchive& ar, const T& t) { ar.saveBinary(std::addressof(t), sizeof(t)); }

template <class T>
void CEREAL_SAVE_FUNCTION_NAME(BinaryOutputArchive& ar, const NameValuePair<T>& t) {
    ar(t.value);
}

template <class T>
void CEREAL_SAVE_FUNCTION_NAME(BinaryOutputArchive& ar, const SizeTag<T>& t) {
    ar(t.size);
}

template <class T>
void CEREAL_SAVE_FUNCTION_NAME(BinaryOutputArchive& ar, const BinaryData<T>& bd) {
    ar.saveBinary(bd.data, static_cast<std::streamsize>(bd.size));
}

}  // namespace cereal

CEREAL_REGISTER_ARCHIVE(cereal::BinaryOutputArchive)
