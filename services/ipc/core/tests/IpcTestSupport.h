/*
 * Supplies what the envelope and reassembly tests share: a small registered-style message,
 * builders that turn records into envelope bytes, and counters over recorded log lines. Everything
 * defined here is inline or a class member because several test sources include it.
 */
#pragma once

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/ipc/IpcRecords.h>
#include <vel/services/ipc/PartialMessageHandler.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vel::domain::messages::test {

// The message the tests send through the registry.
struct Ping {
    // The order in the field list is the wire order, text before count, and EnvelopeTests compares
    // those bytes literally.
    std::string text;
    std::uint32_t count = 0;
    friend constexpr auto wireFields(std::type_identity<Ping>) {
        return vel::serialization::fieldList(vel::serialization::field("text", &Ping::text),
                                             vel::serialization::field("count", &Ping::count));
    }
};

}  // namespace vel::domain::messages::test

namespace vel::foundation::messaging {
// Lives in the namespace of AnyMessage so that argument-dependent lookup finds it from inside
// gtest's comparison templates.
inline bool operator==(const AnyMessage& a, const AnyMessage& b) {
    return a.typeName == b.typeName && a.payload == b.payload;
}
}  // namespace vel::foundation::messaging

namespace vel::services::ipc::test {

using foundation::messaging::AnyMessage;
using foundation::messaging::MessagePtr;
using foundation::testing::LogLine;
using Ping = domain::messages::test::Ping;
// Must equal the qualified name of Ping; moving or renaming the struct means changing this too.
inline constexpr const char* kPingName = "vel::domain::messages::test::Ping";

inline MessagePtr makePing(std::string text, std::uint32_t count = 7) {
    return std::make_shared<const foundation::messaging::detail::ConcreteMessage<Ping>>(Ping{std::move(text), count});
}

inline std::string le64(std::uint64_t value) {
    std::string bytes(8, '\0');
    // Shifting puts the low byte first whatever the host's byte order: 1000 gives e8 03 and six
    // zero bytes.
    for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    return bytes;
}

inline std::string envelopeOf(const PartialMessage& part) {
    auto packed = Envelope::pack(part);
    EXPECT_TRUE(packed.isOk());
    // A failed pack is recorded above and yields an empty string, so the error value is never
    // unwrapped.
    return packed.isOk() ? packed.unwrapUnchecked().data : std::string();
}

inline std::string envelopeOf(const AnyMessage& any) {
    auto packed = Envelope::pack(any);
    EXPECT_TRUE(packed.isOk());
    return packed.isOk() ? packed.unwrapUnchecked().data : std::string();
}

// Matches the whole message text, not a part of it; countAt looks at the severity alone.
inline size_t countLines(const std::vector<LogLine>& lines, LogSeverity severity, const std::string& text) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const LogLine& line) {
        return line.severity == severity && line.message == text;
    }));
}

inline size_t countAt(const std::vector<LogLine>& lines, LogSeverity severity) {
    return static_cast<size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const LogLine& line) { return line.severity == severity; }));
}

}  // namespace vel::services::ipc::test
