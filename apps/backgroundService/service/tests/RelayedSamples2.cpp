/*
 * Appends the second quarter: with 10 types, indexes 2 up to but not including 5.
 */
#include "RelayedSamplesSlice.h"

namespace componenttest {

void detail::addRelayedSecondQuarter(std::vector<RelayedSample>& samples) {
    addRelayedSlice<kRelayedCount * 1 / 4, kRelayedCount * 2 / 4>(samples, vel::apps::componentMessages::Relayed{});
}

}  // namespace componenttest
