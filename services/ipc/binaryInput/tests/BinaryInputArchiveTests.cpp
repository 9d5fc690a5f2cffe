/*
 * Checks how the budgeted input archive refuses bad sizes and reads back what the output archive
 * writes, and how the per-thread streams behave under nesting and exceptions. pack turns a value
 * into bytes, and readError loads bytes with a budget of the input's length and hands back the
 * refusal text, so most cases compare one string. Inputs that no writer would produce are built by
 * hand from le64 size tags. The exact error texts are compared, so rewording one in the archive
 * breaks these tests.
 */
#include <vel/services/ipc/BinaryInputArchive.h>
#include <vel/services/ipc/BinaryStreams.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Pair {
    std::string text;
    std::uint32_t number = 0;

    template <class Archive>
    void serialize(Archive& ar) {
        ar(text, number);
    }
};

// Builds a size tag by hand, lowest byte first. The output archive writes numbers in host order,
// so this matches it on a little-endian host: 50 becomes the byte 0x32 and seven zero bytes.
std::string le64(std::uint64_t value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

template <class T>
std::string pack(const T& value) {
    std::ostringstream out;
    {
        cereal::BinaryOutputArchive ar(out);
        ar(value);
    }
    return out.str();
}

// Reads a T from input; gives the refusal text, or "" when it loads.
template <class T>
std::string readError(const std::string& input, T* result = nullptr, std::uint64_t* bytesLeft = nullptr,
                      std::uint64_t* elementsLeft = nullptr) {
    std::istringstream in(input);
    cereal::BinaryInputArchive ar(in, input.size());
    T value{};
    try {
        ar(value);
    } catch (const cereal::Exception& e) {
        return e.what();
    }
    // The caller's values are written only after a successful load; on a refusal they stay as they
    // were.
    if (result) *result = value;
    if (bytesLeft) *bytesLeft = ar.remainingBytes();
    if (elementsLeft) *elementsLeft = ar.remainingElements();
    return "";
}

TEST(BinaryInputArchive, BudgetTable) {
    struct Case {
        const char* name;
        std::string input;
        std::string error;
    };
    // The element check comes before the byte check: 50 exceeds the element budget of 20 and is
    // refused there, while 15 passes it and then fails against the 12 bytes left behind the tag. A
    // tag that is itself cut short fails as a read of 8 bytes.
    const std::vector<Case> cases = {
            {"empty input", "", "Binary input declares 8 bytes with only 0 bytes remaining"},
            {"50 of 20 bytes", le64(50) + std::string(12, 'x'), "Binary input declares too many container elements"},
            {"15 of 20 bytes", le64(15) + std::string(12, 'x'),
             "Binary input declares 15 bytes with only 12 bytes remaining"},
            {"2^40 in 100 bytes", le64(1ULL << 40) + std::string(92, 'x'),
             "Binary input declares too many container elements"},
            {"cut size tag", std::string("\x05\x00\x00", 3),
             "Binary input declares 8 bytes with only 3 bytes remaining"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readError<std::string>(c.input), c.error) << c.name;
    }
}

TEST(BinaryInputArchive, ChargesSizeTagsAndBytes) {
    // A string of length 0 consumes 8 bytes and no element budget.
    std::uint64_t bytes = 0, elements = 0;
    std::string text = "unchanged";
    // 8 tag bytes and 4 of tail make 12. Reading the tag leaves 4 bytes, while the element budget
    // stays at 12.
    const std::string empty = le64(0) + "tail";
    EXPECT_EQ(readError<std::string>(empty, &text, &bytes, &elements), "");
    EXPECT_EQ(text, "");
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(elements, empty.size());

    // Three strings of five bytes: 3 + 15 elements and 8 + 3 * (8 + 5) bytes.
    const std::vector<std::string> three = {"aaaaa", "bbbbb", "ccccc"};
    const std::string packed = pack(three);
    ASSERT_EQ(packed.size(), 47u);
    std::vector<std::string> back;
    EXPECT_EQ(readError(packed, &back, &bytes, &elements), "");
    EXPECT_EQ(back, three);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(elements, 47u - 18u);
}

TEST(BinaryInputArchive, NumberVectorsAreCheckedBeforeSizing) {
    // 2^61 eight-byte elements overflow 64 bits; 4 of them exceed 12 bytes.
    std::string overflow = le64(1ULL << 61);
    // 2^61 * 8 is 2^64, which wraps to 0, so a check of the product alone would let it pass; the
    // count is refused against the element budget of 8 first.
    EXPECT_EQ(readError<std::vector<std::uint64_t>>(overflow), "Binary input declares too many container elements");
    const std::string four = le64(4) + std::string(12, '\0');
    // 4 elements fit the budget of 20, so the refusal comes from the bytes: 4 * 8 = 32 against 12
    // left.
    EXPECT_EQ(readError<std::vector<std::uint64_t>>(four),
              "Binary input declares 32 bytes with only 12 bytes remaining");

    std::istringstream in("");
    // The budget is zero, yet the text expected below is about the platform limit: an overflowing
    // product is reported ahead of a budget refusal.
    cereal::BinaryInputArchive ar(in, 0);
    EXPECT_THROW(
            {
                try {
                    (void)ar.checkDeclaredSize(1ULL << 61, 8);
                } catch (const cereal::Exception& e) {
                    EXPECT_STREQ(e.what(), "Binary input size exceeds the platform size limit");
                    // Rethrown so that EXPECT_THROW still sees it once the text has been compared.
                    throw;
                }
            },
            cereal::Exception);
    char byte = 0;
    try {
        ar.loadBinary(&byte, -1);
        ADD_FAILURE() << "negative size read";
    } catch (const cereal::Exception& e) {
        EXPECT_STREQ(e.what(), "Binary input size exceeds the stream size limit");
    }
}

TEST(BinaryInputArchive, ShortStreamAndTrailingBytes) {
    // A budget larger than what the stream holds gives the short-read text.
    std::istringstream in(std::string("\x01\x02", 2));
    // 100 covers the 4 bytes asked for, so the budget check passes and it is the read itself that
    // finds the stream short.
    cereal::BinaryInputArchive ar(in, 100);
    std::uint32_t value = 0;
    try {
        ar(value);
        ADD_FAILURE() << "short read accepted";
    } catch (const cereal::Exception& e) {
        EXPECT_STREQ(e.what(), "Failed to read 4 bytes from input stream! Read 2");
    }

    // A record followed by extra bytes loads; the extra bytes stay unread.
    const Pair pair{"id", 7};
    Pair back;
    std::uint64_t left = 0;
    // The pair packs to 8 + 2 + 4 = 14 bytes, so the 5 of "extra" are what is left.
    EXPECT_EQ(readError(pack(pair) + "extra", &back, &left), "");
    EXPECT_EQ(back.text, "id");
    EXPECT_EQ(back.number, 7u);
    EXPECT_EQ(left, 5u);
}

TEST(BinaryInputArchive, RoundTripsWhatTheOutputArchiveWrites) {
    // The length 3 is given because a plain literal would end at the embedded zero byte.
    const std::vector<Pair> pairs = {{"a", 1}, {"", 0xFFFFFFFF}, {std::string("x\0y", 3), 2}};
    std::vector<Pair> back;
    EXPECT_EQ(readError(pack(pairs), &back), "");
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[2].text, std::string("x\0y", 3));
    EXPECT_EQ(back[1].number, 0xFFFFFFFFu);

    // vector<bool> keeps no array of bool that could be copied whole, so its elements travel one
    // at a time.
    const std::vector<bool> flags = {true, false, true};
    std::vector<bool> flagsBack;
    EXPECT_EQ(readError(pack(flags), &flagsBack), "");
    EXPECT_EQ(flagsBack, flags);
}

