/*
 * Packs one record in both wire forms and checks that each form loads back to an equal record.
 */
#include "WireFormRecords.h"

#include <gtest/gtest.h>

namespace vel::domain::messages::test {
TEST(WireFormSmoke, RoundTrips) {
    using namespace vel::foundation::messaging;
    const Everything e = makeEverything();
    auto bin = packBinary(e);
    // Each result is asserted before its value is peeked, since the later steps need the payload;
    // a failure prints the error text.
    ASSERT_TRUE(bin.isOk()) << bin.peekErrorUnchecked();
    auto json = packJson(e);
    ASSERT_TRUE(json.isOk()) << json.peekErrorUnchecked();
    std::cout << json.peekUnchecked() << "\n";
    auto back = unpackBinary<Everything>(bin.peekUnchecked());
    ASSERT_TRUE(back.isOk()) << back.peekErrorUnchecked();
    EXPECT_TRUE(sameRecord(e, back.peekUnchecked()));
    auto jback = unpackJson<Everything>(json.peekUnchecked());
    ASSERT_TRUE(jback.isOk()) << jback.peekErrorUnchecked();
    EXPECT_TRUE(sameRecord(e, jback.peekUnchecked()));
}
}  // namespace vel::domain::messages::test
