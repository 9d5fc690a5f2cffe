#pragma once

// Wire form of the cloud-sync model's enumerations where it differs from their 32-bit signed
// storage: the kind of a sync travels as an unsigned 32-bit number. None is range-checked.

#include <vel/domain/model/cloudsync/CloudSyncEnums.h>

#include <cstdint>

namespace vel::domain::model::cloudsync {

template <class Archive>
uint32_t save_minimal(const Archive&, const CloudSyncType& type) {
    return static_cast<uint32_t>(type);
}
template <class Archive>
void load_minimal(const Archive&, CloudSyncType& type, const uint32_t& value) {
    type = static_cast<CloudSyncType>(value);
}

}  // namespace vel::domain::model::cloudsync
