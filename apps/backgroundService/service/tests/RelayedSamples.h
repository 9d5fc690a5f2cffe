#pragma once

// A default message of every type the component relays, with whether the client's registry reads
// it back; made in four units so that no unit instantiates every relayed type's serialization.

#include <vel/apps/backgroundService/ComponentMessages.h>
#include <vel/foundation/messaging/Message.h>

#include <string>
#include <vector>

namespace componenttest {

struct RelayedSample {
    std::string name;
    vel::foundation::messaging::MessagePtr message;
    // It packs, and the client's registry reads it.
    bool clientReads = false;
};

// In the relay list's order.
std::vector<RelayedSample> relayedSamples();

namespace detail {
void addRelayedFirstQuarter(std::vector<RelayedSample>& samples);
void addRelayedSecondQuarter(std::vector<RelayedSample>& samples);
void addRelayedThirdQuarter(std::vector<RelayedSample>& samples);
void addRelayedFourthQuarter(std::vector<RelayedSample>& samples);
}  // namespace detail

}  // namespace componenttest