TEST(BinaryInputArchive, AnyNonZeroBoolByteIsTrue) {
    for (const char byte : {'\x00', '\x01', '\x02', '\xFF'}) {
        // Starts as the opposite of the expected value, so a result that was not stored fails the
        // check.
        bool value = byte == 0;
        EXPECT_EQ(readError(std::string(1, byte), &value), "");
        EXPECT_EQ(value, byte != 0) << static_cast<int>(static_cast<unsigned char>(byte));
    }
}

// The thread's reused streams: a read or write nested in another gets its own, and one that
// threw leaves them for the next use.
TEST(BinaryStreams, NestedAndFailedUsesLeaveEachReadAndWriteItsOwnBytes) {
    using vel::serialization::detail::readFrom;
    using vel::serialization::detail::writeTo;
    const Pair outer{"outer", 1}, inner{"inner", 2};
    std::string outerBytes, innerBytes;
    writeTo(outerBytes, [&](std::ostream& out) {
        cereal::BinaryOutputArchive ar(out);
        ar(outer.text);
        writeTo(innerBytes, [&](std::ostream& nested) {
            cereal::BinaryOutputArchive innerAr(nested);
            innerAr(inner);
        });
        // Written after the nested use has ended: had both shared one stream, this number would
        // not reach outerBytes.
        ar(outer.number);
    });
    EXPECT_EQ(outerBytes, pack(outer));
    EXPECT_EQ(innerBytes, pack(inner));

    Pair outerBack, innerBack;
    readFrom(outerBytes, [&](std::istream& in) {
        cereal::BinaryInputArchive ar(in, outerBytes.size());
        ar(outerBack.text);
        readFrom(innerBytes, [&](std::istream& nested) {
            cereal::BinaryInputArchive innerAr(nested, innerBytes.size());
            innerAr(innerBack);
        });
        ar(outerBack.number);
    });
    EXPECT_EQ(outerBack.text, "outer");
    EXPECT_EQ(outerBack.number, 1u);
    EXPECT_EQ(innerBack.text, "inner");
    EXPECT_EQ(innerBack.number, 2u);

    // The tag declares 100 characters against a budget of 8, so the archive throws inside the body
    // and the thread's stream has to be released during unwinding.
    EXPECT_THROW(readFrom(le64(100),
                          [](std::istream& in) {
                              cereal::BinaryInputArchive ar(in, 8);
                              std::string text;
                              ar(text);
                          }),
                 cereal::Exception);
    EXPECT_THROW(writeTo(outerBytes, [](std::ostream&) { throw std::runtime_error("stop"); }), std::runtime_error);
    std::string again;
    writeTo(again, [&](std::ostream& out) {
        cereal::BinaryOutputArchive ar(out);
        ar(inner);
    });
    EXPECT_EQ(again, pack(inner));
    Pair back;
    EXPECT_EQ(readError(again, &back), "");
    // The same bytes are now read through the thread's own stream, the one the failed read above
    // had used.
    readFrom(again, [&](std::istream& in) {
        cereal::BinaryInputArchive ar(in, again.size());
        ar(back);
    });
    EXPECT_EQ(back.text, "inner");
}

}  // namespace
