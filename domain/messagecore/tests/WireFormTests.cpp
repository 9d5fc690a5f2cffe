/*
 * Tests the binary and JSON wire forms through packing, unpacking and the message factories. A
 * Python encoder supplies the expected bytes for a record of many field kinds, and tables pin the
 * exact error text for malformed input. Other tests cover lenient reading, map keys that are
 * themselves JSON text, memory use under a huge declared count, and damaged payloads. The helpers
 * at the top turn a failed unpack into a plain string, so a table row needs only a payload and the
 * expected text.
 */
#include "WireFormRecords.h"

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messagecore/Pack.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vel::domain::messages::test {

// Wraps a single value as the field v, so a field kind can be tested alone: its JSON is {"v":...}
// and its binary form is just the value's bytes.
template <class T>
struct One {
    T v{};
    friend constexpr auto wireFields(std::type_identity<One>) { return wire::fieldList(wire::field("v", &One::v)); }
};

// A record of eight strings: a large element for the presizing checks.
struct Heavy {
    // Eight empty strings take 64 bytes on the wire, one 8-byte length each, and several times
    // that in memory on common 64-bit libraries.
    std::string a, b, c, d, e, f, g, h;
    friend constexpr auto wireFields(std::type_identity<Heavy>) {
        return wire::fieldList(wire::field("a", &Heavy::a), wire::field("b", &Heavy::b), wire::field("c", &Heavy::c),
                               wire::field("d", &Heavy::d), wire::field("e", &Heavy::e), wire::field("f", &Heavy::f),
                               wire::field("g", &Heavy::g), wire::field("h", &Heavy::h));
    }
};

struct Heap {
    std::vector<Heavy> items;
    friend constexpr auto wireFields(std::type_identity<Heap>) {
        return wire::fieldList(wire::field("items", &Heap::items));
    }
};

}  // namespace vel::domain::messages::test

