/*
 * Builds the list from two halves, appended in order, and makes the first half itself: with 5
 * types, the first 2.
 */
#include "RelayedSamplesSlice.h"

namespace componenttest {

std::vector<RelayedSample> relayedSamples() {
    std::vector<RelayedSample> samples;
    detail::addRelayedFirstHalf(samples);
    detail::addRelayedSecondHalf(samples);
    return samples;
}

void detail::addRelayedFirstHalf(std::vector<RelayedSample>& samples) {
    addRelayedSlice<0, kRelayedCount / 2>(samples, vel::apps::componentMessages::Relayed{});
}

}  // namespace componenttest
