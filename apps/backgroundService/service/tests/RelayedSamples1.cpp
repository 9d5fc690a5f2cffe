/*
 * Builds the whole sample list by calling the four quarter functions in turn, and makes the first
 * quarter itself.
 */
#include "RelayedSamplesSlice.h"

namespace componenttest {

std::vector<RelayedSample> relayedSamples() {
    std::vector<RelayedSample> samples;
    // Each call appends, so the order of these calls is the order of the result.
    detail::addRelayedFirstQuarter(samples);
    detail::addRelayedSecondQuarter(samples);
    detail::addRelayedThirdQuarter(samples);
    detail::addRelayedFourthQuarter(samples);
    return samples;
}

void detail::addRelayedFirstQuarter(std::vector<RelayedSample>& samples) {
    addRelayedSlice<kRelayedCount * 0 / 4, kRelayedCount * 1 / 4>(samples, vel::apps::componentMessages::Relayed{});
}

}  // namespace componenttest
