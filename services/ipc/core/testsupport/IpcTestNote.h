/*
 * Defines a small two-field message with its wire description and its qualified type name, for
 * tests that send and receive it.
 */
#pragma once

#include <vel/domain/messagecore/ConcreteMessage.h>
#include <vel/foundation/utils/TypeName.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace vel::services::ipc::test {

// The message the IPC client's and server's tests exchange.
struct Note {
    std::string text;
    std::uint32_t count = 0;
    // Found by argument-dependent lookup through type_identity<Note>; a new member is left out of
    // the list until added here.
    friend constexpr auto wireFields(std::type_identity<Note>) {
        return vel::serialization::fieldList(vel::serialization::field("text", &Note::text),
                                             vel::serialization::field("count", &Note::count));
    }
};

inline std::string noteName() { return std::string(foundation::utils::qualifiedTypeName<Note>()); }

}  // namespace vel::services::ipc::test
