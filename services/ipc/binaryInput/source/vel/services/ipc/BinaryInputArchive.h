#pragma once

// The binary input archive of every unpack: reads what BinaryOutputArchive
// writes and charges two budgets while it reads, so a corrupt or hostile input
// fails before the reader reserves memory the input could not fill.
//  - itsRemainingBytes: input bytes not yet consumed;
//  - itsRemainingElements: string characters and container elements that may
//    still be declared.
// Both start at the input's length. Every refusal throws cereal::Exception.
//
// Beyond the library's reading: a count from the input never presizes a
// container of records (they grow as elements arrive), and a bool is read as a
// byte, any non-zero byte being true.

#include <vel/services/ipc/BinaryOutputArchive.h>

#include <cereal/cereal.hpp>

#include <cstdint>
#include <istream>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace cereal {

class BinaryInputArchive : public InputArchive<BinaryInputArchive, AllowEmptyClassElision> {
public:
    // Reads at most inputSize bytes of stream, the length of the input it holds.
    BinaryInputArchive(std::istream& stream, std::uint64_t inputSize)
        : InputArchive<BinaryInputArchive, AllowEmptyClassElision>(this),
          itsStream(stream),
          itsRemainingBytes(inputSize),
          itsRemainingElements(inputSize),
          itsLimited(true) {}

    ~BinaryInputArchive() noexcept override = default;

    void loadBinary(void* const data, std::streamsize size) {
        if (size < 0) throw Exception("Binary input size exceeds the stream size limit");
        checkDeclaredSize(static_cast<std::uint64_t>(size), 1);
        const auto readSize = itsStream.rdbuf()->sgetn(reinterpret_cast<char*>(data), size);
        if (readSize != size) {
            throw Exception("Failed to read " + std::to_string(size) + " bytes from input stream! Read " +
                            std::to_string(readSize));
        }
        if (itsLimited) itsRemainingBytes -= static_cast<std::uint64_t>(size);
    }

    // The byte size of count elements of elementSize bytes, refused when it
    // cannot exist or exceeds what is left of the input. Consumes nothing.
    std::uint64_t checkDeclaredSize(std::uint64_t count, std::uint64_t elementSize) const {
        if (elementSize != 0 && count > std::numeric_limits<std::uint64_t>::max() / elementSize) {
            throw Exception("Binary input size exceeds the platform size limit");
        }
        const std::uint64_t bytes = count * elementSize;
        if (itsLimited && bytes > itsRemainingBytes) {
            throw Exception("Binary input declares " + std::to_string(bytes) + " bytes with only " +
                            std::to_string(itsRemainingBytes) + " bytes remaining");
        }
        return bytes;
    }

    // Reads the element count of a string or container and charges it.
    std::uint64_t loadSizeTag() {
        std::uint64_t count = 0;
        loadBinary(&count, sizeof(count));
        if (itsLimited) {
            if (count > itsRemainingElements) throw Exception("Binary input declares too many container elements");
            itsRemainingElements -= count;
        }
        return count;
    }

    std::uint64_t remainingBytes() const { return itsRemainingBytes; }
    std::uint64_t remainingElements() const { return itsRemainingElements; }

private:
    std::istream& itsStream;
    std::uint64_t itsRemainingBytes;
    std::uint64_t itsRemainingElements;
    bool itsLimited;
};

template <class T>
requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar,
                                                                                             T& t) {
    ar.loadBinary(std::addressof(t), sizeof(t));
}

// Copying a byte other than 0 or 1 into a bool is undefined; the byte is taken
// as a number instead.
inline void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, bool& b) {
    std::uint8_t byte = 0;
    ar.loadBinary(&byte, 1);
    b = byte != 0;
}

template <class T>
void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, NameValuePair<T>& t) {
    ar(t.value);
}

template <class T>
void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, SizeTag<T>& t) {
    t.size = static_cast<std::remove_reference_t<T>>(ar.loadSizeTag());
}

template <class T>
void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, BinaryData<T>& bd) {
    ar.loadBinary(bd.data, static_cast<std::streamsize>(bd.size));
}

template <class CharT, class Traits, class Alloc>
void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, std::basic_string<CharT, Traits, Alloc>& str) {
    const std::uint64_t count = ar.loadSizeTag();
    const std::uint64_t bytes = ar.checkDeclaredSize(count, sizeof(CharT));
    str.resize(static_cast<std::size_t>(count));
    ar.loadBinary(str.data(), static_cast<std::streamsize>(bytes));
}

template <class T, class A>
requires(std::is_arithmetic_v<T> &&
         !std::is_same_v<T, bool>) void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, std::vector<T, A>& vector) {
    const std::uint64_t count = ar.loadSizeTag();
    const std::uint64_t bytes = ar.checkDeclaredSize(count, sizeof(T));
    vector.resize(static_cast<std::size_t>(count));
    ar.loadBinary(vector.data(), static_cast<std::streamsize>(bytes));
}

template <class A>
void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, std::vector<bool, A>& vector) {
    const std::uint64_t count = ar.loadSizeTag();
    vector.clear();
    for (std::uint64_t i = 0; i < count; ++i) {
        bool value = false;
        ar(value);
        vector.push_back(value);
    }
}

// Each element is read before the next is made: a count alone builds nothing.
template <class T, class A>
requires(!std::is_arithmetic_v<T>) void CEREAL_LOAD_FUNCTION_NAME(BinaryInputArchive& ar, std::vector<T, A>& vector) {
    const std::uint64_t count = ar.loadSizeTag();
    vector.clear();
    for (std::uint64_t i = 0; i < count; ++i) {
        ar(vector.emplace_back());
    }
}

}  // namespace cereal

CEREAL_REGISTER_ARCHIVE(cereal::BinaryInputArchive)
CEREAL_SETUP_ARCHIVE_TRAITS(cereal::BinaryInputArchive, cereal::BinaryOutputArchive)
