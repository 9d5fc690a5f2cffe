// Big numbers against python's integers: python draws operands of 1 to 4160 bits
// (plus the edge values), computes what each operation must give, and every line
// is replayed here.

#include <netsdk/crypt/CryptBn.h>
#include "../source/netsdk/crypt/CryptBnWindow.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using Quarn::Test::FromHex;
using Quarn::Test::RunPython;
using Quarn::Test::ToHex;

namespace {

// Reads python's signed hex into a record: "-abc" loses its sign, is padded to "0abc", becomes the
// bytes 0a bc and ends as words[0] = 0xabc with sign -1. A negative sign is all bits set, not 1.
CryptBnT Num(std::string hex) {
    CryptBnT n;
    bool negative = false;
    if (!hex.empty() && hex[0] == '-') {
        negative = true;
        hex.erase(0, 1);
    }
    // FromHex works on whole bytes, while python prints no leading zero, so an odd number of
    // digits needs one in front.
    if (hex.size() % 2) hex.insert(0, "0");
    const std::vector<uint8_t> bytes = FromHex(hex);
    CryptBnInitFromBytes(&n, -1, bytes.data(), int(bytes.size()));
    // Normalised, as every result of the arithmetic is.
    while (n.count > 1 && n.words[n.count - 1] == 0) --n.count;
    // No bytes at all import as count 0. That happens for the "-" operand of an import line, which
    // is also run through here; zero is held as one zero word.
    if (n.count == 0) n.count = 1;
    n.sign = negative ? -1 : 0;
    return n;
}

// The reverse of Num, in the form python's format(x, 'x') gives, so results can be compared as
// strings. Zero has no significant bytes and is printed as "0" whatever its sign.
std::string Text(const CryptBnT& n) {
    const int len = CryptBnSignificantBytes(&n);
    if (len == 0) return "0";
    std::vector<uint8_t> out(static_cast<size_t>(len));
    CryptBnExportMinBytes(&n, out.data(), len);
    std::string hex = ToHex(out);
    // The first byte is not zero, so at most one leading zero digit has to go: 0a bc prints as
    // "abc".
    if (hex[0] == '0') hex.erase(0, 1);
    return (n.sign ? "-" : "") + hex;
}

// count normalised, words above count zero, sign 0 or all bits.
void ExpectWellFormed(const CryptBnT& n) {
    // These two stop the function when they fail, which keeps the reads of words below inside the
    // array. They end only this function; the caller goes on and still compares the text.
    ASSERT_GE(n.count, 1);
    ASSERT_LE(n.count, kCryptBnWords);
    // Zero is the one value whose top word may be zero, with count 1.
    if (n.count > 1) {
        EXPECT_NE(n.words[n.count - 1], 0u) << "leading zero word";
    }
    for (int i = n.count; i < kCryptBnWords; ++i) EXPECT_EQ(n.words[i], 0u) << "word " << i << " above count";
    EXPECT_TRUE(n.sign == 0 || n.sign == -1);
}

// Runs one line ("op operand... = expected...") and returns what we computed.
std::string Apply(const std::string& op, const std::vector<std::string>& in) {
    std::vector<CryptBnT> v;
    // Every operand is parsed as a hex number, even a shift count, a bit index or a raw import
    // string. Counts and indexes are then taken from words[0].
    for (const auto& s : in) v.push_back(Num(s));
    CryptBnT r;
    auto checked = [&](const CryptBnT& x) {
        ExpectWellFormed(x);
        return Text(x);
    };
    if (op == "acc") {
        r = v[0];
        // Adds the magnitude of the second operand and ignores its sign: the oracle expects a +
        // |b|, so -5 and 3 give -2.
        CryptBnAccumulate(&r, &v[1]);
        return checked(r);
    }
    if (op == "sub") {
        CryptBnSubtract(&r, &v[0], &v[1]);
        // The result may alias an operand.
        CryptBnT alias = v[0];
        CryptBnSubtract(&alias, &alias, &v[1]);
        return checked(r) + " " + checked(alias);
    }
    if (op == "mul") {
        CryptBnMultiply(&r, &v[0], &v[1]);
        return checked(r);
    }
    if (op == "addmod") {
        // The modulus comes off once, and only when the sum is above it: 3 + 4 with modulus 6
        // gives 1, but with modulus 7 it stays 7. A result equal to the modulus is therefore
        // valid.
        CryptBnAddMod(&r, &v[0], &v[1], &v[2]);
        return checked(r);
    }
    if (op == "mulmod") {
        CryptBnT alias = v[0];
        // The result lies in 0 to m, both included: 7 * 1 with modulus 7 gives 7, not 0. A
        // negative product is taken from the modulus, so -2 * 3 with modulus 7 gives 7 - 6 = 1.
        CryptBnMulMod(&alias, &alias, &v[1], &v[2]);
        return checked(alias);
    }
    if (op == "div") {
        CryptBnT q;
        // r is the remainder and q the quotient of the magnitudes. A negative dividend with a
        // remainder has it taken from the modulus: -3 by 7 gives remainder 4 and quotient 0. The
        // second call checks that the remainder may overwrite the dividend and that the quotient
        // may be left out.
        CryptBnDivide(&v[0], &v[1], &r, &q);
        CryptBnT alias = v[0];
        CryptBnDivide(&alias, &v[1], &alias, nullptr);
        return checked(r) + " " + checked(q) + " " + checked(alias);
    }
    if (op == "inv") {
        r = v[0];
        // A negative number gives the modulus minus the inverse of its magnitude: for -3 and 7 the
        // inverse of 3 is 5, so the result is 2, and -3 * 2 = -6 is 1 modulo 7. The oracle draws
        // only numbers coprime to the modulus.
        CryptBnInverseMod(&r, &v[1]);
        return checked(r);
    }
    if (op == "exp") {
        // The sliding window that RSA and X448 step through.
        std::vector<CryptBnT> table(32);
        // A window of 6 bits that ends in a set bit has an odd value from 1 to 63, which makes the
        // 32 entries of the table.
        netsdk::crypt::detail::BnFillOddPowers(table.data(), 32, &v[0], &v[2]);
        // Starts at the highest set bit of the exponent; the steps move index down until it is
        // below zero. r has no value yet, and first is 1 until a step has given it one. An
        // exponent of zero would skip the loop and leave r unset, so the oracle's exponents have
        // at least one bit.
        int16_t index = int16_t(CryptBnBitLength(&v[1]) - 1);
        uint8_t first = 1;
        while (index >= 0) netsdk::crypt::detail::BnWindowStep(&r, table.data(), 6, &v[1], &index, &first, &v[2]);
        return checked(r);
    }
    // Compares magnitudes only; the oracle takes abs() of both sides, so -5 ranks above 3.
    if (op == "cmp") return std::to_string(CryptBnCompare(&v[0], &v[1]));
    if (op == "and" || op == "xor") {
        CryptBnT alias = v[0];
        (op == "and" ? CryptBnBitAnd : CryptBnBitXor)(&alias, &alias, &v[1]);
        return checked(alias);
    }
    if (op == "shl1") {
        r = v[0];
        // The bit shifted out of the top of a 4160-bit number is lost, unlike in CryptBnLeftShift.
        CryptBnLeftShift1(&r);
        return checked(r);
    }
    if (op == "shl" || op == "shr") {
        r = v[0];
        // A left shift that would push bits past 4160 must leave the number as it was: 4100 bits
        // shifted by 100 stay unchanged, while 4060 bits shifted by 100 just fit. A right shift by
        // more than the length gives zero.
        const int bits = int(v[1].words[0]);
        (op == "shl" ? CryptBnLeftShift : CryptBnRightShift)(&r, bits);
        return checked(r);
    }
    if (op == "inc") {
        r = v[0];
        CryptBnIncrement(&r);
        return checked(r);
    }
    if (op == "dec") {
        r = v[0];
        // Taking 1 from 2^64 leaves two words with a zero on top, which ExpectWellFormed would
        // reject, so the result is printed without that check.
        CryptBnDecrement(&r);
        return Text(r);  // never shrinks count
    }
    if (op == "bits") {
        const int bit = int(v[1].words[0]);
        r = v[0];
        // The bit is read before it is set, and the lengths below come from the untouched v[0], so
        // they describe the number before the change. Bit 4160 lies outside the record: it reads
        // as 0 and setting it does nothing.
        const int before = CryptBnBitTest(&r, bit);
        CryptBnBitSet(&r, bit);
        return std::to_string(CryptBnBitLength(&v[0])) + " " + std::to_string(CryptBnSignificantBytes(&v[0])) + " " +
               std::to_string(before) + " " + checked(r);
    }
    if (op == "import") {
        // operand: the raw big-endian string; export back at the length python names.
        std::string hex = in[0] == "-" ? "" : in[0];
        const std::vector<uint8_t> bytes = FromHex(hex);
        const int count = CryptBnInitFromBytes(&r, -1, bytes.data(), int(bytes.size()));
        CryptBnT le;
        // The little-endian form of the same kept bytes, with the excess still behind them.
        const size_t kept = bytes.size() < size_t(kCryptBnBytes) ? bytes.size() : size_t(kCryptBnBytes);
        // Turns round only the leading bytes that the import keeps. Of 530 bytes, bytes 519 down
        // to 0 come first and the 10 excess bytes follow in their old order, so both imports must
        // arrive at the same number.
        std::vector<uint8_t> reversed(bytes.rend() - ptrdiff_t(kept), bytes.rend());
        reversed.insert(reversed.end(), bytes.begin() + ptrdiff_t(kept), bytes.end());
        const int leCount = CryptBnInitFromLeBytes(&le, reversed.data(), int(reversed.size()));
        const int length = int(v[1].words[0]);
        // The 0xAA fill shows which bytes an export leaves alone. The big-endian export writes
        // whole words, padded with zeros at the front: a length of 13 gets 8 bytes and keeps 5 of
        // fill. The little-endian one also stops after the number's own words, so one word
        // exported at length 520 keeps 512 bytes of fill.
        std::vector<uint8_t> out(size_t(length), 0xAA);
        CryptBnExportBytes(&r, out.data(), length);
        std::vector<uint8_t> leOut(size_t(length), 0xAA);
        CryptBnExportLeBytes(&le, leOut.data(), length);
        std::vector<uint8_t> minOut(size_t(CryptBnSignificantBytes(&r)));
        CryptBnExportMinBytes(&r, minOut.data(), int(minOut.size()));
        return std::to_string(count) + " " + std::to_string(leCount) + " " + std::to_string(CryptBnByteLength(&r)) +
               " " + (out.empty() ? "-" : ToHex(out)) + " " + (leOut.empty() ? "-" : ToHex(leOut)) + " " +
               (minOut.empty() ? "-" : ToHex(minOut));
    }
    ADD_FAILURE() << "unknown operation " << op;
    return "";
}

// Prints one line per case, as "op operand... = expected...". Numbers are in hex; the compare
// result, the bit and byte lengths, the tested bit and the import counts are decimal, matching
// std::to_string in Apply. rnd(bits) forces the top bit, so an operand has exactly the width asked
// for. The seed is fixed, but all draws share one generator, so a case added in the middle changes
// the random operands of those after it.
const char* kOracle = R"PY(
import random
random.seed(4160)
MAXB = 4160
MASK = (1 << MAXB) - 1

def h(x):
    return ('-' if x < 0 else '') + format(abs(x), 'x')

def rnd(bits):
    if bits <= 0: return 0
    return random.getrandbits(bits) | (1 << (bits - 1))

EDGE = [1, 2, 63, 64, 65, 127, 128, 129, 1024, 2048, 4095, 4096, 4159, 4160]
def size(lo=1, hi=MAXB):
    if random.random() < 0.3:
        c = [b for b in EDGE if lo <= b <= hi]
        if c: return random.choice(c)
    return random.randint(lo, hi)

def sgn(x): return -x if random.random() < 0.5 else x

def mulmod(a, b, m):
    # doubling with one conditional subtraction per half-step keeps the value in [0, m]
    neg = (a < 0) != (b < 0)
    a, b = abs(a), abs(b) % m if abs(b) >= m else abs(b)
    acc = 0
    for i in range(a.bit_length() - 1, -1, -1):
        acc <<= 1
        if acc > m: acc -= m
        if (a >> i) & 1:
            acc += b
            if acc > m: acc -= m
    return m - acc if neg else acc

def div(a, m):
    if abs(a) == m: return 0, 1
    r, q = abs(a) % m, abs(a) // m
    if a < 0 and r: r = m - r
    return r, q

out = []
def emit(op, args, res):
    out.append(op + ' ' + ' '.join(args) + ' = ' + ' '.join(res))

def acc(a, b): emit('acc', [h(a), h(b)], [h(a + abs(b))])
def sub(a, b): emit('sub', [h(a), h(b)], [h(a - b)] * 2)
def mul(a, b): emit('mul', [h(a), h(b)], [h(a * b)])
def addmod(a, b, m):
    s = a + b
    emit('addmod', [h(a), h(b), h(m)], [h(s - m if s > m else s)])
def mm(a, b, m): emit('mulmod', [h(a), h(b), h(m)], [h(mulmod(a, b, m))])
def dv(a, m):
    r, q = div(a, m)
    emit('div', [h(a), h(m)], [h(r), h(q), h(r)])
def inv(a, m):
    r = pow(abs(a), -1, m)
    emit('inv', [h(a), h(m)], [h(m - r if a < 0 else r)])
def cmp(a, b): emit('cmp', [h(a), h(b)], [str((abs(a) > abs(b)) - (abs(a) < abs(b)))])
def shl(a, k): emit('shl', [h(a), h(k)], [h(a if a.bit_length() + k > MAXB else a << k)])

# The edge cases callers lean on.
sub(5, 7); sub(7, 7); sub(-7, -7); sub(0, 0); sub(-5, 3); sub(5, -3); sub(-3, -5)
acc(-5, 3); acc(-3, 5); acc(-3, 3); acc(0, 0)
addmod(3, 4, 7); addmod(3, 4, 6); addmod(0, 0, 1)
mm(-2, 3, 7); mm(7, 1, 7); mm(3, 0, 7); mm(12345, 6789, 1)
dv(-3, 7); dv(7, 7); dv(-7, 7); dv(0, 7); dv(3, 7); dv(rnd(4160), 1)
inv(3, 7); inv(-3, 7); inv(1, 2)
emit('exp', ['2', '1', '7'], ['2'])
shl(rnd(4100), 100); shl(rnd(4060), 100); shl(0, 4160); shl(1, 4159)
for a in [rnd(4160), rnd(4159), rnd(64), 0]:
    emit('shl1', [h(a)], [h((a << 1) & MASK)])
for a in [0, 1, (1 << 64) - 1, (1 << 4160) - 1, rnd(100)]:
    if a < (1 << 4160) - 1: emit('inc', [h(a)], [h(a + 1)])
    if a: emit('dec', [h(a)], [h(a - 1)])
emit('bits', ['0', h(0)], ['0 0 0 1'])
a = rnd(4160)
emit('bits', [h(a), h(4160)], ['4160', '520', '0', h(a)])  # a bit outside the record changes nothing

for _ in range(30):
    a, b = sgn(rnd(size())), sgn(rnd(size()))
    sub(a, b); acc(a, b); cmp(a, b); cmp(a, a)
    ab = abs(a); bb = abs(b)
    emit('and', [h(ab), h(bb)], [h(ab & bb)])
    emit('xor', [h(ab), h(bb)], [h(ab ^ bb)])
    emit('xor', [h(ab), h(ab)], ['0'])
    k = random.randint(0, 4200)
    shl(ab, k)
    emit('shr', [h(ab), h(k)], [h(ab >> k)])
    bit = random.randint(0, MAXB - 1)
    emit('bits', [h(ab), h(bit)], [str(ab.bit_length()), str((ab.bit_length() + 7) // 8),
                                   str((ab >> bit) & 1), h(ab | (1 << bit))])
    emit('inc', [h(ab)], [h(ab + 1)])
    emit('dec', [h(ab)], [h(ab - 1)])
for _ in range(30):
    x = size(1, MAXB - 1)
    mul(sgn(rnd(x)), sgn(rnd(random.randint(1, MAXB - x))))
mul(0, rnd(4160)); mul(1, rnd(4160)); a = rnd(2080); mul(a, a)
for _ in range(30):
    m = rnd(size())
    a, b = random.randrange(m), random.randrange(m)
    addmod(a, b, m); addmod(a, m - a, m)
    mm(sgn(rnd(size())), sgn(b), m)
    dv(sgn(rnd(size())), m)
mm(rnd(4160), rnd(4160) >> 1, rnd(4160))
m = rnd(64); mm(m - 1, m - 1, m); dv(rnd(4160), m)
for _ in range(25):
    m = rnd(size(2, 4150)) | 1
    a = random.randrange(1, m)
    while __import__('math').gcd(a, m) != 1: a = random.randrange(1, m)
    inv(sgn(a), m)
for bits in [64, 65, 512, 1024, 2048]:
    m = rnd(bits) | 1
    a, e = random.randrange(2, m), rnd(random.randint(1, bits))
    emit('exp', [h(a), h(e), h(m)], [h(pow(a, e, m))])
for n in [0, 1, 3, 7, 8, 9, 64, 519, 520, 521, 530]:
    raw = bytes(random.getrandbits(8) for _ in range(n))
    kept = raw[:520]
    v = int.from_bytes(kept, 'big')
    for length in sorted({0, 8, 13, 32, 520, 8 * ((len(kept) + 7) // 8)}):
        be = (v & ((1 << (64 * (length // 8))) - 1)).to_bytes(8 * (length // 8), 'big') + b'\xaa' * (length % 8)
        lecount = min(length, 8 * ((len(kept) + 7) // 8))
        le = v.to_bytes(520, 'little')[:lecount] + b'\xaa' * (length - lecount)
        mn = v.to_bytes((v.bit_length() + 7) // 8, 'big')
        cnt = (len(kept) + 7) // 8
        emit('import', [raw.hex() or '-', h(length)],
             [str(cnt), str(cnt), str(8 * cnt), be.hex() or '-', le.hex() or '-', mn.hex() or '-'])
print('\n'.join(out))
)PY";

TEST(CryptBn, MatchesPythonIntegers) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    const auto run = RunPython(kOracle);
    ASSERT_TRUE(run.ok()) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    int cases = 0;
    while (std::getline(lines, line)) {
        // Operands and results are split at the first " = ", and the expected part starts 3
        // characters later. It is compared as one string, so Apply must join its results with
        // single spaces in the oracle's order.
        const size_t eq = line.find(" = ");
        ASSERT_NE(eq, std::string::npos) << line;
        std::istringstream args(line.substr(0, eq));
        std::string op, word;
        args >> op;
        std::vector<std::string> in;
        while (args >> word) in.push_back(word);
        const std::string expected = line.substr(eq + 3);
        // Operands can run to more than a thousand digits, so the trace shows only the start of a
        // long line.
        SCOPED_TRACE(line.size() > 300 ? line.substr(0, 300) + "..." : line);
        EXPECT_EQ(Apply(op, in), expected) << op;
        ++cases;
    }
    EXPECT_GT(cases, 300);  // the oracle ran to its end
}

TEST(CryptBn, ImportShapes) {
    const uint8_t three[] = {1, 2, 3};
    CryptBnT n;
    // The return value is the number of 64-bit words used; three bytes fit in one, with the first
    // byte as the most significant.
    EXPECT_EQ(CryptBnInitFromBytes(&n, -1, three, 3), 1);
    EXPECT_EQ(n.count, 1);
    EXPECT_EQ(n.words[0], 0x010203u);
    uint8_t out[3] = {};
    CryptBnExportMinBytes(&n, out, 3);
    EXPECT_EQ(ToHex(out, 3), "010203");

    CryptBnT zero;
    std::memset(&zero, 0, sizeof(zero));  // a zeroed record is the number zero
    EXPECT_EQ(CryptBnBitLength(&zero), 0);
    EXPECT_EQ(CryptBnCompare(&zero, &n), -1);
    // The zeroed record has count 0, so the increment must also raise count to 1 for the new word
    // to be part of the number.
    CryptBnIncrement(&zero);
    EXPECT_EQ(zero.count, 1);
    EXPECT_EQ(zero.words[0], 1u);

    // Extra leading zero words compare equal to the normalised form.
    CryptBnT wide;
    // A request for 70 words is cut to the 65 a record holds, which is 65 * 64 = 4160 bits; 64
    // words are granted as asked.
    CryptBnInit(&wide, 70);
    EXPECT_EQ(wide.count, 65);
    wide.words[0] = 0x010203;
    EXPECT_EQ(CryptBnCompare(&wide, &n), 0);
    CryptBnInit(&wide, 64);
    EXPECT_EQ(wide.count, 64);
}

}  // namespace
