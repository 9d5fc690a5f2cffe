/*
 * Checks symbol name handling in three ways: against fixed tables of input and expected output,
 * against the system's own tools, and on both string types of the library. The oracle tests take
 * real names from nm, c++filt and backtrace_symbols, so their expected values depend on the
 * machine and not on a table. The small functions at the top exist to be looked up by address: two
 * are exported and one is local, which covers backtrace lines with and without a name.
 */
#include <quarn/callstack/SymbolName.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Quarn::Callstack;

// At least 32 bytes of code, so the offsets probed lie inside each function (its symbol's size)
// at every optimisation level.
#define CALLSTACK_TEST_BODY_PADDING() asm volatile(".rept 32\n\tnop\n\t.endr")

// Exported (the test binary links with -rdynamic), so backtrace_symbols names them.
extern "C" [[gnu::noinline, gnu::noipa]] int callstack_test_exported_c(int x) {
    CALLSTACK_TEST_BODY_PADDING();
    return x * 3 + 1;
}
namespace CallstackTest {
[[gnu::noinline, gnu::noipa]] int Exported(int x, const char* y) {
    CALLSTACK_TEST_BODY_PADDING();
    return x + (y != nullptr ? y[0] : 0);
}
}  // namespace CallstackTest

namespace {

// Internal linkage keeps this function out of the dynamic symbol table even with -rdynamic, which
// yields the nameless line that ParsesRealBacktraceLines needs at its end.
[[gnu::noinline, gnu::noipa]] int LocalOnly(int x) {
    CALLSTACK_TEST_BODY_PADDING();
    return x - 1;
}

// Checks on each call that the returned length equals the length of the text in the buffer. That
// holds for truncated output too, so Demangle reports what it wrote and not what it would have
// needed.
std::string DemangleToString(const std::string& name, size_t capacity = 4096) {
    std::vector<char> buffer(capacity);
    const size_t length = Demangle(name.c_str(), buffer.data(), buffer.size());
    EXPECT_EQ(length, std::strlen(buffer.data())) << name;
    return buffer.data();
}

// Covers one and two leading underscores, names that are not mangled, a compiler clone suffix, a
// buffer too small for the result and a null name. With a capacity of 4, three characters and the
// terminator fit, so foo() becomes foo. A null name must still empty the buffer, hence its filler
// of x characters.
TEST(SymbolName, DemangleEdges) {
    EXPECT_EQ(DemangleToString("__Z3foov"), "foo()");
    EXPECT_EQ(DemangleToString("_Z3foov"), "foo()");
    EXPECT_EQ(DemangleToString("main"), "main");
    EXPECT_EQ(DemangleToString("i"), "i");  // not read as a type name
    EXPECT_EQ(DemangleToString("__Zfoo"), "_Zfoo");
    EXPECT_EQ(DemangleToString("_Z3foov.cold"), "foo() [clone .cold]");
    EXPECT_EQ(DemangleToString("__Z3foov", 4), "foo");
    char buffer[8] = "xxxxxxx";
    EXPECT_EQ(Demangle(nullptr, buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "");
}

// Every name libstdc++ exports, plain and with the platform's extra
// underscore, against binutils' demangler.
TEST(SymbolNameOracle, DemangleAgreesWithCxxfilt) {
    QUARN_REQUIRE_TOOL("nm");
    QUARN_REQUIRE_TOOL("c++filt");
    Dl_info info{};
    // Looking up std::terminate finds the path of the module that provides it, without assuming
    // where the C++ runtime is installed. dladdr returns 0 on failure.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(static_cast<void (*)()>(&std::terminate)), &info), 0);
    const Quarn::Test::CommandResult nm = Quarn::Test::RunCommand({"nm", "-D", "--defined-only", info.dli_fname});
    ASSERT_TRUE(nm.ok()) << nm.err;
    std::vector<std::string> names;
    std::istringstream lines(nm.out);
    std::string line;
    while (std::getline(lines, line)) {
        // The name is the last field of an nm line, and a symbol version follows it after an @
        // sign, so foo@@V1 is cut to foo. The demangler would otherwise see the version as part of
        // the name.
        std::string name = line.substr(line.rfind(' ') + 1);
        name = name.substr(0, name.find('@'));
        if (!name.empty()) names.push_back(name);
    }
    // Guards against a vacuous pass: with few or no names the comparison below would succeed
    // without testing much.
    ASSERT_GT(names.size(), 1000u) << info.dli_fname;
    std::string input;
    for (const std::string& name : names) input += name + "\n";
    // c++filt answers with one line per input line, so the two lists are walked in step. An early
    // end of its output stops the test at the ASSERT_TRUE in the loop.
    const Quarn::Test::CommandResult filt = Quarn::Test::RunCommand({"c++filt", "-i"}, input);
    ASSERT_TRUE(filt.ok()) << filt.err;
    std::istringstream expected(filt.out);
    size_t mismatches = 0;
    for (const std::string& name : names) {
        std::string want;
        ASSERT_TRUE(std::getline(expected, want));
        // The counter is raised on each mismatch, but a failure is printed for the first nine,
        // which keeps the log readable if the demangler breaks broadly. The check after the loop
        // still sees the full count.
        if (DemangleToString(name) != want && ++mismatches < 10) ADD_FAILURE() << name << ": " << want;
        if (name.rfind("_Z", 0) == 0 && DemangleToString("_" + name) != want && ++mismatches < 10)
            ADD_FAILURE() << "_" << name << ": " << want;
    }
    EXPECT_EQ(mismatches, 0u);
}

// backtrace_symbols returns the pointer array and its strings in one malloc block, so one free
// releases them all, and the text has to be copied first. On failure it returns null, which gives
// an empty line and is harmless to free.
std::string SymbolLine(const void* address) {
    void* addresses[1] = {const_cast<void*>(address)};
    char** lines = backtrace_symbols(addresses, 1);
    std::string line = lines != nullptr ? lines[0] : "";
    std::free(lines);
    return line;
}

// The demangled name nm gives for the symbol at the address.
std::string NmName(const void* function) {
    Dl_info info{};
    EXPECT_NE(dladdr(function, &info), 0);
    // Relies on nm listing addresses relative to the load base, as it does for
    // position-independent files, so the base is taken off before comparing.
    const auto offset = reinterpret_cast<uintptr_t>(function) - reinterpret_cast<uintptr_t>(info.dli_fbase);
    const Quarn::Test::CommandResult nm = Quarn::Test::RunCommand({"nm", "-C", "--defined-only", info.dli_fname});
    std::istringstream lines(nm.out);
    std::string line;
    while (std::getline(lines, line)) {
        // A defined symbol's line has 16 hex digits, a space, a type letter and a space, so the
        // name starts at column 19. Shorter lines hold no name, and lines that do not start with a
        // number end in the catch below.
        if (line.size() < 20) continue;
        try {
            if (std::stoull(line.substr(0, 16), nullptr, 16) == offset) return line.substr(19);
        } catch (const std::invalid_argument&) {}
    }
    return {};
}

TEST(SymbolNameOracle, ParsesRealBacktraceLines) {
    QUARN_REQUIRE_TOOL("nm");
    struct Case {
        const void* function;
        int offset;
    };
    // Both offsets are below the 32 bytes of padding, so the probed address stays inside its
    // function however small the rest of the body is.
    const Case cases[] = {
            {reinterpret_cast<const void*>(&callstack_test_exported_c), 5},
            {reinterpret_cast<const void*>(&CallstackTest::Exported), 0x11},
    };
    for (const Case& c : cases) {
        const std::string line = SymbolLine(static_cast<const char*>(c.function) + c.offset);
        FixedString name;
        // No expected offset is -5, so a parser that leaves the output untouched fails the
        // comparison.
        int offset = -5;
        ParseBacktraceSymbol(line.c_str(), &offset, name);
        EXPECT_EQ(std::string(name.c_str()), NmName(c.function)) << line;
        EXPECT_EQ(offset, c.offset) << line;
        EXPECT_NE(line.find("+0x" +
                            [&] {
                                char hex[16];
                                std::snprintf(hex, sizeof hex, "%x", c.offset);
                                return std::string(hex);
                            }()),
                  std::string::npos)
                << line;
    }
    // Without a dynamic symbol the line has only an offset: kept whole, offset 0.
    const std::string line = SymbolLine(reinterpret_cast<const char*>(&LocalOnly) + 3);
    FixedString name;
    int offset = -5;
    ParseBacktraceSymbol(line.c_str(), &offset, name);
    EXPECT_EQ(std::string(name.c_str()), line);
    EXPECT_EQ(offset, 0);
}

TEST(SymbolName, ParsesThePlatformsLineForms) {
    struct Case {
        const char* line;
        const char* name;
        int offset;
    };
    // The rows cover the macOS form, with a plus sign between blanks, and the glibc form, with
    // name and hex offset in parentheses. An offset beyond the range of int is reported as -1:
    // 2147483648 is one more than the largest int. Where no name is recognised the whole line
    // becomes the name, yet its offset can still be read, as the a-b row shows.
    const Case cases[] = {
            {"0   prog                 0x0000000100000f2a _main + 42", "_main", 42},
            {"3   libfoo.dylib  0x1 __Z3foov + 7", "foo()", 7},
            {"1   Foundation  0x7fff2 -[NSObject init] + 12", "-[NSObject init]", 12},
            {"1   Foundation  0x7fff2 a-b + 12", "1   Foundation  0x7fff2 a-b + 12", 12},
            {"0   prog  0x1 _main + 2147483648", "_main", -1},
            {"/lib/libc.so.6(__libc_start_main+0xf3) [0x7f00]", "__libc_start_main", 0xf3},
            {"./prog(_Z3barv+0x80000000) [0x55]", "bar()", -1},
            {"nothing to see", "nothing to see", 0},
            {"", "", 0},
    };
    for (const Case& c : cases) {
        FixedString name;
        int offset = -5;
        ParseBacktraceSymbol(c.line, &offset, name);
        EXPECT_STREQ(name.c_str(), c.name) << c.line;
        EXPECT_EQ(offset, c.offset) << c.line;
    }
}

// The in-place operations, on both string kinds of the library.
template <typename S>
void InPlaceCases() {
    struct Case {
        std::function<void(S&)> operation;
        const char* input;
        const char* output;
    };
    // Several rows pin down limits of the operations. RemoveWord and the template functions match
    // whole identifiers, so subclass and my_allocator stay, while RemoveAll matches anywhere and
    // turns xstd::y into xy. A template without its closing bracket is left alone. A lone quote
    // does not count as quoted, so EnsureQuoted wraps it into three quotes and RemoveQuotes keeps
    // it.
    const Case cases[] = {
            {[](S& s) { SimplifySymbolName(s); },
             "class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > __cdecl "
             "foo(void)",
             "basic_string<char, char_traits<char>, * > foo(void)"},
            {[](S& s) { SimplifySymbolName(s); }, "  Quarn::quarnstl::x< int >\t", "x< int >"},
            {[](S& s) { RemoveWord(s, "class"); }, "subclass classic class", "subclass classic "},
            {[](S& s) { RemoveWord(s, "class"); }, "class class(x)", " (x)"},
            {[](S& s) { ReplaceTemplate(s, "allocator"); }, "my_allocator<int>", "my_allocator<int>"},
            {[](S& s) { ReplaceTemplate(s, "allocator"); }, "v<allocator<pair<a,b> > >", "v<* >"},
            {[](S& s) { ReplaceTemplate(s, "allocator"); }, "allocator<int>,allocator<char>", "*,*"},
            {[](S& s) { ReplaceTemplate(s, "allocator"); }, "allocator<int", "allocator<int"},
            {[](S& s) { ReplaceTemplateArguments(s, "vector"); }, "vector<int, a<b> > x vector<c>",
             "vector<*> x vector<*>"},
            {[](S& s) { ReplaceTemplateArguments(s, "vector"); }, "myvector<int>", "myvector<int>"},
            {[](S& s) { RemoveAll(s, "std::"); }, "std::a<std::b>", "a<b>"},
            {[](S& s) { RemoveAll(s, "std::"); }, "xstd::y", "xy"},
            {[](S& s) { RemoveAll(s, ""); }, "abc", "abc"},
            {[](S& s) { TrimBlanks(s); }, " \t a b \t", "a b"},
            {[](S& s) { CollapseSpaces(s); }, "a   b \t  c", "a b \t c"},
            {[](S& s) { EnsureQuoted(s, false); }, "\"", "\"\"\""},
            {[](S& s) { EnsureQuoted(s, false); }, "\"ab\"", "\"ab\""},
            {[](S& s) { EnsureQuoted(s, true); }, "\"ab\"", "\"\"ab\"\""},
            {[](S& s) { EnsureQuoted(s, false); }, "", "\"\""},
            {[](S& s) { RemoveQuotes(s); }, "\"ab\"", "ab"},
            {[](S& s) { RemoveQuotes(s); }, "\"", "\""},
            {[](S& s) { RemoveQuotes(s); }, "\"ab", "\"ab"},
            {[](S& s) { StripArgumentList(s, true); }, "f(int, g(char)) const", "f() const"},
            {[](S& s) { StripArgumentList(s, false); }, "f(int, g(char)) const", "f const"},
            {[](S& s) { StripArgumentList(s, true); }, "f(int", "f("},
            {[](S& s) { StripArgumentList(s, false); }, "f(int", "f"},
            {[](S& s) { StripArgumentList(s, false); }, "f", "f"},
            {[](S& s) { GetMapSymbolName("_Z3foov", s, 2); }, "old", "foo()"},
            {[](S& s) { GetMapSymbolName("_Z3foov", s, 4); }, "", "foo()"},
            {[](S& s) { GetMapSymbolName("_Z3foov", s, 1); }, "", "_Z3foov"},
            {[](S& s) { GetMapSymbolName("?f@@YAXXZ", s, 5); }, "", "?f@@YAXXZ"},
    };
    for (const Case& c : cases) {
        S text(c.input);
        c.operation(text);
        EXPECT_STREQ(text.c_str(), c.output) << c.input;
    }

    // The match depends on position: the vftable text counts at the end of a name and __ehhandler
    // at its start. The useful names below miss by one character, and an empty name counts as
    // useful.
    const S useless[] = {S("`vftable'"), S("A::`vftable'"), S("__ehhandler$x"), S("__ehhandler")};
    for (const S& name : useless) EXPECT_FALSE(IsUsefulSymbolName(name)) << name.c_str();
    const S useful[] = {S("__ehhandle"), S("vftable'"), S("foo"), S("")};
    for (const S& name : useful) EXPECT_TRUE(IsUsefulSymbolName(name)) << name.c_str();

    // Names are cut at 1023 characters, and the return value is the stored length, not the 2000
    // characters of the source.
    S longName;
    const std::string symbol(2000, 'a');
    EXPECT_EQ(GetMapSymbolName(symbol.c_str(), longName, 1), 1023u);
    EXPECT_EQ(longName.size(), 1023u);
}

TEST(SymbolName, InPlaceOperationsOnBothStringKinds) {
    InPlaceCases<FixedString>();
    InPlaceCases<quarnstl::string>();
}

TEST(SymbolName, LabelsAndIdentifierCharacters) {
    EXPECT_TRUE(IsLabelName("Label_12"));
    EXPECT_FALSE(IsLabelName("label_12"));
    EXPECT_FALSE(IsLabelName("Label"));
    EXPECT_FALSE(IsLabelName(nullptr));
    // The expected set is spelled out in ASCII ranges instead of using isalnum, whose answer
    // depends on the locale. Values from 128 to 255 must be rejected.
    for (int c = 0; c < 256; ++c) {
        const bool expected = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        EXPECT_EQ(IsIdentifierChar(c), expected) << c;
    }
}

}  // namespace
