#include <vel/foundation/utils/NamedStrongType.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <sstream>
#include <string>
#include <unordered_set>

namespace {

using vel::foundation::CerealSerializable;
using vel::foundation::Comparable;
using vel::foundation::Formattable;
using vel::foundation::Hashable;
using vel::foundation::NamedStrongType;

struct SlugTag {};
struct OtherTag {};
using Slug = NamedStrongType<std::string, SlugTag, Hashable, Comparable, Formattable, CerealSerializable>;
using Other = NamedStrongType<std::string, OtherTag, Hashable, Comparable, Formattable, CerealSerializable>;
using Plain = NamedStrongType<int, OtherTag>;

static_assert(!std::is_convertible_v<std::string, Slug>, "built only on purpose");
static_assert(!std::is_convertible_v<Slug, Other>, "tags keep the types apart");
static_assert(!std::three_way_comparable<Plain>, "ordering only with Comparable");
static_assert(vel::foundation::kIsNamedStrongType<const Slug&>);

TEST(NamedStrongType, BehavesAsItsValue) {
    EXPECT_EQ(Slug{}.get(), "");
    const Slug a{"alpha"}, b{std::string("beta")};
    EXPECT_EQ(a.get(), "alpha");
    EXPECT_EQ(a, Slug{"alpha"});
    EXPECT_NE(a, b);
    EXPECT_LT(a, b);
    EXPECT_EQ(std::hash<Slug>{}(a), std::hash<std::string>{}("alpha"));
    EXPECT_EQ(fmt::format("[{}] [{:>6}]", a, b), "[alpha] [  beta]");
    std::ostringstream out;
    out << b;
    EXPECT_EQ(out.str(), "beta");

    std::unordered_set<Slug> hashed{a, b, Slug{"alpha"}};
    std::set<Slug> ordered{b, a};
    EXPECT_EQ(hashed.size(), 2u);
    EXPECT_EQ(ordered.begin()->get(), "alpha");

    Slug moved{"gamma"};
    std::string taken = std::move(moved).get();
    EXPECT_EQ(taken, "gamma");
    EXPECT_EQ(Plain{7}, Plain{7});
}

}  // namespace
