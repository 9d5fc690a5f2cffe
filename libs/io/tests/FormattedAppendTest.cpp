/*
 * Runs WriterPrintf with AppendFormattedText as its writer and a FormattedString as the target,
 * and checks the returned count and the collected text.
 */
#include <quarn/io/FormattedAppend.h>

#include <gtest/gtest.h>

#include <string>

using namespace Quarn::IO;
using Quarn::StdC::WriterPrintf;

namespace {

template <typename T>
std::basic_string<T> Str(const FormattedString<T>& s) {
    return std::basic_string<T>(s.c_str(), s.size());
}

}  // namespace

TEST(FormattedAppend, AppendsEveryPieceOfEachWidth) {
    // Past the 31 units in place, with padding pieces of one unit and converted strings.
    FormattedString<wchar_t> w(L"key=");
    // The count leaves out "key=" and is in target units: 2 + 1 + 5 + 1 + 1 + 1 + 40 = 51.
    EXPECT_EQ(WriterPrintf(&AppendFormattedText, &w, L"%d|%5s|%hs|%040d", 42, L"\U0001F600", "\xc3\xa9", 7), 51);
    EXPECT_EQ(Str(w), L"key=42|    \U0001F600|\u00e9|" + std::wstring(39, L'0') + L"7");

    FormattedString<char16_t> u;
    // The emoji takes two UTF-16 units, so 2 + 1 + 2 = 5.
    EXPECT_EQ(WriterPrintf(&AppendFormattedText, &u, u"%s=%x", U"\U0001F600", 255u), 5);
    EXPECT_EQ(Str(u), u"\U0001F600=ff");

    FormattedString<char> c("v:");
    // The euro sign takes three bytes: 3 + 1 + 4 + 1 + 3 + 1 = 13.
    EXPECT_EQ(WriterPrintf(&AppendFormattedText, &c, "%ls %.2f %-3s|", U"\u20ac", 2.5, "a"), 13);
    EXPECT_EQ(Str(c), "v:\xe2\x82\xac 2.50 a  |");

    FormattedString<char> empty;
    EXPECT_EQ(WriterPrintf(&AppendFormattedText, &empty, ""), 0);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.c_str()[0], 0);
}
