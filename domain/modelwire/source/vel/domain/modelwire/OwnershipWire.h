#pragma once

// Wire form of the ownership data of a request. The owning platform travels as an unsigned
// 32-bit number, the request source as a signed one; neither is range-checked.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/ownership/Ownership.h>

#include <cereal/cereal.hpp>

#include <cstdint>
#include <string_view>

namespace vel::domain::model::ownership {

// A platform travels as an unsigned 32-bit number wherever it stands.
template <class Archive>
uint32_t save_minimal(const Archive&, const PlatformType& platform) {
    return static_cast<uint32_t>(platform);
}
template <class Archive>
void load_minimal(const Archive&, PlatformType& platform, const uint32_t& value) {
    platform = static_cast<PlatformType>(value);
}

inline constexpr std::string_view kRequestDataContext = "vel::domain::model::ownership::RequestData";

template <class Archive, std::same_as<RequestData> T>
void save(Archive& ar, const T& data) {
    serialization::withContext(kRequestDataContext, [&] {
        const auto owner = static_cast<uint32_t>(data.requestOwner);
        ar(cereal::make_nvp("requestOwner", owner), cereal::make_nvp("requestSource", data.requestSource),
           cereal::make_nvp("param1", data.param1), cereal::make_nvp("param2", data.param2),
           cereal::make_nvp("requestTimestamp", data.requestTimestamp), cereal::make_nvp("userId", data.userId));
    });
}

template <class Archive, std::same_as<RequestData> T>
void load(Archive& ar, T& data) {
    serialization::withContext(kRequestDataContext, [&] {
        uint32_t owner = 0;
        ar(cereal::make_nvp("requestOwner", owner));
        data.requestOwner = static_cast<PlatformType>(owner);
        ar(cereal::make_nvp("requestSource", data.requestSource), cereal::make_nvp("param1", data.param1),
           cereal::make_nvp("param2", data.param2), cereal::make_nvp("requestTimestamp", data.requestTimestamp),
           cereal::make_nvp("userId", data.userId));
    });
}

}  // namespace vel::domain::model::ownership
