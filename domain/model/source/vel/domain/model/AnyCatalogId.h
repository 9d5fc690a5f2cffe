#pragma once

// One catalog identifier whose kind is known only at run time. The number of the held kind is
// stored by callers, so the order of the alternatives is fixed:
// 0 empty, 1 of unstated kind, 2 offer id, 3 content id, 4 master-title id, 5 slug.

#include <vel/domain/model/Identifiers.h>
#include <vel/foundation/result/Result.h>

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <variant>

namespace vel::domain::model {

class AnyCatalogId {
public:
    AnyCatalogId() = default;
    explicit AnyCatalogId(const std::string& id) : mValue(std::in_place_index<1>, id) {}
    explicit AnyCatalogId(const OfferId& id) : mValue(std::in_place_index<2>, id) {}
    explicit AnyCatalogId(const ContentId& id) : mValue(std::in_place_index<3>, id) {}
    explicit AnyCatalogId(const MasterTitleId& id) : mValue(std::in_place_index<4>, id) {}
    explicit AnyCatalogId(const Slug& id) : mValue(std::in_place_index<5>, id) {}

    // 1-5 for the held kind; 0 when empty or when a failed assignment left nothing.
    std::size_t type() const noexcept;
    // The held identifier's text; empty when empty.
    std::string toString() const;

    // A copy of the alternative T (std::string, OfferId, ContentId, MasterTitleId or Slug), or
    // "invalid type [n]" with the held kind's number.
    template <class T>
    Result<T, std::string> get() const {
        if (const T* held = std::get_if<T>(&mValue)) return makeOk(T(*held));
        return makeError(fmt::format("invalid type [{}]", type()));
    }

    friend bool operator==(const AnyCatalogId& a, const AnyCatalogId& b) {
        return a.type() == b.type() && a.toString() == b.toString();
    }

private:
    std::variant<std::monostate, std::string, OfferId, ContentId, MasterTitleId, Slug> mValue;
};

}  // namespace vel::domain::model
