#pragma once

#include <vel/foundation/redaction/Redaction.h>
#include <vel/foundation/utils/NamedStrongType.h>

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>

namespace vel::domain::model::auth {

struct AccessTokenTag {};

// The signed-in user's access token. Empty by default; get() gives its text.
// It is a secret: formatting and streaming show kRedactionMask, so the text
// reaches a peer only where code asks for it by name.
using AccessToken = foundation::NamedStrongType<std::string, AccessTokenTag, foundation::Hashable,
                                                foundation::Comparable, foundation::CerealSerializable>;

inline bool operator==(const AccessToken& token, std::string_view text) { return token.get() == text; }

inline std::ostream& operator<<(std::ostream& out, const AccessToken&) { return out << foundation::kRedactionMask; }

}  // namespace vel::domain::model::auth

template <>
struct fmt::formatter<vel::domain::model::auth::AccessToken> : fmt::formatter<std::string_view> {
    template <class FormatContext>
    auto format(const vel::domain::model::auth::AccessToken&, FormatContext& ctx) const -> decltype(ctx.out()) {
        return fmt::formatter<std::string_view>::format(vel::foundation::kRedactionMask, ctx);
    }
};
