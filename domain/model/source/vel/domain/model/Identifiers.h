#pragma once

// The identifiers of the content model. Each behaves as its text: built from it unchanged,
// compared, hashed, ordered and formatted as it.

#include <vel/foundation/utils/NamedStrongType.h>

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>

namespace vel::domain::model {

template <class K, class V>
using umap = std::unordered_map<K, V>;

// A catalog offer; carried and stored exactly as the text it was built from.
class OfferId {
public:
    OfferId() = default;
    explicit OfferId(std::string id) : mId(std::move(id)) {}
    explicit OfferId(const char* id) : mId(id) {}

    const std::string& get() const noexcept { return mId; }
    bool empty() const noexcept { return mId.empty(); }

    friend bool operator==(const OfferId&, const OfferId&) = default;
    friend std::strong_ordering operator<=>(const OfferId& a, const OfferId& b) { return a.mId <=> b.mId; }
    friend std::ostream& operator<<(std::ostream& out, const OfferId& id) { return out << id.mId; }

private:
    std::string mId;
};

template <class Tag>
using StringId = foundation::NamedStrongType<std::string, Tag, foundation::Hashable, foundation::Comparable,
                                             foundation::Formattable, foundation::CerealSerializable>;

struct SlugTag {};
struct SoftwareIdTag {};
struct ContentIdTag {};
struct MasterTitleIdTag {};
struct EntitlementIdTag {};
struct ExternalAppIdTag {};

using Slug = StringId<SlugTag>;
using SoftwareId = StringId<SoftwareIdTag>;
using ContentId = StringId<ContentIdTag>;
using MasterTitleId = StringId<MasterTitleIdTag>;
// The decimal text of the backend's numeric entitlement id.
using EntitlementId = StringId<EntitlementIdTag>;
using ExternalAppId = StringId<ExternalAppIdTag>;

namespace cloudsync {
struct CloudIdTag {};
using CloudId = StringId<CloudIdTag>;
}  // namespace cloudsync

namespace personae {
struct UserIdStrTag {};
using UserIdStr = StringId<UserIdStrTag>;
}  // namespace personae

}  // namespace vel::domain::model

template <>
struct std::hash<vel::domain::model::OfferId> {
    std::size_t operator()(const vel::domain::model::OfferId& id) const noexcept {
        return std::hash<std::string>{}(id.get());
    }
};

template <>
struct fmt::formatter<vel::domain::model::OfferId> : fmt::formatter<std::string> {
    template <class FormatContext>
    auto format(const vel::domain::model::OfferId& id, FormatContext& ctx) const -> decltype(ctx.out()) {
        return fmt::formatter<std::string>::format(id.get(), ctx);
    }
};
