/*
 * Appends the last quarter, whose end is the full count, so rounding drops no type.
 */
#include "RelayedSamplesSlice.h"

namespace componenttest {

void detail::addRelayedFourthQuarter(std::vector<RelayedSample>& samples) {
    addRelayedSlice<kRelayedCount * 3 / 4, kRelayedCount * 4 / 4>(samples, vel::apps::componentMessages::Relayed{});
}

}  // namespace componenttest
