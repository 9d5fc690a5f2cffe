/*
 * Appends the second half, which gets the extra type when the count is odd.
 */
#include "RelayedSamplesSlice.h"

namespace componenttest {

void detail::addRelayedSecondHalf(std::vector<RelayedSample>& samples) {
    addRelayedSlice<kRelayedCount / 2, kRelayedCount>(samples, vel::apps::componentMessages::Relayed{});
}

}  // namespace componenttest