namespace vel::foundation::messaging {
namespace {

using namespace vel::domain::messages::test;
using Quarn::Test::FromHexString;
using Quarn::Test::RunCommand;
using Quarn::Test::RunPython;

// Gives the low width bytes of value, least significant first: le(15, 8) is 0F and seven zero
// bytes. The width must not exceed 8, since a shift by 64 or more is undefined.
std::string le(uint64_t value, int width) {
    std::string bytes(static_cast<size_t>(width), '\0');
    for (int i = 0; i < width; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// An unpack that succeeds gives an empty string, so a row that expects an error text fails instead
// of reading an error that is not there.
template <class M>
std::string binaryError(const std::string& payload) {
    auto result = unpackBinary<M>(payload);
    return result.isError() ? result.unwrapErrorUnchecked() : "";
}

template <class M>
std::string jsonError(const std::string& payload) {
    auto result = unpackJson<M>(payload);
    return result.isError() ? result.unwrapErrorUnchecked() : "";
}

// Builds the text for an error raised directly in M. For a record inside another, the caller
// appends " in <Outer()>", with the outer type's full name, after the closing bracket.
template <class M>
std::string wrapped(const std::string& what) {
    return "[][" + what + "]\nWhile processing <" + std::string(utils::qualifiedTypeName<M>()) + ">";
}

// The field-kind table through the shared encoder, written apart from the archives.
constexpr const char* kEncoder = R"PY(
import sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
from wireform import *
def nested(name, count): return (b_str(name) + struct.pack('<I', count), j_obj([(b'name', j_str(name)), (b'count', j_num(count))]))
text = b'q"\\/\x1f\xe9\x08\t\n\x0c\r\x7f'
fields = [
    (b'text', (b_str(text), j_str(text))), (b'flag', (b'\x01', b'true')),
    (b'i8', field('b', -5)), (b'i16', field('h', -300)), (b'i32', field('i', -70000)), (b'i64', field('q', -5000000000)),
    (b'u8', field('B', 200)), (b'u16', field('H', 60000)), (b'u32', field('I', 4000000000)), (b'u64', field('Q', 18446744073709551615)),
    (b'f', (struct.pack('<f', 0.1), j_num(f32(0.1)))), (b'd', field('d', 1234.5678)),
    (b'kind', field('i', 7)), (b'id', (b_str(b'content-1'), j_str(b'content-1'))),
    (b'nested', nested(b'n1', 3)),
    (b'numbers', (struct.pack('<Q3I', 3, 1, 2, 3), j_arr([b'1', b'2', b'3']))),
    (b'records', (struct.pack('<Q', 2) + nested(b'a', 1)[0] + nested(b'b', 2)[0], j_arr([nested(b'a', 1)[1], nested(b'b', 2)[1]]))),
    (b'tags', (struct.pack('<Q', 1) + b_str(b'only'), j_arr([j_str(b'only')]))),
    (b'maybe', (b'\x00' + struct.pack('<i', 42), b'42')), (b'nothing', (b'\x01', b'null')),
    (b'empty', variant(0, b'std::monostate', (b'', b'{}'))),
    (b'choice', variant(2, b'vel::domain::messages::test::Nested', nested(b'v', 9))),
    (b'wait', count(1500)),
    (b'when', (count(1700000000000000)[0], j_obj([(b'time_since_epoch', count(1700000000000000)[1])]))),
    (b'first', pointer(2147483649, nested(b'p', 5))), (b'second', pointer(1)), (b'none', pointer(0)),
    (b'table', map_of([(b_str(b'a"b'), key_text(b'a"b'), struct.pack('<i', 1), b'1'), (b_str(b'z'), key_text(b'z'), struct.pack('<i', 2), b'2')])),
    (b'steps', map_of([(struct.pack('<i', 7), b'7', struct.pack('<f', 2.5), j_num(2.5))])),
]
print(b''.join(b for _, (b, _) in fields).hex())
print(j_obj([(k, j) for k, (_, j) in fields]).hex())
)PY";

// The readable name must agree with two independent sources: the id is recomputed from it in
// Python, and the mangled name must demangle to it.
TEST(WireFormNames, ReadableNamesAndIdsAgreeWithPythonAndCxxfilt) {
    EXPECT_EQ(utils::qualifiedTypeName<std::string>(), "std::string");
    EXPECT_EQ(utils::qualifiedTypeName<std::monostate>(), "std::monostate");
    EXPECT_EQ(utils::qualifiedTypeName<Nested>(), "vel::domain::messages::test::Nested");
    EXPECT_EQ(utils::qualifiedTypeName<domain::model::ContentId>(),
              "vel::foundation::NamedStrongType<std::string, vel::domain::model::ContentIdTag, "
              "vel::foundation::Hashable, vel::foundation::Comparable, vel::foundation::Formattable, "
              "vel::foundation::CerealSerializable>");

    const MessagePtr message = std::make_shared<const detail::ConcreteMessage<Everything>>(makeEverything());
    const std::string name(detail::ConcreteMessage<Everything>::kTypeName);
    // The script is 64-bit FNV-1a over the bytes of the name. Python integers do not wrap, so the
    // modulo 2**64 stands in for the overflow of a uint64_t.
    auto hash = RunPython(
            "import sys\nh = 0xcbf29ce484222325\nfor c in sys.argv[1].encode():\n"
            "    h = ((h ^ c) * 0x100000001b3) % 2**64\nprint(h)\n",
            {name});
    ASSERT_TRUE(hash.ok()) << hash.err;
    // Python's print ends its line with a newline, which is why one is added to the expected
    // number.
    EXPECT_EQ(std::to_string(message->getMessageId()) + "\n", hash.out);

    QUARN_REQUIRE_TOOL("c++filt");
    // The -t option is needed because this is the mangled name of a type, without the prefix that
    // marks a function or variable symbol.
    auto demangled = RunCommand({"c++filt", "-t", message->getTypeName()});
    ASSERT_TRUE(demangled.ok()) << demangled.err;
    EXPECT_EQ(demangled.out, name + "\n");
    EXPECT_EQ(message->getTypeNameView(), message->getTypeName());
}

TEST(WireFormOracle, PythonEncoderAgreesInBothForms) {
    // The directory arrives as sys.argv[1] and goes to the front of the import path, so the script
    // can import the shared wireform module.
    auto encoded = RunPython(kEncoder, {DOMAIN_MESSAGECORE_TEST_DIR});
    ASSERT_TRUE(encoded.ok()) << encoded.err;
    // The script prints two lines of hex, the binary form first and the JSON form second; hex
    // keeps control and non-ASCII bytes intact through the pipe.
    const size_t split = encoded.out.find('\n');
    ASSERT_NE(split, std::string::npos);
    const std::string binary = FromHexString(encoded.out.substr(0, split));
    const std::string json = FromHexString(encoded.out.substr(split + 1));

    const Everything record = makeEverything();
    const MessagePtr message = std::make_shared<const detail::ConcreteMessage<Everything>>(record);
    // The argument selects the form: 0 gives the binary payload and 1 the JSON payload, as the
    // comparisons below rely on.
    auto packedBinary = message->serialize(0);
    auto packedJson = message->serialize(1);
    ASSERT_TRUE(packedBinary.isOk() && packedJson.isOk());
    EXPECT_EQ(packedBinary.peekUnchecked().typeName, "vel::domain::messages::test::Everything");
    EXPECT_EQ(Quarn::Test::ToHex(packedBinary.peekUnchecked().payload), Quarn::Test::ToHex(binary));
    EXPECT_EQ(packedJson.peekUnchecked().payload, json);

    const std::string& text = packedJson.peekUnchecked().payload;
    // These fragments are fixed here and do not depend on the Python encoder. 0.1f widened to
    // double prints as 0.10000000149011612, bytes E9 and 7F pass through unescaped, and only the
    // first of two shared pointers carries data, its id having the top bit set (2147483649 is 2^31
    // + 1).
    for (const std::string pinned :
         {"\"f\":0.10000000149011612,", "\\u001F\xE9\\b\\t\\n\\f\\r\x7F\"",
          "\"first\":{\"ptr_wrapper\":{\"id\":2147483649,\"data\":", "\"second\":{\"ptr_wrapper\":{\"id\":1}}",
          "\"empty\":{\"index\":0,\"type\":\"std::monostate\",\"data\":{}}"}) {
        EXPECT_NE(text.find(pinned), std::string::npos) << pinned;
    }

    // Both factories read the payloads that Python produced, not those packed above, so reading is
    // checked independently of writing.
    for (auto factory : {&makeMessageFromBinary<Everything>, &makeMessageFromJson<Everything>}) {
        auto rebuilt = factory(factory == &makeMessageFromBinary<Everything> ? binary : json);
        ASSERT_TRUE(rebuilt.isOk()) << rebuilt.peekErrorUnchecked();
        const Everything* back = rebuilt.peekUnchecked()->get<Everything>();
        ASSERT_NE(back, nullptr);
        EXPECT_TRUE(sameRecord(record, *back));
        // Compares addresses: the two pointers must again share one object after loading.
        EXPECT_EQ(back->first, back->second);
    }

    // The empty alternative alone is its four index bytes.
    auto monostate = packBinary(One<Choice>{});
    ASSERT_TRUE(monostate.isOk());
    // A default-constructed variant holds its first alternative, so the index is 0, and
    // std::monostate adds no bytes of its own.
    EXPECT_EQ(monostate.peekUnchecked(), le(0, 4));
    // Without fields: "{}" and nothing, both unpacking again.
    EXPECT_EQ(packJson(Fieldless{}).peekUnchecked(), "{}");
    EXPECT_EQ(packBinary(Fieldless{}).peekUnchecked(), "");
    EXPECT_TRUE(unpackJson<Fieldless>("{}").isOk());
    // Even an array is accepted here, because with no fields to look up the document's kind is not
    // examined. A record with fields refuses it with IsObject().
    EXPECT_TRUE(unpackJson<Fieldless>("[]").isOk());
    EXPECT_TRUE(unpackBinary<Fieldless>("").isOk());
}

TEST(WireForm, JsonMembersInAnyOrderExtraOnesIgnored) {
    // The binary form could not do this: it has no names, so its fields can only be read in list
    // order.
    auto back = unpackJson<Nested>(R"({"extra":[1,{"x":2}],"count":4,"name":"n"})");
    ASSERT_TRUE(back.isOk()) << back.peekErrorUnchecked();
    EXPECT_EQ(back.peekUnchecked(), (Nested{"n", 4}));
    // A missing optional and a null one are both absent; narrow integers narrow.
    auto absent = unpackJson<One<std::optional<int32_t>>>("{}");
    ASSERT_TRUE(absent.isOk());
    EXPECT_FALSE(absent.peekUnchecked().v.has_value());
    EXPECT_FALSE(unpackJson<One<std::optional<int32_t>>>(R"({"v":null})").peekUnchecked().v.has_value());
    // 300 fits the 32-bit read that comes first and is then cut to eight bits: 300 - 256 = 44.
    // Only a value beyond 32 bits is refused, as ErrorTable shows.
    EXPECT_EQ(unpackJson<One<int8_t>>(R"({"v":300})").peekUnchecked().v, static_cast<int8_t>(44));
    // No enumerator has this value, yet it loads: Kind has a fixed underlying type, so each
    // int32_t is a valid value of it.
    EXPECT_EQ(unpackJson<One<Kind>>(R"({"v":12345})").peekUnchecked().v, static_cast<Kind>(12345));
    // A repeated set element loads as one; the first of repeated map keys wins.
    EXPECT_EQ(unpackJson<One<std::unordered_set<std::string>>>(R"({"v":["a","a"]})").peekUnchecked().v.size(), 1u);
    using Table = One<std::map<std::string, int32_t>>;
    EXPECT_EQ(unpackJson<Table>(R"({"v":{"k":1,"k":2}})").peekUnchecked().v.at("k"), 1);
    // Bytes after the last field are ignored.
    EXPECT_EQ(unpackBinary<One<uint8_t>>("\x07tail").peekUnchecked().v, 7);
}

// A declared size is checked against the bytes left after the size itself has been read, and the
// error reports both numbers.
TEST(WireForm, BudgetTable) {
    using Name = One<std::string>;
    struct Case {
        const char* name;
        std::string payload;
        std::string error;
    };
    // An empty payload already fails on the 8-byte length. A length of 2^40 is refused with a text
    // of its own, without the byte counts. In the last row the length is consumed first, so 12
    // bytes remain for the 15 declared.
    const std::vector<Case> cases = {
            {"empty payload", "", "Binary input declares 8 bytes with only 0 bytes remaining"},
            {"2^40 in 100 bytes", le(1ULL << 40, 8) + std::string(92, 'x'),
             "Binary input declares too many container elements"},
            {"15 of 12 bytes", le(15, 8) + std::string(12, 'x'),
             "Binary input declares 15 bytes with only 12 bytes remaining"},
    };
    for (const Case& c : cases) EXPECT_EQ(binaryError<Name>(c.payload), wrapped<Name>(c.error)) << c.name;

    using Numbers = One<std::vector<uint64_t>>;
    // For a vector of numbers the count is turned into bytes before the check: 4 elements of 8
    // bytes need 32, and 12 are left.
    EXPECT_EQ(binaryError<Numbers>(le(4, 8) + std::string(12, '\0')),
              wrapped<Numbers>("Binary input declares 32 bytes with only 12 bytes remaining"));
    using Flag = One<bool>;
    EXPECT_EQ(binaryError<Flag>(""), wrapped<Flag>("Binary input declares 1 bytes with only 0 bytes remaining"));
}

// A few MiB declaring millions of large records: the records are built as
// their bytes arrive, so the reader stops at the short input having used
// about what the input holds.
TEST(WireForm, DeclaredCountsDoNotPresize) {
    // Running in a child keeps the memory measurement apart from the other tests. The returned
    // number becomes the exit status: 0 for success, and 10, 11 or 12 for the check that failed.
    const int status = Quarn::Test::RunInChild([] {
        const uint64_t declared = 3'600'000;
        // The zeros are 3,670,016 bytes, more than the declared count, so the count is not absurd
        // at one byte a record. At 64 bytes for an empty Heavy they hold 57,344 records, after
        // which the next string length finds no bytes left.
        std::string payload = le(declared, 8) + std::string(3 * 1024 * 1024 + 512 * 1024, '\0');
        // ru_maxrss is the peak resident size, in KiB on Linux, and it never falls. Taking it
        // after the payload is built leaves the payload itself out of the difference.
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        const std::string error = binaryError<Heap>(payload);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        // Demands the text at the very start; a missing text gives npos and fails as well. The
        // wording for 8 bytes shows that the reader got as far as a string length inside a record.
        if (error.find("[][Binary input declares 8 bytes with only ") != 0) return 10;
        // The number of remaining bytes between the two checked parts is left open; the chain must
        // name the element type and then the record that holds it.
        if (error.find("bytes remaining]\nWhile processing <vel::domain::messages::test::Heavy> in "
                       "<vel::domain::messages::test::Heap()>") == std::string::npos) {
            return 11;
        }
        // Presizing would take 3.6 million times sizeof(Heavy), near 1 GiB.
        const long grownKiB = after.ru_maxrss - before.ru_maxrss;
        // The limit is 160 MiB. The 57,344 records that fit come to 14 MiB at 256 bytes each,
        // which leaves ample room for the vector's regrowth and still lies far below the presized
        // total.
        return grownKiB < 160 * 1024 ? 0 : 12;
    });
    // A child killed by a signal, for instance when memory runs out, is caught here; the exit
    // status below has a meaning only after a normal exit.
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Each row unpacks while the table is being built, so the loop only compares strings and reports a
// mismatch by the row's name.
TEST(WireForm, ErrorTable) {
    struct Case {
        const char* name;
        std::string actual;
        std::string expected;
    };
    // What follows this prefix is the asserted expression as rapidjson spells it, so a rapidjson
    // release that words its assertions differently would change these expected strings.
    const std::string assertion = "rapidjson internal assertion failure: ";
    // The numbers sit just past a limit: 2147483648 is INT32_MAX + 1, 4294967296 is UINT32_MAX + 1
    // and 9223372036854775808 is INT64_MAX + 1. 1.0 is refused because rapidjson parses it as a
    // double. Choice has three alternatives, so index 3 is the first one out of range, while a
    // negative index has a message of its own. In the last row eight zero bytes are read as an
    // empty name, which leaves nothing for the 4-byte count.
    const std::vector<Case> cases = {
            {"missing key", jsonError<Nested>(R"({"name":"x"})"),
             wrapped<Nested>("JSON Parsing failed - provided NVP (count) not found")},
            {"string", jsonError<One<std::string>>(R"({"v":5})"), wrapped<One<std::string>>(assertion + "IsString()")},
            {"bool", jsonError<One<bool>>(R"({"v":1})"), wrapped<One<bool>>(assertion + "IsBool()")},
            {"int32 text", jsonError<One<int32_t>>(R"({"v":"1"})"),
             wrapped<One<int32_t>>(assertion + "data_.f.flags & kIntFlag")},
            {"int32 range", jsonError<One<int32_t>>(R"({"v":2147483648})"),
             wrapped<One<int32_t>>(assertion + "data_.f.flags & kIntFlag")},
            {"int32 fraction", jsonError<One<int32_t>>(R"({"v":1.0})"),
             wrapped<One<int32_t>>(assertion + "data_.f.flags & kIntFlag")},
            {"int8 beyond 32 bits", jsonError<One<int8_t>>(R"({"v":-2147483649})"),
             wrapped<One<int8_t>>(assertion + "data_.f.flags & kIntFlag")},
            {"enum", jsonError<One<Kind>>(R"({"v":"7"})"), wrapped<One<Kind>>(assertion + "data_.f.flags & kIntFlag")},
            {"uint32", jsonError<One<uint32_t>>(R"({"v":-1})"),
             wrapped<One<uint32_t>>(assertion + "data_.f.flags & kUintFlag")},
            {"uint16", jsonError<One<uint16_t>>(R"({"v":4294967296})"),
             wrapped<One<uint16_t>>(assertion + "data_.f.flags & kUintFlag")},
            {"int64", jsonError<One<int64_t>>(R"({"v":9223372036854775808})"),
             wrapped<One<int64_t>>(assertion + "data_.f.flags & kInt64Flag")},
            {"uint64", jsonError<One<uint64_t>>(R"({"v":-1})"),
             wrapped<One<uint64_t>>(assertion + "data_.f.flags & kUint64Flag")},
            {"double", jsonError<One<double>>(R"({"v":"1"})"), wrapped<One<double>>(assertion + "IsNumber()")},
            {"float", jsonError<One<float>>(R"({"v":true})"), wrapped<One<float>>(assertion + "IsNumber()")},
            {"record", jsonError<One<Nested>>(R"({"v":5})"), wrapped<One<Nested>>(assertion + "IsObject()")},
            {"vector", jsonError<One<std::vector<Nested>>>(R"({"v":{}})"),
             wrapped<One<std::vector<Nested>>>(assertion + "IsArray()")},
            {"map", jsonError<One<std::map<std::string, int32_t>>>(R"({"v":[]})"),
             wrapped<One<std::map<std::string, int32_t>>>(assertion + "IsObject()")},
            {"variant index json", jsonError<One<Choice>>(R"({"v":{"index":3,"data":{}}})"),
             wrapped<One<Choice>>("Invalid 'index' selector when deserializing std::variant")},
            {"variant negative json", jsonError<One<Choice>>(R"({"v":{"index":-1,"data":{}}})"),
             wrapped<One<Choice>>("Error traversing variant during load")},
            {"variant index binary", binaryError<One<Choice>>(le(3, 4)),
             wrapped<One<Choice>>("Invalid 'index' selector when deserializing std::variant")},
            {"variant negative binary", binaryError<One<Choice>>(le(0xFFFFFFFF, 4)),
             wrapped<One<Choice>>("Error traversing variant during load")},
            {"two levels", jsonError<Outer>(R"({"inner":{"name":"x"},"list":[]})"),
             wrapped<Nested>("JSON Parsing failed - provided NVP (count) not found") +
                     " in <vel::domain::messages::test::Outer()>"},
            {"two levels binary", binaryError<Outer>(le(0, 8)),
             wrapped<Nested>("Binary input declares 4 bytes with only 0 bytes remaining") +
                     " in <vel::domain::messages::test::Outer()>"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;

    // A root that is not an object fails before any field is read, so this text has no "While
    // processing" chain.
    const std::string notAnObject =
            "Failed to unpack vel::domain::messages::test::Nested: [rapidjson internal assertion failure: IsObject()]";
    // Text that does not parse and text that parses to another kind give the same error. The ten
    // million brackets would exhaust the stack of a parser that recursed once per level.
    for (const std::string& payload :
         std::vector<std::string>{"", "[", "5", "null", "\"x\"", "true", "{} x", std::string(10'000'000, '[')}) {
        EXPECT_EQ(jsonError<Nested>(payload), notAnObject) << payload.substr(0, 8);
    }
}

// The binary reader takes any nonzero flag byte as true and does not insist on 1.
TEST(WireForm, BoolBytesAboveOneReadTrue) {
    struct Case {
        std::string payload;
        bool on;
        std::optional<uint8_t> maybe;
    };
    // Payloads with a zero byte need an explicit length, because a string built from a bare
    // literal ends at the first zero. In the first row 02 sets on, 00 says that a value follows,
    // and 05 is that value.
    const std::vector<Case> cases = {
            {std::string("\x02\x00\x05", 3), true, 5},
            {"\xFF\xFF", true, std::nullopt},
            {std::string("\x00\x02", 2), false, std::nullopt},
    };
    for (const Case& c : cases) {
        auto flags = unpackBinary<Flags>(c.payload);
        ASSERT_TRUE(flags.isOk()) << flags.peekErrorUnchecked();
        EXPECT_EQ(flags.peekUnchecked().on, c.on);
        EXPECT_EQ(flags.peekUnchecked().maybe, c.maybe);
        // Packed again, the flags are the canonical bytes.
        EXPECT_EQ(packBinary(flags.peekUnchecked()).peekUnchecked()[0], c.on ? '\x01' : '\x00');
    }
}

TEST(WireForm, NulInsideStringsAndMapKeysLoadsWhole) {
    const std::string text = R"({"text":"a\u0000b","byName":{"a\\u0000b":1}})";
    auto loaded = unpackJson<Texts>(text);
    ASSERT_TRUE(loaded.isOk()) << loaded.peekErrorUnchecked();
    const std::string nul("a\0b", 3);
    EXPECT_EQ(loaded.peekUnchecked().text, nul);
    ASSERT_EQ(loaded.peekUnchecked().byName.size(), 1u);
    EXPECT_EQ(loaded.peekUnchecked().byName.begin()->first, nul);
    // Byte-for-byte equality shows that the writer adds both layers of escaping to the key and one
    // to the value.
    EXPECT_EQ(packJson(loaded.peekUnchecked()).peekUnchecked(), text);

    auto binary = packBinary(loaded.peekUnchecked());
    ASSERT_TRUE(binary.isOk());
    auto back = unpackBinary<Texts>(binary.peekUnchecked());
    ASSERT_TRUE(back.isOk());
    EXPECT_EQ(back.peekUnchecked().byName.begin()->first, nul);

    // A member name that is no JSON string text fails naming the key's type, and so does a key
    // that is not UTF-8 on the way out.
    using Table = One<std::map<std::string, int32_t>>;
    // C3 opens a two-byte UTF-8 sequence that "(" cannot complete. Keys are checked for this on
    // packing, unlike string values: the lone E9 byte in makeEverything's text is written as it
    // is.
    EXPECT_EQ(packJson(Table{{{"ok", 1}, {"\xC3(", 2}}}).peekErrorUnchecked(),
              "[][Failed to pack std::string: [Invalid encoding in string.]]\nWhile processing "
              "<std::string> in <vel::domain::messages::test::One<std::map<std::string, int> >()>");
    // The binary form writes the key as a length and raw bytes, so the encoding does not matter
    // there.
    EXPECT_TRUE(packBinary(Table{{{"\xC3(", 2}}}).isOk());
    // The document itself is valid, its member name being the two characters \x; only the second
    // parse, of the name as a key, meets the bad escape.
    EXPECT_EQ(jsonError<Table>(R"({"v":{"\\x":1}})"),
              "[][Failed to unpack std::string: [Invalid escape character in string.]]\nWhile processing "
              "<std::string> in <vel::domain::messages::test::One<std::map<std::string, int> >()>");
}

// The member name's own JSON text in a document: quotes, backslashes and control characters escaped.
std::string jsonName(const std::string& name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // The cast to unsigned char matters in the test above and here: where char is signed,
            // a byte such as E9 is negative and would count as a control character.
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A member name is one whole JSON value of the key's kind: quoted, a string key's name must parse
// as one JSON string (python's json module decides which do and what they hold), and a number
// key's name as one number, with nothing after it.
TEST(WireForm, MapKeyNamesParseAsOneWholeValue) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    using Strings = One<std::map<std::string, int32_t>>;
    using Ids = One<std::map<vel::domain::model::ContentId, int32_t>>;
    // These are the names after the document has been decoded, and the key is what results when
    // one is put in quotes and parsed again. Thus a\"b is accepted and gives a"b, while a" is
    // refused because text follows its closing quote. The empty name is valid and gives an empty
    // key.
    const std::vector<std::string> names = {
            "a\",\"b\":\"c", "a\"", "a\\\"b", "plain-id.1:x", "a\\", "\\u00e9\\n", "a\\u0000b", "\"", "a\\x", "",
    };
    std::string argument = "[";
    // The names travel as one JSON array in a single argument. A comma is added once the text is
    // longer than the opening bracket, so none precedes the first name.
    for (const auto& name : names) argument += (argument.size() > 1 ? "," : "") + jsonName(name);
    argument += "]";
    // Prints one line per name in the order given: "ok " and the key's UTF-8 bytes in hex, or
    // "refused". json.loads raises a ValueError both for bad escapes and for trailing text.
    const auto oracle = RunPython(R"(
import json, sys
for name in json.loads(sys.argv[1]):
    try: print('ok ' + json.loads('"' + name + '"').encode('utf-8', 'surrogatepass').hex())
    except ValueError: print('refused')
)",
                                  {argument});
    ASSERT_TRUE(oracle.ok()) << oracle.err;
    const auto expected = Quarn::Test::Lines(oracle.out);
    // The loop uses one index for both lists, so a missing line must stop the test here.
    ASSERT_EQ(expected.size(), names.size());
    const std::string stringsContext = "<std::string> in <" + std::string(utils::qualifiedTypeName<Strings>()) + "()>";
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string document = "{\"v\":{" + jsonName(names[i]) + ":1}}";
        auto strings = unpackJson<Strings>(document);
        // The same document is read with plain string keys and with ContentId keys; both must
        // accept the same names and give the same key.
        auto ids = unpackJson<Ids>(document);
        if (expected[i] == "refused") {
            ASSERT_TRUE(strings.isError()) << names[i];
            EXPECT_TRUE(strings.peekErrorUnchecked().starts_with("[][Failed to unpack std::string: ["))
                    << strings.peekErrorUnchecked();
            EXPECT_TRUE(strings.peekErrorUnchecked().ends_with(stringsContext)) << strings.peekErrorUnchecked();
            ASSERT_TRUE(ids.isError()) << names[i];
            EXPECT_NE(ids.peekErrorUnchecked().find("While processing <vel::foundation::NamedStrongType<std::string"),
                      std::string::npos)
                    << ids.peekErrorUnchecked();
            continue;
        }
        ASSERT_TRUE(strings.isOk()) << names[i] << ": " << strings.peekErrorUnchecked();
        ASSERT_TRUE(ids.isOk()) << names[i] << ": " << ids.peekErrorUnchecked();
        // A name that broke out of its quotes could yield a second entry, so the size is checked
        // before the key.
        ASSERT_EQ(strings.peekUnchecked().v.size(), 1u);
        const std::string key = strings.peekUnchecked().v.begin()->first;
        EXPECT_EQ(ids.peekUnchecked().v.begin()->first.get(), key);
        EXPECT_EQ("ok " + Quarn::Test::ToHex(key), expected[i]) << names[i];
        // Written back (non-ASCII bytes unescaped), the name reads as the same key.
        const std::string again = packJson(ids.peekUnchecked()).peekUnchecked();
        EXPECT_EQ(packJson(strings.peekUnchecked()).peekUnchecked(), again);
        auto back = unpackJson<Ids>(again);
        ASSERT_TRUE(back.isOk()) << again;
        EXPECT_EQ(back.peekUnchecked().v.begin()->first.get(), key);
        if (names[i].find("\\u00e9") == std::string::npos) {
            EXPECT_EQ(again, document);
        }
    }
    // The case the wrapper document used to read as the key "a" with a second member.
    EXPECT_EQ(jsonError<Strings>(R"({"v":{"a\",\"b\":\"c":1}})"),
              "[][Failed to unpack std::string: [The document root must not be followed by other values.]]\n"
              "While processing " +
                      stringsContext);

    using Numbers = One<std::map<int32_t, int32_t>>;
    using Kinds = One<std::map<Kind, int32_t>>;
    // The tail of the chain that the refused number keys share: the key type, then the record
    // around the map.
    const std::string numbersContext = "<int> in <" + std::string(utils::qualifiedTypeName<Numbers>()) + "()>";
    // An unset key marks a name that must be refused with the given error. The integer limits are
    // tried on both sides: -2147483648 loads and 2147483648 does not. A number's name is parsed
    // without added quotes, so "7" in quotes is a string and is refused, and an empty name is an
    // empty document, whereas for string keys it is valid.
    const struct {
        std::string name;
        std::optional<int32_t> key;
        std::string error;
    } numbers[] = {
            {"7", 7, ""},
            {"-2147483648", INT32_MIN, ""},
            {"7 x", {}, "The document root must not be followed by other values."},
            {"7,\"8\":1", {}, "The document root must not be followed by other values."},
            {"7}", {}, "The document root must not be followed by other values."},
            {"\"7\"", {}, "rapidjson internal assertion failure: data_.f.flags & kIntFlag"},
            {"1.5", {}, "rapidjson internal assertion failure: data_.f.flags & kIntFlag"},
            {"2147483648", {}, "rapidjson internal assertion failure: data_.f.flags & kIntFlag"},
            {"", {}, "The document is empty."},
    };
    for (const auto& n : numbers) {
        const std::string document = "{\"v\":{" + jsonName(n.name) + ":1}}";
        auto loaded = unpackJson<Numbers>(document);
        if (!n.key) {
            EXPECT_EQ(jsonError<Numbers>(document),
                      "[][Failed to unpack int: [" + n.error + "]]\nWhile processing " + numbersContext)
                    << n.name;
            // Enum keys follow the same rules as their underlying integers; here only the refusal
            // is checked, not its text.
            EXPECT_TRUE(unpackJson<Kinds>(document).isError()) << n.name;
            continue;
        }
        ASSERT_TRUE(loaded.isOk()) << n.name << ": " << loaded.peekErrorUnchecked();
        EXPECT_EQ(loaded.peekUnchecked().v.begin()->first, *n.key);
        // Number keys are written as plain digits inside the member name, so the document returns
        // unchanged.
        EXPECT_EQ(packJson(loaded.peekUnchecked()).peekUnchecked(), document);
        auto kinds = unpackJson<Kinds>(document);
        ASSERT_TRUE(kinds.isOk()) << n.name;
        // The enumerator need not exist: 7 is Kind::B, but INT32_MIN has no name and still loads.
        EXPECT_EQ(static_cast<int32_t>(kinds.peekUnchecked().v.begin()->first), *n.key);
    }
}

// Every prefix and every one-byte change of the golden payloads gives an
// error or a message; the sanitizers watch the rest.
TEST(WireForm, DamagedGoldenPayloadsNeverMisbehave) {
    const Everything record = makeEverything();
    const std::string payloads[] = {packBinary(record).peekUnchecked(), packJson(record).peekUnchecked()};
    using Factory = vel::Result<MessagePtr, std::string> (*)(const std::string&);
    // The order matches payloads above, so form picks a payload and its reader together: 0 is
    // binary and 1 is JSON.
    const Factory factories[] = {&makeMessageFromBinary<Everything>, &makeMessageFromJson<Everything>};
    for (int form = 0; form < 2; ++form) {
        const std::string& golden = payloads[form];
        // Stops short of the full length, which would load. Every shorter text must fail: the
        // binary form lacks bytes of its last field, and the JSON form lacks its closing brace.
        for (size_t length = 0; length < golden.size(); ++length) {
            EXPECT_TRUE(factories[form](golden.substr(0, length)).isError()) << form << " prefix " << length;
        }
        for (size_t at = 0; at < golden.size(); ++at) {
            // Combined by XOR, these flip the lowest bit, the highest bit or the whole byte, so
            // the damaged byte always differs from the golden one.
            for (const unsigned char change : {0x01, 0x80, 0xFF}) {
                std::string damaged = golden;
                damaged[at] = static_cast<char>(static_cast<unsigned char>(damaged[at]) ^ change);
                auto result = factories[form](damaged);
                // A changed byte can still be a valid payload, for example another digit in a
                // number, so success is allowed, and then only a non-null message is required.
                if (result.isOk()) {
                    EXPECT_NE(result.peekUnchecked(), nullptr);
                }
            }
        }
    }
}

}  // namespace
}  // namespace vel::foundation::messaging
