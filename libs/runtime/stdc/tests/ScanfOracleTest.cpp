// The input engine against real peers: glibc's sscanf on the formats the system parses with, and
// python's float() on decimal texts.
#include <quarn/stdc/Scanf.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace Quarn::StdC;

namespace {

#pragma GCC diagnostic ignored "-Wformat-nonliteral"

std::mt19937 rng(1120);

int Pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }

std::string Number(int maxDigits) {
    std::string s;
    for (int n = 1 + Pick(maxDigits); n; --n) s += static_cast<char>('0' + Pick(10));
    return s;
}

std::string HexNumber(int maxDigits, bool prefix) {
    std::string s = prefix ? (Pick(2) ? "0x" : "0X") : "";
    for (int n = 1 + Pick(maxDigits); n; --n) s += "0123456789abcdefABCDEF"[Pick(22)];
    return s;
}

std::string Spaces() { return std::string(static_cast<size_t>(Pick(3)), " \t"[Pick(2)]); }

std::string Name() {
    static const char* names[] = {
            "libc.so.6", "Quarn Client", "_ZN5Quarn3Net4Conn4SendEPKvm", "main", "-[Window close:]", "libstdc++.so.6",
            "??",        "a+b"};
    return names[Pick(8)];
}

std::string VersionText() {
    std::string s;
    for (int parts = 1 + Pick(5); parts; --parts) {
        if (!s.empty()) s += Pick(10) ? "." : (Pick(2) ? ".." : ",");
        if (Pick(12) == 0) s += Pick(2) ? "-" : "+";
        s += Pick(15) ? Number(Pick(6) ? 3 : 12) : "x";
    }
    return Spaces() + s + (Pick(4) ? "" : " beta");
}

std::string SymbolLine() {
    // "<frame> <image> <address> <symbol> + <offset>"
    std::string s = std::to_string(Pick(64)) + Spaces() + "  " + (Pick(2) ? "QuarnClient" : "libsystem.dylib") + "\t" +
                    HexNumber(16, true) + " " + Name();
    if (Pick(8)) s += " + " + (Pick(10) ? Number(6) : "-" + Number(3));
    return s;
}

std::string FrameLine() {
    // glibc fails a suppressed %[ that matches nothing, where ours goes on (our own table has that
    // case), so something always stands before the '('.
    std::string s = Pick(2) ? "#" + std::to_string(Pick(40)) + " 0x" + HexNumber(12, false) + " " : "at ";
    s += Pick(10) ? "(" : "";
    s += Spaces() + Name() + Spaces();
    if (Pick(10)) s += "+ " + HexNumber(8, Pick(2)) + ")";
    return s;
}

std::string MapLine() {
    std::string s = HexNumber(8, false) + ":" + HexNumber(8, false) + Spaces() + " /usr/lib/" + Name();
    if (Pick(10)) s += " " + HexNumber(16, Pick(3) == 0);
    return s;
}

std::string AddressLine() { return Spaces() + HexNumber(16, Pick(2)) + " " + (Pick(8) ? HexNumber(8, Pick(2)) : "z"); }

// Both sides get the same destinations, filled the same before the call.
struct Dest {
    unsigned char bytes[8][2100];
    Dest() { std::memset(bytes, 0xAA, sizeof bytes); }
};

template <typename Call>
void Compare(const char* ours, const char* glibc, std::string (*make)(), Call call) {
    int compared = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string line = make();
        static Dest a, b;
        a = Dest();
        b = Dest();
        int r1 = call(line.c_str(), ours, a, true);
        int r2 = call(line.c_str(), glibc, b, false);
        // glibc gives EOF when the text ends before the first conversion; ours, like every string
        // source, reports only the assignments made.
        if (r2 == EOF) r2 = 0;
        ASSERT_EQ(r1, r2) << '"' << line << "\" with " << ours;
        for (int k = 0; k < 8; ++k)
            ASSERT_EQ(std::memcmp(a.bytes[k], b.bytes[k], sizeof a.bytes[k]), 0)
                    << '"' << line << "\" with " << ours << ", destination " << k;
        compared += r1 > 0;
    }
    EXPECT_GT(compared, 1000);  // most lines do convert something
}

}  // namespace

TEST(ScanfOracle, SystemFormatsMatchGlibcSscanf) {
    auto run = [](const char* line, const char* format, Dest& d, bool ours) {
        auto* p = d.bytes;
        return ours ? Sscanf(line, format, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7])
                    : std::sscanf(line, format, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
    };
    Compare("%d%n.%d%n.%d%n.%d%n", "%d%n.%d%n.%d%n.%d%n", VersionText, run);
    Compare("%*s %*s %*s %511[^+] + %llu", "%*s %*s %*s %511[^+] + %llu", SymbolLine, run);
    Compare("%*[^(] ( %511[^+] + %llx", "%*[^(] ( %511[^+] + %llx", FrameLine, run);
    Compare("%x:%x %2048s %I64x", "%x:%x %2048s %llx", MapLine, run);
    Compare("%I64x %x", "%llx %x", AddressLine, run);
}

TEST(ScanfOracle, DoublesMatchPythonFloat) {
    // Each line: the text, the bits of float(text), and the power of ten of the text's digits as an
    // integer with trailing zeros dropped (the exponent the engine converts with).
    const char* script = R"(
import random, struct, decimal
random.seed(1119)
for _ in range(6000):
    digits = ''.join(random.choice('0123456789') for _ in range(random.randint(1, 15))).lstrip('0') or '7'
    point = random.randint(0, len(digits))
    form = random.randint(0, 3)
    if form == 0:
        text = digits[:point] + '.' + digits[point:]
    elif form == 1:
        text = '0.' + '0' * random.randint(0, 8) + digits
    else:
        text = digits[:point] + ('.' if point < len(digits) else '') + digits[point:] + random.choice('eE') + \
            random.choice(['', '+', '-']) + str(random.randint(0, 30))
    if random.random() < 0.2:
        text = '-' + text
    if text.startswith('.') or text.startswith('-.'):
        text = text.replace('.', '0.', 1)
    e = decimal.Decimal(text).normalize().as_tuple().exponent
    print(text, struct.unpack('<Q', struct.pack('<d', float(text)))[0], e)
)";
    auto result = Quarn::Test::RunPython(script);
    ASSERT_TRUE(result.ok()) << result.err;
    std::istringstream lines(result.out);
    std::string text;
    unsigned long long bits;
    int exponent;
    int exact = 0, near = 0;
    while (lines >> text >> bits >> exponent) {
        double value = 0;
        int n = 0;
        ASSERT_EQ(Sscanf(text.c_str(), "%lf%n", &value, &n), 1) << text;
        EXPECT_EQ(n, static_cast<int>(text.size())) << text;
        uint64_t ours;
        std::memcpy(&ours, &value, sizeof ours);
        if (exponent < -6 || exponent > 11) {
            ++exact;
            EXPECT_EQ(ours, bits) << text;
        } else {
            ++near;
            auto distance = static_cast<int64_t>(ours - bits);
            EXPECT_LE(std::llabs(distance), 1) << text;
        }
    }
    EXPECT_GT(exact, 1000);
    EXPECT_GT(near, 1000);
}
