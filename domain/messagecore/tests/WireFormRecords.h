/*
 * Supplies plain record types for the wire-form tests, each with a friend wireFields that pairs
 * wire names with member pointers. The codec asks for that list through std::type_identity of the
 * record, so argument-dependent lookup finds the friend and no instance is needed. List order is
 * the order of the bytes in the binary form, while the JSON form looks members up by name.
 * makeEverything fills the widest record with fixed values and sameRecord compares two of them; a
 * field added there must also go into both of these and into the Python encoder of
 * WireFormTests.cpp.
 */
#pragma once

// Records of every field kind, shared by the wire-form tests.

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/domain/messagecore/WireForm.h>
#include <vel/foundation/utils/NamedStrongType.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <vector>

namespace vel::domain::model {
struct ContentIdTag {};
using ContentId = foundation::NamedStrongType<std::string, ContentIdTag, foundation::Hashable, foundation::Comparable,
                                              foundation::Formattable, foundation::CerealSerializable>;
}  // namespace vel::domain::model

namespace vel::domain::messages::test {

namespace wire = vel::serialization;

// B is 7 and not 1, so a codec that wrote the enumerator's position would be caught. The wire
// carries the underlying int32_t: 07 00 00 00 in binary, 7 in JSON.
enum class Kind : int32_t { A = 0, B = 7 };

// In binary this is an 8-byte length, the name's bytes and a 4-byte count, so {"n1", 3} takes 14
// bytes.
struct Nested {
    std::string name;
    uint32_t count = 0;
    bool operator==(const Nested&) const = default;
    friend constexpr auto wireFields(std::type_identity<Nested>) {
        return wire::fieldList(wire::field("name", &Nested::name), wire::field("count", &Nested::count));
    }
};

using Choice = std::variant<std::monostate, std::string, Nested>;
using Micros = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// There is no operator== here: a defaulted one would compare the shared pointers by address, and a
// reloaded record would then differ from its source.
struct Everything {
    std::string text;
    bool flag = false;
    int8_t i8 = 0;
    int16_t i16 = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    float f = 0;
    double d = 0;
    Kind kind = Kind::A;
    model::ContentId id;
    Nested nested;
    std::vector<uint32_t> numbers;
    std::vector<Nested> records;
    std::unordered_set<std::string> tags;
    std::optional<int32_t> maybe;
    // Stays absent beside the filled maybe, so both states are written: a present value is a 00
    // byte followed by the value, an absent one a lone 01 byte.
    std::optional<std::string> nothing;
    Choice empty;
    Choice choice;
    std::chrono::milliseconds wait{0};
    Micros when;
    std::shared_ptr<Nested> first;
    std::shared_ptr<Nested> second;
    std::shared_ptr<Nested> none;
    std::map<std::string, int32_t> table;
    std::map<Kind, float> steps;

