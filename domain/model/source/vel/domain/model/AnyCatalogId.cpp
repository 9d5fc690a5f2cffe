/*
 * Reads the held alternative back as a number and as text; the text switch depends on the order of
 * the alternatives in the variant.
 */
#include <vel/domain/model/AnyCatalogId.h>

namespace vel::domain::model {

std::size_t AnyCatalogId::type() const noexcept { return mValue.valueless_by_exception() ? 0 : mValue.index(); }

std::string AnyCatalogId::toString() const {
    switch (type()) {
    case 1: return std::get<1>(mValue);
    case 2: return std::get<2>(mValue).get();
    case 3: return std::get<3>(mValue).get();
    case 4: return std::get<4>(mValue).get();
    case 5: return std::get<5>(mValue).get();
    // Takes 0 as well, so a valueless variant never reaches std::get, which would throw.
    default: return {};
    }
}

}  // namespace vel::domain::model
