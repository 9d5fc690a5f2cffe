#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <ostream>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace vel::foundation {

// What a strong type can do beyond equality, each named in its template
// arguments (so the type's full name lists them).
struct Hashable {};
struct Comparable {};
struct Formattable {};
// Written and read as the bare value; the message core's archives hold the
// save and load, so this layer stays free of cereal.
struct CerealSerializable {};

// A value (usually a std::string) made a distinct type by its tag: a slug is
// never passed where a software id is expected. Equality, ordering, hashing
// and text are those of the value.
template <class T, class Tag, class... Skills>
class NamedStrongType {
public:
    using ValueType = T;
    using TagType = Tag;

    template <class Skill>
    static constexpr bool kHas = (std::is_same_v<Skill, Skills> || ...);

    NamedStrongType() = default;
    explicit NamedStrongType(const T& value) : mValue(value) {}
    explicit NamedStrongType(T&& value) noexcept(std::is_nothrow_move_constructible_v<T>) : mValue(std::move(value)) {}
    // From anything the value is built from ("text", a string_view).
    template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, NamedStrongType>) explicit NamedStrongType(U&& value)
        : mValue(std::forward<U>(value)) {}

    const T& get() const& noexcept { return mValue; }
    T& get() & noexcept { return mValue; }
    T&& get() && noexcept { return std::move(mValue); }

    friend bool operator==(const NamedStrongType&, const NamedStrongType&) = default;
    friend auto operator<=>(const NamedStrongType& a, const NamedStrongType& b) requires kHas<Comparable> {
        return a.mValue <=> b.mValue;
    }

    friend std::ostream& operator<<(std::ostream& out, const NamedStrongType& value) requires kHas<Formattable> {
        return out << value.mValue;
    }

private:
    T mValue{};
};

template <class S>
struct IsNamedStrongType : std::false_type {};
template <class T, class Tag, class... Skills>
struct IsNamedStrongType<NamedStrongType<T, Tag, Skills...>> : std::true_type {};
template <class S>
inline constexpr bool kIsNamedStrongType = IsNamedStrongType<std::remove_cvref_t<S>>::value;

}  // namespace vel::foundation

template <class T, class Tag, class... Skills>
requires(vel::foundation::NamedStrongType<T, Tag, Skills...>::template kHas<
         vel::foundation::Hashable>) struct std::hash<vel::foundation::NamedStrongType<T, Tag, Skills...>> {
    std::size_t operator()(const vel::foundation::NamedStrongType<T, Tag, Skills...>& value) const
            noexcept(noexcept(std::hash<T>{}(value.get()))) {
        return std::hash<T>{}(value.get());
    }
};

template <class T, class Tag, class... Skills>
requires(vel::foundation::NamedStrongType<T, Tag, Skills...>::template kHas<
         vel::foundation::Formattable>) struct fmt::formatter<vel::foundation::NamedStrongType<T, Tag, Skills...>>
    : fmt::formatter<T> {
    template <class FormatContext>
    auto format(const vel::foundation::NamedStrongType<T, Tag, Skills...>& value, FormatContext& ctx) const
            -> decltype(ctx.out()) {
        return fmt::formatter<T>::format(value.get(), ctx);
    }
};
