#pragma once

// The software whose application bundles the per-user agent is to find, or to register where the
// bundle path is given; and the agent's answer, the bundles it found.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/content/Entitlement.h>
#include <vel/domain/modelwire/ContentWire.h>

#include <type_traits>
#include <vector>

namespace vel::domain::messages::content {

struct DetectBundles {
    std::vector<model::content::BGSBundleInfo> bundles;  // in the sender's order

    bool operator==(const DetectBundles&) const = default;
    friend constexpr auto wireFields(std::type_identity<DetectBundles>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("bundles", &DetectBundles::bundles));
    }
};

struct VerifyDetectedBundles {
    std::vector<model::content::DetectedBundle> detectedBundles;  // in the request's order

    bool operator==(const VerifyDetectedBundles&) const = default;
    friend constexpr auto wireFields(std::type_identity<VerifyDetectedBundles>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("detectedBundles", &VerifyDetectedBundles::detectedBundles));
    }
};

}  // namespace vel::domain::messages::content
