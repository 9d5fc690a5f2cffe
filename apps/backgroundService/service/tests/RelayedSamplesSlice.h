/*
 * Turns a compile-time range of the relayed types into samples appended to the caller's vector.
 * Each index in the range picks a type, whose default message is serialized and then decoded
 * through the registry.
 */
#pragma once

// The slice [Begin, End) of the relay list as samples; included by the two units that make them.

#include "ComponentHarness.h"
#include "RelayedSamples.h"

#include <vel/domain/messageregistry/MessageRegistry.h>

#include <cstddef>
#include <tuple>
#include <utility>

namespace componenttest::detail {

template <class M>
RelayedSample relayedSample() {
    RelayedSample sample{typeName<M>(), message(M{}), false};
    auto packed = sample.message->serialize(0);
    // A failed serialization stops at the first test, so the unchecked access needs a packed
    // value.
    sample.clientReads =
            packed.isOk() && vel::foundation::messaging::decodeAnyMessage(
                                     vel::foundation::messaging::getMessageRegistryBinary(), packed.peekUnchecked())
                                     .isOk();
    return sample;
}

template <size_t Begin, size_t End, class... M>
void addRelayedSlice(std::vector<RelayedSample>& samples, vel::apps::componentMessages::TypeList<M...>) {
    using All = std::tuple<M...>;
    // The comma fold runs left to right, which keeps list order: Begin 2 and End 5 give I = 0, 1,
    // 2, so types 2, 3 and 4.
    [&]<size_t... I>(std::index_sequence<I...>) {
        (samples.push_back(relayedSample<std::tuple_element_t<Begin + I, All>>()), ...);
    }
    (std::make_index_sequence<End - Begin>{});
}

template <class... M>
constexpr size_t relayedCount(vel::apps::componentMessages::TypeList<M...>) {
    return sizeof...(M);
}

inline constexpr size_t kRelayedCount = relayedCount(vel::apps::componentMessages::Relayed{});

}  // namespace componenttest::detail
