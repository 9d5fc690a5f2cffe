// Marked and scrambled texts.
#include <quarn/trace/MarkedText.h>

#include <gtest/gtest.h>

#include <string>

namespace Quarn::Trace {
namespace {

// The scrambling side: the content exclusive-or the running key, 0 kept, the key advanced
// after every character.
template <typename T>
std::basic_string<T> Scramble(const std::basic_string<T>& content, T key) {
    // The layout is a head of kMarkerLength characters whose first one is the starting key, then
    // the content, then a tail of the same length. The '#' characters are only filler.
    std::basic_string<T> text(kMarkerLength, T('#'));
    text[0] = key;
    for (T c : content) {
        // With key 0x5A, 'H' (0x48) becomes 0x12; the key then turns into 0xB4 and 'i' (0x69)
        // becomes 0xDD. A character equal to the current key would also give 0, so test contents
        // must avoid that.
        text += c == 0 ? T(0) : T(c ^ key);
        // The key advances after a 0 as well. Both sides must do this in step, or everything
        // behind the first 0 would come back wrong.
        key = AdvanceMarkedTextKey(key);
    }
    return text + std::basic_string<T>(kMarkerLength, T('#'));
}

TEST(MarkedText, ShortTextsComeBackUnchanged) {
    // The two markers have 12 characters each, so a marked text has at least 24. These samples
    // have 0, 20 and 23, and even a correct opening marker does not make them marked.
    for (const std::string& text : {std::string(), std::string("**OB_START**12345678"), std::string(23, 'z')})
        EXPECT_EQ(UnwrapMarkedText(text), text);
    EXPECT_EQ(UnwrapMarkedText(std::wstring(L"**OB_START**abc")), L"**OB_START**abc");
}

TEST(MarkedText, MarkedTextsGiveTheirContent) {
    EXPECT_EQ(UnwrapMarkedText(std::string("**OB_START**inner!**OB_END****")), "inner!");
    // Exactly 24 characters, the shortest marked text: the content is empty.
    EXPECT_EQ(UnwrapMarkedText(std::string("**OB_START****OB_END****")), "");
    EXPECT_EQ(UnwrapMarkedText(std::wstring(L"**OB_START**in\u00e9r\u4e2d!**OB_END****")), L"in\u00e9r\u4e2d!");
}

TEST(MarkedText, KeyRotatesLeftWithinTheCharacterWidth) {
    // 0x81 is 1000 0001: the top bit wraps round to the bottom and gives 0000 0011. The shift must
    // work on the unsigned value, because a signed char would pull in copies of its sign bit.
    EXPECT_EQ(AdvanceMarkedTextKey(char(0x81)), char(0x03));
    EXPECT_EQ(AdvanceMarkedTextKey(char16_t(0x8001)), char16_t(0x0003));
    EXPECT_EQ(AdvanceMarkedTextKey(wchar_t(0x80000001)), wchar_t(0x00000003));
    EXPECT_EQ(AdvanceMarkedTextKey(char(0x40)), char(0x80));
}

TEST(MarkedText, ScrambledTextsRoundTripZerosIncluded) {
    // The length is passed explicitly because the content has zeros inside; without it the string
    // would end after "Hidden".
    const std::string narrow("Hidden\0name\0\0x", 14);
    EXPECT_EQ(UnwrapMarkedText(Scramble(narrow, char(0x5A))), narrow);
    std::string scrambled = Scramble(narrow, char(0x5A));
    // Makes sure the helper really changed the text, so that the round trip above does not pass on
    // plain content.
    EXPECT_NE(scrambled.substr(kMarkerLength, narrow.size()), narrow);
    EXPECT_EQ(scrambled[kMarkerLength + 6], 0);  // a 0 stays 0

    // The length of 13 takes in the literal's closing 0, so this content also ends in a 0. The
    // emoji counts as one character because wchar_t has 32 bits here.
    const std::wstring wide(L"W\u00eede\0\u4e2d\U0001F600 text", 13);
    // The keys fill one byte, all four bytes, and every bit but the top one. The last becomes
    // 0xFFFFFFFE after one step, so the top bit takes part too.
    for (wchar_t key : {wchar_t(0x5A), wchar_t(0x12345678), wchar_t(0x7FFFFFFF)})
        EXPECT_EQ(UnwrapMarkedText(Scramble(wide, key)), wide) << std::hex << uint32_t(key);
    const std::u16string utf16(u"sixteen\0bit", 11);
    EXPECT_EQ(UnwrapMarkedText(Scramble(utf16, char16_t(0xA55A))), utf16);
}

}  // namespace
}  // namespace Quarn::Trace
