#pragma once

// Asks the desktop client for an error dialog. The context travels in the pointer-wrapper form:
// id 0 when empty, else the first pointer of the payload (0x80000001) followed by the record.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/modelwire/KvpsWire.h>
#include <vel/foundation/utilities/KVPs.h>

#include <cstdint>
#include <memory>
#include <type_traits>

namespace vel::domain::messages::ui {

struct ShowErrorDialog {
    static constexpr int32_t kBackgroundAgentUnavailable = 108;
    static constexpr int32_t kPersistentUpdateError = 110;

    int32_t errorCode = 0;
    // Copies of the message share the record.
    std::shared_ptr<vel::KVPs> additionalContexts;

    // Equal contexts: both empty, or both present with the same pairs and comments.
    friend bool operator==(const ShowErrorDialog& a, const ShowErrorDialog& b) {
        if (a.errorCode != b.errorCode) return false;
        if (!a.additionalContexts || !b.additionalContexts) return !a.additionalContexts == !b.additionalContexts;
        return a.additionalContexts->pairs == b.additionalContexts->pairs &&
               a.additionalContexts->comments == b.additionalContexts->comments;
    }

    friend constexpr auto wireFields(std::type_identity<ShowErrorDialog>) {
        namespace wire = vel::serialization;
        return wire::fieldList(wire::field("errorCode", &ShowErrorDialog::errorCode),
                               wire::field("additionalContexts", &ShowErrorDialog::additionalContexts));
    }
};

}  // namespace vel::domain::messages::ui
