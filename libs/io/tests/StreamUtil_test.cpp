/*
 * Tests the helper functions that read and write typed values, counted strings and text lines on a
 * stream, along with stream copying and the remaining-bytes check. The typed functions are checked
 * against Python's struct module: a table pairs each C++ value with a Python expression for it,
 * the expected bytes come from one script, and the readers must then turn those bytes back into
 * the value. The other tests compare against bytes written out by hand. They also cover short
 * input, buffers that are too small and null buffers, checking the result and often the stream
 * position too.
 */
#include <quarn/io/StreamMemory.h>
#include <quarn/io/StreamUtil.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <quarn/test/TestKit.h>

namespace Quarn::IO {
namespace {

// A growable stream to write into and read back from.
struct Buffer {
    MemoryStream stream;
    // Without this option the empty stream could not take a single byte, because writes stop at
    // its size.
    Buffer() { stream.SetOption(MemoryStream::kOptionResizeEnabled, 1.0f); }
    // Delegates to the default constructor so that resizing is on before the bytes are written,
    // then rewinds so that a test can read from the start.
    explicit Buffer(const std::vector<uint8_t>& bytes) : Buffer() {
        stream.Write(bytes.data(), bytes.size());
        stream.SetPosition(0);
    }
    // Shows the whole contents whatever the position is, so it can be called right after writing.
    std::string Hex() const { return Quarn::Test::ToHex(stream.GetData(), stream.GetSize()); }
};

// Counts the writes it is given and keeps their bytes.
class RecordingStream : public MemoryStream {
public:
    RecordingStream() { SetOption(kOptionResizeEnabled, 1.0f); }
    bool Write(const void* data, size_type size) override {
        // One entry for each call that reaches the stream, which tells a single block write apart
        // from one write per element.
        writes.push_back(size);
        return MemoryStream::Write(data, size);
    }
    std::vector<size_type> writes;
};

// Hides the value type behind two functions, so that values of different types fit in one table
// and run through one loop.
struct TypedCase {
    const char* format;  // python struct format without the order character
    std::function<bool(IStream*, ByteOrder)> write;
    std::function<bool(IStream*, ByteOrder)> readBack;  // reads and checks the values
};

// Builds a case for one value. The lambdas capture by copy, because they run long after this call
// has returned.
template <typename T, typename W, typename R>
TypedCase Single(const char* format, T value, W writer, R reader) {
    return {format, [=](IStream* s, ByteOrder o) { return writer(s, value, o); },
            [=](IStream* s, ByteOrder o) {
                // Starts zeroed and is compared by memory, so floats must come back bit for bit,
                // not just as equal numbers.
                T got{};
                return reader(s, got, o) && std::memcmp(&got, &value, sizeof(T)) == 0;
            }};
}

// Builds a case for an array. The count comes from the vector, so it has to agree with the number
// in the format string, as in "3H" for three values.
template <typename T, typename W, typename R>
TypedCase Array(const char* format, std::vector<T> values, W writer, R reader) {
    return {format, [=](IStream* s, ByteOrder o) { return writer(s, values.data(), values.size(), o); },
            [=](IStream* s, ByteOrder o) {
                std::vector<T> got(values.size());
                return reader(s, got.data(), got.size(), o) &&
                       std::memcmp(got.data(), values.data(), values.size() * sizeof(T)) == 0;
            }};
}

// The byte-free functions take no order; wrap them so every case looks alike.
#define NO_ORDER_SINGLE(fn, T)     [](IStream* s, T v, ByteOrder) { return fn(s, v); }
// The stream functions are overloaded for single values and arrays, so a bare name could not be
// passed to a template. The parameter types in these lambdas pick the overload. The _REF forms are
// for readers, which fill their argument by reference.
#define NO_ORDER_SINGLE_REF(fn, T) [](IStream* s, T& v, ByteOrder) { return fn(s, v); }
#define NO_ORDER_ARRAY(fn, T)      [](IStream* s, T* v, size_type n, ByteOrder) { return fn(s, v, n); }
#define ORDER_SINGLE(fn, T)        [](IStream* s, T v, ByteOrder o) { return fn(s, v, o); }
#define ORDER_SINGLE_REF(fn, T)    [](IStream* s, T& v, ByteOrder o) { return fn(s, v, o); }
#define ORDER_ARRAY(fn, T)         [](IStream* s, T* v, size_type n, ByteOrder o) { return fn(s, v, n, o); }
// The _CARRAY forms are for writers: the captured vector is const inside the lambda, so its data
// is a const pointer.
#define ORDER_CARRAY(fn, T)        [](IStream* s, const T* v, size_type n, ByteOrder o) { return fn(s, v, n, o); }
#define NO_ORDER_CARRAY(fn, T)     [](IStream* s, const T* v, size_type n, ByteOrder) { return fn(s, v, n); }

// Each value is written twice, once in C++ and once as Python text, and the two must be changed
// together. Most multi-byte values read differently from each end, so a wrong byte order shows:
// 0xBEEF packs as efbe in little order and beef in big.
std::vector<std::pair<TypedCase, std::string>> TypedCases() {
    // Each entry: the case and the python values it packs.
    return {
            {Single("?", true, NO_ORDER_SINGLE(WriteBool, bool), NO_ORDER_SINGLE_REF(ReadBool, bool)), "True"},
            {Single("B", uint8_t(200), NO_ORDER_SINGLE(WriteUint8, uint8_t), NO_ORDER_SINGLE_REF(ReadUint8, uint8_t)),
             "200"},
            {Single("b", int8_t(-5), NO_ORDER_SINGLE(WriteInt8, int8_t), NO_ORDER_SINGLE_REF(ReadInt8, int8_t)), "-5"},
            {Single("H", uint16_t(0xBEEF), ORDER_SINGLE(WriteUint16, uint16_t), ORDER_SINGLE_REF(ReadUint16, uint16_t)),
             "0xBEEF"},
            {Single("h", int16_t(-2), ORDER_SINGLE(WriteInt16, int16_t), ORDER_SINGLE_REF(ReadInt16, int16_t)), "-2"},
            {Single("I", uint32_t(0xDEADBEEF), ORDER_SINGLE(WriteUint32, uint32_t),
                    ORDER_SINGLE_REF(ReadUint32, uint32_t)),
             "0xDEADBEEF"},
            {Single("i", int32_t(-123456), ORDER_SINGLE(WriteInt32, int32_t), ORDER_SINGLE_REF(ReadInt32, int32_t)),
             "-123456"},
            {Single("Q", uint64_t(0x0123456789ABCDEFull), ORDER_SINGLE(WriteUint64, uint64_t),
                    ORDER_SINGLE_REF(ReadUint64, uint64_t)),
             "0x0123456789ABCDEF"},
            {Single("q", int64_t(-2), ORDER_SINGLE(WriteInt64, int64_t), ORDER_SINGLE_REF(ReadInt64, int64_t)), "-2"},
            {Single("f", 1.5f, ORDER_SINGLE(WriteFloat, float), ORDER_SINGLE_REF(ReadFloat, float)), "1.5"},
            {Single("d", -0.1, ORDER_SINGLE(WriteDouble, double), ORDER_SINGLE_REF(ReadDouble, double)), "-0.1"},
            {Array(
                     "3?", std::vector<uint8_t>{1, 0, 1},
                     [](IStream* s, const uint8_t* v, size_type n, ByteOrder) {
                         // The values are kept as uint8_t because std::vector<bool> packs bits and
                         // has no bool array to pass. The cast relies on bool being one byte and
                         // on the bytes being 0 or 1.
                         return WriteBool(s, reinterpret_cast<const bool*>(v), n);
                     },
                     [](IStream* s, uint8_t* v, size_type n, ByteOrder) {
                         return ReadBool(s, reinterpret_cast<bool*>(v), n);
                     }),
             "True,False,True"},
            {Array("3B", std::vector<uint8_t>{1, 2, 255}, NO_ORDER_CARRAY(WriteUint8, uint8_t),
                   NO_ORDER_ARRAY(ReadUint8, uint8_t)),
             "1,2,255"},
            {Array("3b", std::vector<int8_t>{-1, 2, -128}, NO_ORDER_CARRAY(WriteInt8, int8_t),
                   NO_ORDER_ARRAY(ReadInt8, int8_t)),
             "-1,2,-128"},
            {Array("3H", std::vector<uint16_t>{1, 0x1234, 0xFFFE}, ORDER_CARRAY(WriteUint16, uint16_t),
                   ORDER_ARRAY(ReadUint16, uint16_t)),
             "1,0x1234,0xFFFE"},
            {Array("3h", std::vector<int16_t>{-1, 300, -300}, ORDER_CARRAY(WriteInt16, int16_t),
                   ORDER_ARRAY(ReadInt16, int16_t)),
             "-1,300,-300"},
            {Array("3I", std::vector<uint32_t>{1, 0x01020304, 0xFFFFFFF0}, ORDER_CARRAY(WriteUint32, uint32_t),
                   ORDER_ARRAY(ReadUint32, uint32_t)),
             "1,0x01020304,0xFFFFFFF0"},
            {Array("3i", std::vector<int32_t>{-1, 70000, -70000}, ORDER_CARRAY(WriteInt32, int32_t),
                   ORDER_ARRAY(ReadInt32, int32_t)),
             "-1,70000,-70000"},
            {Array("3Q", std::vector<uint64_t>{1, 0x0102030405060708ull, ~0ull}, ORDER_CARRAY(WriteUint64, uint64_t),
                   ORDER_ARRAY(ReadUint64, uint64_t)),
             "1,0x0102030405060708,0xFFFFFFFFFFFFFFFF"},
            {Array("3q", std::vector<int64_t>{-1, 1ll << 40, -(1ll << 40)}, ORDER_CARRAY(WriteInt64, int64_t),
                   ORDER_ARRAY(ReadInt64, int64_t)),
             "-1,1<<40,-(1<<40)"},
            {Array("3f", std::vector<float>{0.25f, -2.0f, 3.5f}, ORDER_CARRAY(WriteFloat, float),
                   ORDER_ARRAY(ReadFloat, float)),
             "0.25,-2.0,3.5"},
            {Array("3d", std::vector<double>{0.1, -1e300, 2.5}, ORDER_CARRAY(WriteDouble, double),
                   ORDER_ARRAY(ReadDouble, double)),
             "0.1,-1e300,2.5"},
    };
}

TEST(StreamUtilOracle, WritersMatchPythonStructPackAndReadersInvertThem) {
    QUARN_REQUIRE_TOOL("python3");
    const auto cases = TypedCases();
    std::ostringstream script;
    script << "import struct\n";
    for (const auto& [c, values] : cases) {
        // With an explicit order character struct uses standard sizes and no padding. Little comes
        // before big here, and the checking loop has to take the output lines in the same order.
        for (const char order : {'<', '>'})
            script << "print(struct.pack('" << order << c.format << "', " << values << ").hex())\n";
    }
    // One Python process computes the lines for the whole table, which avoids starting one per
    // case.
    const Quarn::Test::CommandResult python = Quarn::Test::RunPython(script.str());
    ASSERT_TRUE(python.ok()) << python.err;
    std::istringstream expected(python.out);
    for (const auto& [c, values] : cases) {
        for (const ByteOrder order : {kByteOrderLittle, kByteOrderBig}) {
            std::string want;
            // Takes exactly one line per case and order, so the output stays in step with the
            // loops.
            std::getline(expected, want);
            Buffer buffer;
            ASSERT_TRUE(c.write(&buffer.stream, order)) << c.format;
            EXPECT_EQ(buffer.Hex(), want) << c.format << " order " << order;
            buffer.stream.SetPosition(0);
            EXPECT_TRUE(c.readBack(&buffer.stream, order)) << c.format << " order " << order;
            // The reader must consume exactly what the writer produced, with nothing left over.
            EXPECT_EQ(buffer.stream.GetAvailable(), 0u) << c.format;
        }
    }
}

TEST(StreamUtil, ShortReadsFailAndFloatsStayUntouched) {
    Buffer oneByte(std::vector<uint8_t>{0x7F});
    uint16_t u16 = 0;
    EXPECT_FALSE(ReadUint16(&oneByte.stream, u16, kByteOrderLittle));

    Buffer three(std::vector<uint8_t>{1, 2, 3});
    float f = 42.0f;
    // Three bytes are too few for a float, and the value already in f must survive the failed
    // read.
    EXPECT_FALSE(ReadFloat(&three.stream, f, kByteOrderBig));
    EXPECT_EQ(f, 42.0f);
    // The failed read may have moved the position, so it is set back to offer all three bytes to
    // the next call.
    three.stream.SetPosition(0);
    bool flags[4] = {};
    // Three bytes cannot fill four flags, so the array read fails as a whole.
    EXPECT_FALSE(ReadBool(&three.stream, flags, 4));

    Buffer big(std::vector<uint8_t>{0, 0, 1, 2});
    uint32_t value = 0;
    // The same four bytes, 00 00 01 02, give 0x00000102 in big order and 0x02010000 in little
    // order.
    ASSERT_TRUE(ReadUint32(&big.stream, value, kByteOrderBig));
    EXPECT_EQ(value, 0x00000102u);
    big.stream.SetPosition(0);
    ASSERT_TRUE(ReadUint32(&big.stream, value, kByteOrderLittle));
    EXPECT_EQ(value, 0x02010000u);
}

TEST(StreamUtil, ArrayWritersWriteOnceInMachineOrderAndPerElementOtherwise) {
    const uint16_t values[3] = {1, 2, 3};
    RecordingStream little;
    ASSERT_TRUE(WriteUint16(&little, values, 3, kByteOrderLittle));
    // On a little-endian machine the array already has the right layout, so the three values go
    // out as one block of 6 bytes. The other order takes three writes of 2.
    EXPECT_EQ(little.writes, (std::vector<size_type>{6}));
    RecordingStream big;
    ASSERT_TRUE(WriteUint16(&big, values, 3, kByteOrderBig));
    EXPECT_EQ(big.writes, (std::vector<size_type>{2, 2, 2}));
    EXPECT_EQ(values[0], 1);  // the caller's array is not reversed
}

TEST(StreamUtil, StringsCarryACharacterCount) {
    Buffer abc;
    // kSizeError as the length means that the string is measured up to its terminator. The
    // terminator is not written: the stream holds the 4-byte count 3 and then three characters.
    ASSERT_TRUE(WriteString(&abc.stream, "abc", kSizeError, kByteOrderLittle));
    EXPECT_EQ(abc.Hex(), "03000000616263");
    Buffer empty;
    ASSERT_TRUE(WriteString(&empty.stream, "", kSizeError, kByteOrderLittle));
    EXPECT_EQ(empty.Hex(), "00000000");
    Buffer wide;
    ASSERT_TRUE(WriteString(&wide.stream, u"hi", kSizeError, kByteOrderBig));
    // The count is in characters, not bytes: 2 for "hi", although the text takes 4 bytes.
    EXPECT_EQ(wide.Hex(), "0000000200680069");
    wide.stream.SetPosition(0);
    char16_t back[8];
    EXPECT_EQ(ReadString(&wide.stream, back, 8, kByteOrderBig), 2u);
    // Building the string from the pointer works because ReadString ends the text with a
    // terminator.
    EXPECT_EQ(std::u16string(back), u"hi");
    Buffer wider;
    // This character is a single char32_t, so the count is 1.
    ASSERT_TRUE(WriteString(&wider.stream, U"\U0001F600", kSizeError, kByteOrderBig));
    EXPECT_EQ(wider.Hex(), "000000010001f600");

    // Five characters into room for one: the whole string is skipped, the length reported.
    Buffer five;
    WriteString(&five.stream, "hello", kSizeError, kByteOrderLittle);
    // An extra byte after the string. It makes position 9, which is 4 for the count and 5 for the
    // characters, differ from the end of the stream, so skipping too far would show.
    WriteUint8(&five.stream, 0xAA);
    five.stream.SetPosition(0);
    char small[2] = {'x', 'x'};
    EXPECT_EQ(ReadString(&five.stream, small, 2, kByteOrderLittle), 5u);
    EXPECT_EQ(small[0], 'h');
    EXPECT_EQ(small[1], '\0');
    EXPECT_EQ(five.stream.GetPosition(), 9);

    // Capacity 0 stores nothing and still skips the string.
    five.stream.SetPosition(0);
    char untouched = 'x';
    // The pointer is valid here, so it is the capacity of 0 that keeps the byte untouched. Unlike
    // the null buffer further down, this call still moves the stream.
    EXPECT_EQ(ReadString(&five.stream, &untouched, 0, kByteOrderLittle), 5u);
    EXPECT_EQ(untouched, 'x');
    EXPECT_EQ(five.stream.GetPosition(), 9);

    // A null buffer measures without moving.
    five.stream.SetPosition(0);
    EXPECT_EQ(ReadString(&five.stream, static_cast<char*>(nullptr), 0, kByteOrderLittle), 5u);
    EXPECT_EQ(five.stream.GetPosition(), 0);

    // Three bytes cannot hold the 4-byte count, so the failure happens before any character is
    // read.
    Buffer truncated(std::vector<uint8_t>{3, 0, 0});
    EXPECT_EQ(ReadString(&truncated.stream, small, 2, kByteOrderLittle), kSizeError);
}

// Encodes 8-bit text as characters of width C in the byte order.
template <typename C>
std::vector<uint8_t> Encode(const std::string& text, ByteOrder order) {
    Buffer buffer;
    for (const char ch : text) {
        // Going through uint8_t before widening keeps a char with the high bit set from being
        // sign-extended: 0xE9 becomes 0x00E9, not 0xFFE9.
        if constexpr (sizeof(C) == 1) WriteUint8(&buffer.stream, uint8_t(ch));
        else if constexpr (sizeof(C) == 2) WriteUint16(&buffer.stream, uint16_t(uint8_t(ch)), order);
        else WriteUint32(&buffer.stream, uint32_t(uint8_t(ch)), order);
    }
    const auto* p = static_cast<const uint8_t*>(buffer.stream.GetData());
    return std::vector<uint8_t>(p, p + buffer.stream.GetSize());
}

template <typename C>
size_type Line(IStream* s, C* buffer, size_type capacity, ByteOrder order) {
    // The one-byte ReadLine is called without a byte order. if constexpr drops the unused branch,
    // so a width is compiled only against the call that suits it.
    if constexpr (sizeof(C) == 1) return ReadLine(s, buffer, capacity);
    else return ReadLine(s, buffer, capacity, order);
}

// Runs the same line cases for one character width and order, with sizes in characters and
// positions in bytes.
template <typename C>
void CheckLines(ByteOrder order) {
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;  // then kSizeEnd
    };
    // "\r\r\n" is two line ends, a lone CR and then a CR LF pair, so it gives two empty lines.
    // "x\n" gives just one line: an end mark at the very end does not start another.
    const Case cases[] = {
            {"ab\r\nc", {"ab", "c"}}, {"ab\rc", {"ab", "c"}}, {"ab\r", {"ab"}}, {"ab\n\nc", {"ab", "", "c"}}, {"", {}},
            {"\r\r\n", {"", ""}},     {"x\n", {"x"}},
    };
    for (const Case& c : cases) {
        Buffer buffer(Encode<C>(c.bytes, order));
        for (const std::string& want : c.lines) {
            C line[16];
            // An empty line returns 0 and the end of the stream returns kSizeEnd, so a loop over
            // lines has to test for kSizeEnd and not for 0.
            ASSERT_EQ(Line<C>(&buffer.stream, line, 16, order), want.size()) << c.bytes << " width " << sizeof(C);
            EXPECT_EQ(std::basic_string<C>(line), std::basic_string<C>(want.begin(), want.end()));
        }
        C line[16];
        EXPECT_EQ(Line<C>(&buffer.stream, line, 16, order), kSizeEnd) << c.bytes << " width " << sizeof(C);
        // At the end the buffer is still terminated, so it does not keep text from the previous
        // line.
        EXPECT_EQ(line[0], C(0));
    }
    // After a lone CR the next character is left in place.
    Buffer crThenC(Encode<C>("ab\rc", order));
    C line[16];
    Line<C>(&crThenC.stream, line, 16, order);
    // To see whether LF follows the CR, the next character has to be looked at and then left
    // unread. The position must be after a, b and CR: 3, 6 or 12 bytes depending on the width.
    EXPECT_EQ(crThenC.stream.GetPosition(), int64_t(3 * sizeof(C)));

