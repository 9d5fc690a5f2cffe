// libFuzzer target: both factories of a record of every field kind take any
// input and give an error or a message.

#include "../tests/WireFormRecords.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vel::foundation::messaging;
    using vel::domain::messages::test::Everything;
    const std::string payload(reinterpret_cast<const char*>(data), size);
    auto binary = makeMessageFromBinary<Everything>(payload);
    if (binary.isOk()) (void)binary.peekUnchecked()->serialize(0);
    auto json = makeMessageFromJson<Everything>(payload);
    if (json.isOk()) (void)json.peekUnchecked()->serialize(1);
    return 0;
}