    friend constexpr auto wireFields(std::type_identity<Everything>) {
        using E = Everything;
        return wire::fieldList(
                wire::field("text", &E::text), wire::field("flag", &E::flag), wire::field("i8", &E::i8),
                wire::field("i16", &E::i16), wire::field("i32", &E::i32), wire::field("i64", &E::i64),
                wire::field("u8", &E::u8), wire::field("u16", &E::u16), wire::field("u32", &E::u32),
                wire::field("u64", &E::u64), wire::field("f", &E::f), wire::field("d", &E::d),
                wire::field("kind", &E::kind), wire::field("id", &E::id), wire::field("nested", &E::nested),
                wire::field("numbers", &E::numbers), wire::field("records", &E::records), wire::field("tags", &E::tags),
                wire::field("maybe", &E::maybe), wire::field("nothing", &E::nothing), wire::field("empty", &E::empty),
                wire::field("choice", &E::choice), wire::field("wait", &E::wait), wire::field("when", &E::when),
                wire::field("first", &E::first), wire::field("second", &E::second), wire::field("none", &E::none),
                wire::field("table", &E::table), wire::field("steps", &E::steps));
    }
};

// With no member pointer to deduce the record type from, fieldList must be given it explicitly.
struct Fieldless {
    friend constexpr auto wireFields(std::type_identity<Fieldless>) { return wire::fieldList<Fieldless>(); }
};

// A record inside a record inside a message, for the error chains.
struct Outer {
    Nested inner;
    std::vector<Nested> list;
    friend constexpr auto wireFields(std::type_identity<Outer>) {
        return wire::fieldList(wire::field("inner", &Outer::inner), wire::field("list", &Outer::list));
    }
};

// Both members start with a flag byte, but with opposite senses: nonzero turns on to true, while
// nonzero before maybe means no value.
struct Flags {
    bool on = false;
    std::optional<uint8_t> maybe;
    friend constexpr auto wireFields(std::type_identity<Flags>) {
        return wire::fieldList(wire::field("on", &Flags::on), wire::field("maybe", &Flags::maybe));
    }
};

struct Texts {
    std::string text;
    std::map<std::string, int32_t> byName;
    friend constexpr auto wireFields(std::type_identity<Texts>) {
        return wire::fieldList(wire::field("text", &Texts::text), wire::field("byName", &Texts::byName));
    }
};

inline Everything makeEverything() {
    Everything e;
    // Each hex escape is followed by a backslash or the closing quote, because a hex escape
    // swallows any hex digits that come after it.
    e.text = "q\"\\/\x1F\xE9\b\t\n\f\r\x7F";
    e.flag = true;
    e.i8 = -5;
    e.i16 = -300;
    e.i32 = -70000;
    e.i64 = -5000000000;
    // The unsigned values lie above the signed maximum of their width (200 is over 127), so a
    // mix-up of signedness changes the result.
    e.u8 = 200;
    e.u16 = 60000;
    e.u32 = 4000000000u;
    e.u64 = 18446744073709551615ull;
    e.f = 0.1f;
    e.d = 1234.5678;
    e.kind = Kind::B;
    e.id = model::ContentId("content-1");
    e.nested = {"n1", 3};
    e.numbers = {1, 2, 3};
    e.records = {{"a", 1}, {"b", 2}};
    // One element only: the iteration order of an unordered_set is unspecified, so two would leave
    // the expected bytes undetermined.
    e.tags = {"only"};
    e.maybe = 42;
    e.empty = std::monostate{};
    e.choice = Nested{"v", 9};
    e.wait = std::chrono::milliseconds(1500);
    e.when = Micros(std::chrono::microseconds(1700000000000000));
    e.first = std::make_shared<Nested>(Nested{"p", 5});
    // Shares the object of first, so the wire carries the data once and then a bare reference to
    // its id.
    e.second = e.first;
    e.table = {{"a\"b", 1}, {"z", 2}};
    e.steps = {{Kind::B, 2.5f}};
    return e;
}

inline bool sameRecord(const Everything& a, const Everything& b) {
    // Turns a null pointer into nullopt, so pointers compare by the value they hold and two nulls
    // are equal.
    auto pointee = [](const std::shared_ptr<Nested>& p) { return p ? std::optional<Nested>(*p) : std::nullopt; };
    // The pointers must also agree in sharing: a reader that rebuilt first and second as two equal
    // copies fails the (a.first == a.second) comparison.
    return a.text == b.text && a.flag == b.flag && a.i8 == b.i8 && a.i16 == b.i16 && a.i32 == b.i32 && a.i64 == b.i64 &&
           a.u8 == b.u8 && a.u16 == b.u16 && a.u32 == b.u32 && a.u64 == b.u64 && a.f == b.f && a.d == b.d &&
           a.kind == b.kind && a.id == b.id && a.nested == b.nested && a.numbers == b.numbers &&
           a.records == b.records && a.tags == b.tags && a.maybe == b.maybe && a.nothing == b.nothing &&
           a.empty == b.empty && a.choice == b.choice && a.wait == b.wait && a.when == b.when &&
           pointee(a.first) == pointee(b.first) && pointee(a.second) == pointee(b.second) &&
           (a.first == a.second) == (b.first == b.second) && !b.none == !a.none && a.table == b.table &&
           a.steps == b.steps;
}

}  // namespace vel::domain::messages::test