    // A long line is counted in full and consumed; a null buffer only measures.
    Buffer longLine(Encode<C>("abcdef\nz", order));
    // Measuring leaves the position at 0, so a caller can size a buffer first and then read the
    // same line.
    EXPECT_EQ(Line<C>(&longLine.stream, static_cast<C*>(nullptr), 0, order), 6u);
    EXPECT_EQ(longLine.stream.GetPosition(), 0);
    C three[3];
    // Room for three means two characters and the terminator. The result is still the full length
    // of 6, so a result at or above the capacity tells the caller that the text was cut.
    EXPECT_EQ(Line<C>(&longLine.stream, three, 3, order), 6u);
    EXPECT_EQ(std::basic_string<C>(three), std::basic_string<C>({C('a'), C('b')}));
    // Returns "z", which shows that the cut-off rest of the long line was consumed and does not
    // turn up as a line of its own.
    EXPECT_EQ(Line<C>(&longLine.stream, three, 3, order), 1u);
}

// One-byte characters have no byte order, so char is run once and the wider types in both orders.
TEST(StreamUtil, ReadLineEndsAtCrLfAndCrLfInEveryWidth) {
    CheckLines<char>(kByteOrderLittle);
    CheckLines<char16_t>(kByteOrderLittle);
    CheckLines<char16_t>(kByteOrderBig);
    CheckLines<char32_t>(kByteOrderLittle);
    CheckLines<char32_t>(kByteOrderBig);
}

TEST(StreamUtil, WriteLineAppendsTheChosenEnd) {
    struct Case {
        const char* text;
        LineEndKind kind;
        const char* hex;
    };
    // kLineEndIfMissing accepts a final CR as well as LF, so "x\r" stays as it is, while empty
    // text gets an LF. A kind outside the known values, such as 9, adds nothing.
    const Case cases[] = {
            {"x", kLineEndIfMissing, "780a"}, {"x\n", kLineEndIfMissing, "780a"}, {"x\r", kLineEndIfMissing, "780d"},
            {"", kLineEndIfMissing, "0a"},    {"", kLineEndCrLf, "0d0a"},         {"x", kLineEndLf, "780a"},
            {"x", kLineEndNone, "78"},        {"x", LineEndKind(9), "78"},
    };
    for (const Case& c : cases) {
        Buffer buffer;
        EXPECT_TRUE(WriteLine(&buffer.stream, c.text, kSizeError, c.kind));
        EXPECT_EQ(buffer.Hex(), c.hex) << c.text << " kind " << c.kind;
    }
    Buffer wide;
    EXPECT_TRUE(WriteLine(&wide.stream, u"x", kSizeError, kLineEndLf, kByteOrderBig));
    // The end mark is written in the width and byte order of the text, so LF becomes 000a here and
    // a full 4-byte unit in the next case.
    EXPECT_EQ(wide.Hex(), "0078000a");
    Buffer wider;
    EXPECT_TRUE(WriteLine(&wider.stream, U"x", kSizeError, kLineEndCrLf, kByteOrderLittle));
    EXPECT_EQ(wider.Hex(), "780000000d0000000a000000");

    unsigned char room[1];
    FixedMemoryStream full(room, 1);
    // The text itself fits the one-byte block but the line end does not, and that alone makes the
    // call fail.
    EXPECT_FALSE(WriteLine(&full, "x", kSizeError, kLineEndLf));
}

TEST(StreamUtil, CopyStreamStopsAtTheSourceEnd) {
    std::vector<uint8_t> bytes(5000);
    // The factor 7 is odd, so the pattern runs through all 256 byte values before it repeats,
    // which makes shifted or swapped data show.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
    Buffer source(bytes);
    Buffer destination;
    // Asking for more than the source holds is not an error: the result is the number of bytes
    // copied.
    EXPECT_EQ(CopyStream(&source.stream, &destination.stream, 1u << 20), 5000u);
    EXPECT_EQ(destination.Hex(), Quarn::Test::ToHex(bytes));

    source.stream.SetPosition(4000);
    Buffer rest;
    // kSizeError as the size means up to the end of the source: 5000 - 4000 leaves 1000.
    EXPECT_EQ(CopyStream(&source.stream, &rest.stream, kSizeError), 1000u);
    EXPECT_EQ(CopyStream(&source.stream, &rest.stream, 0), 0u);

    source.stream.SetPosition(0);
    unsigned char room[10];
    FixedMemoryStream small(room, 10);
    // A destination that fills up gives kSizeError, not the count of bytes that did fit.
    EXPECT_EQ(CopyStream(&source.stream, &small, 100), kSizeError);
}

TEST(StreamUtil, HasRemainingClearsTheGoodFlag) {
    Buffer buffer(std::vector<uint8_t>(10));
    StreamReader reader{&buffer.stream};
    // The arguments are multiplied: 4 items of 2 bytes need 8 of the 10 available.
    EXPECT_TRUE(reader.HasRemaining(4, 2));
    EXPECT_TRUE(reader.mbGood);
    buffer.stream.SetPosition(4);
    // From position 4 six bytes are left. 2 * 3 fits exactly, while 4 * 2 asks for 8 and clears
    // the flag.
    EXPECT_TRUE(reader.HasRemaining(2, 3));
    EXPECT_FALSE(reader.HasRemaining(4, 2));
    EXPECT_FALSE(reader.mbGood);
    // Set back by hand so that the next failure can be seen to clear it again.
    reader.mbGood = true;
    buffer.stream.SetPosition(20);  // past the end of a growable stream
    // Zero bytes are asked for and the check still fails, because the position is already past the
    // end.
    EXPECT_FALSE(reader.HasRemaining(1, 0));
    EXPECT_FALSE(reader.mbGood);
}

}  // namespace
}  // namespace Quarn::IO
