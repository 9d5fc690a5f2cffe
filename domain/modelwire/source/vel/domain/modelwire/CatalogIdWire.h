#pragma once

// Wire form of a catalog identifier of any kind: one member "mVariant", the core's variant of the
// six alternatives (empty, kind-less string, offer id, content id, master title id, slug), whose
// index is the identifier's type number.

#include <vel/domain/messagecore/WireForm.h>
#include <vel/domain/model/AnyCatalogId.h>
#include <vel/domain/model/Identifiers.h>
#include <vel/domain/modelwire/ContentWire.h>

#include <cereal/cereal.hpp>

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vel::domain::model {

// The alternatives in type-number order; their names are the "type" texts.
using AnyCatalogIdValue = std::variant<std::monostate, std::string, OfferId, ContentId, MasterTitleId, Slug>;

inline AnyCatalogIdValue toWireValue(const AnyCatalogId& id) {
    switch (id.type()) {
    case 1: return id.toString();
    case 2: return OfferId(id.toString());
    case 3: return ContentId(id.toString());
    case 4: return MasterTitleId(id.toString());
    case 5: return Slug(id.toString());
    default: return std::monostate{};
    }
}

inline AnyCatalogId fromWireValue(AnyCatalogIdValue&& value) {
    return std::visit(
            [](auto&& alternative) -> AnyCatalogId {
                if constexpr (std::is_same_v<std::decay_t<decltype(alternative)>, std::monostate>) {
                    return AnyCatalogId();
                } else {
                    return AnyCatalogId(std::forward<decltype(alternative)>(alternative));
                }
            },
            std::move(value));
}

inline constexpr std::string_view kAnyCatalogIdContext = "vel::domain::model::AnyCatalogId";

template <class Archive, std::same_as<AnyCatalogId> T>
void save(Archive& ar, const T& id) {
    serialization::withContext(kAnyCatalogIdContext, [&] {
        const AnyCatalogIdValue value = toWireValue(id);
        ar(cereal::make_nvp("mVariant", value));
    });
}

template <class Archive, std::same_as<AnyCatalogId> T>
void load(Archive& ar, T& id) {
    serialization::withContext(kAnyCatalogIdContext, [&] {
        AnyCatalogIdValue value;
        ar(cereal::make_nvp("mVariant", value));
        id = fromWireValue(std::move(value));
    });
}

}  // namespace vel::domain::model
