/*
 * Appends the third quarter, starting at the index where the second one stops.
 */
#include "RelayedSamplesSlice.h"

namespace componenttest {

void detail::addRelayedThirdQuarter(std::vector<RelayedSample>& samples) {
    addRelayedSlice<kRelayedCount * 2 / 4, kRelayedCount * 3 / 4>(samples, vel::apps::componentMessages::Relayed{});
}

}  // namespace componenttest
