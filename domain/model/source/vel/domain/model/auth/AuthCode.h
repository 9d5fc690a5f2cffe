#pragma once

#include <vel/foundation/redaction/Redaction.h>
#include <vel/foundation/utils/NamedStrongType.h>

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>

namespace vel::domain::model::auth {

struct AuthCodeTag {};

// An authorization code handed to a launch or by another platform. Like the access token it is a
// secret: formatting and streaming show kRedactionMask; on the wire it travels as its text.
using AuthCode = foundation::NamedStrongType<std::string, AuthCodeTag, foundation::Hashable, foundation::Comparable,
                                             foundation::CerealSerializable>;

inline std::ostream& operator<<(std::ostream& out, const AuthCode&) { return out << foundation::kRedactionMask; }

}  // namespace vel::domain::model::auth

template <>
struct fmt::formatter<vel::domain::model::auth::AuthCode> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const vel::domain::model::auth::AuthCode&, FormatContext& ctx) const -> decltype(ctx.out()) {
        return fmt::formatter<std::string_view>::format(vel::foundation::kRedactionMask, ctx);
    }
};
