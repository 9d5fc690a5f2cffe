/*
 * Signs zip archives with a Python script and openssl keys, then checks the text that
 * verifyEmbeddedZipSignature returns for them. The signature sits in the archive comment: a marker
 * line, a Base64 line, and optionally more text. The suite builds its archives and keys once in a
 * shared directory; sign writes a signed copy there and check turns the verdict into "ok" or the
 * error text. The tests change bytes, comments or keys around that pair, and a changed archive has
 * to be written to disk before check can read it.
 */
#include "ArchiveFixtures.h"

#include <vel/archive/ZipSignature.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fmt/format.h>
#include <random>

namespace {

using namespace vel::archive;
using Quarn::Test::ReadFile;
using Quarn::Test::RunPython;
using Quarn::Test::RunShell;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

// The archive with another comment in place of its own.
std::string withComment(const std::string& zip, const std::string& comment) {
    // Searching from the back finds the end record even if entry data happens to hold the same
    // four bytes. The archive must contain one.
    const size_t i = zip.rfind(std::string("PK\x05\x06", 4));
    // The end record has 22 fixed bytes and the last two are the comment length, so keeping 20
    // drops the old length and comment together.
    std::string out = zip.substr(0, i + 20);
    // The length is little-endian in 16 bits, so a comment may have at most 65535 bytes. A length
    // of 300 is written as 0x2C, 0x01.
    out += static_cast<char>(comment.size() & 0xFF);
    out += static_cast<char>(comment.size() >> 8);
    return out + comment;
}

// The tests share sDir and the files in it. A null sDir means that a tool was not found, and each
// test is then skipped.
class ZipSignature : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (Quarn::Test::FindTool("zip").empty() || Quarn::Test::FindTool("openssl").empty()) return;
        sDir = new TempDir;
        std::filesystem::create_directories(*sDir / "tree/sub");
        std::mt19937 random(3);
        std::string noise(200000, '\0');
        for (char& c : noise) c = static_cast<char>(random());
        WriteFile(*sDir / "tree/sub/noise.bin", noise);
        WriteFile(*sDir / "tree/a.txt", std::string(5000, 'a'));
        // The steps are joined with &&, so the first failure fails the whole command. key and
        // other are RSA pairs of equal size for the right and the wrong signer, small has 1024
        // bits to fall below the accepted size, and ec is not RSA at all.
        const auto made = RunShell("cd '" + sDir->path() +
                                   "' && zip -q -r -9 plain.zip tree && zip -q -r -fz zip64.zip tree"
                                   " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem"
                                   " && openssl pkey -in key.pem -pubout -out key.pub"
                                   " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.pem"
                                   " && openssl pkey -in other.pem -pubout -out other.pub"
                                   " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out small.pem"
                                   " && openssl pkey -in small.pem -pubout -out small.pub"
                                   " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem"
                                   " && openssl pkey -in ec.pem -pubout -out ec.pub");
        ASSERT_TRUE(made.ok()) << made.out << made.err;
    }
    static void TearDownTestSuite() {
        delete sDir;
        sDir = nullptr;
    }
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so path never dereferences a null
        // sDir.
        if (sDir == nullptr) GTEST_SKIP() << "zip or openssl not found";
    }

    static std::string path(const std::string& name) { return *sDir / name; }
    // The key file is passed on as its raw bytes, PEM text included; decoding it is part of what
    // is tested.
    static std::vector<uint8_t> key(const std::string& name) {
        const std::string text = ReadFile(path(name));
        return std::vector<uint8_t>(text.begin(), text.end());
    }
    // Signs source into name with the key file and the comment's tail.
    static std::string sign(const std::string& source, const std::string& name, const std::string& keyFile,
                            const std::string& tail = "") {
        const auto r = RunPython(archive_test::kEmbeddedSignScript, {path(source), path(name), path(keyFile), tail});
        EXPECT_TRUE(r.ok()) << r.err;
        // Returning the signed bytes lets a test alter a copy in memory while the signed file
        // stays as it was.
        return ReadFile(path(name));
    }
    static std::string check(const std::string& name, const std::string& keyFile = "key.pub") {
        const auto result = verifyEmbeddedZipSignature(path(name), key(keyFile));
        return result.isOk() ? "ok" : result.peekErrorUnchecked();
    }

    static TempDir* sDir;
};

TempDir* ZipSignature::sDir = nullptr;

TEST_F(ZipSignature, SignedArchivesVerifyAndStayValidZipsOracle) {
    vel::foundation::testing::RecordingServices services;
    for (const char* source : {"plain.zip", "zip64.zip"}) {
        SCOPED_TRACE(source);
        const std::string name = std::string("signed-") + source;
        sign(source, name, "key.pem", "\\nthird line");
        // unzip -t reads the entries and compares their checksums, which shows that the added
        // comment leaves the archive readable for another tool.
        const auto unzip = RunShell("unzip -tq '" + path(name) + "'");
        EXPECT_TRUE(unzip.ok()) << unzip.out << unzip.err;
        // Cleared just before the check, so the single line expected below can only come from this
        // verification.
        services.logger.clear();
        EXPECT_EQ(check(name), "ok");
        const auto lines = services.logger.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].severity, vel::LogSeverity::INFO);
        EXPECT_EQ(lines[0].message, "Zip signature verified successfully");
        // The same archive with another key of the same size must fail, so the success above
        // depends on the key.
        EXPECT_EQ(check(name, "other.pub"), "RSA-PSS signature verification failed");
    }
}

// Maps which bytes the signature covers. Entries, directory and the end record's fields are
// covered; text after the signature line and bytes after the comment are not, so changes there
// still verify.
TEST_F(ZipSignature, SignedBytesAndTheirLimitsOracle) {
    const std::string zip = sign("plain.zip", "signed.zip", "key.pem", "\\nthird line");
    const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    // Each lambda is called at once and edits its own copy of zip, so no case sees another's
    // change.
    struct Case {
        const char* what;
        std::string bytes;
        const char* expected;
    } cases[] = {
            {"a byte of the first entry",
             [&] {
                 std::string z = zip;
                 // Offset 40 lies past the 30 fixed bytes of the first local header.
                 z[40] ^= 1;
                 return z;
             }(),
             "failed"},
            {"a byte of the directory",
             [&] {
                 std::string z = zip;
                 // The directory ends where the end record starts, so this byte belongs to its
                 // last record.
                 z[end - 10] ^= 1;
                 return z;
             }(),
             "failed"},
            {"the end record's disk number",
             [&] {
                 std::string z = zip;
                 // Offset 4 of the end record is the disk number, and offset 8 in the next case is
                 // the entry count for this disk.
                 z[end + 4] ^= 1;
                 return z;
             }(),
             "failed"},
            {"the end record's entry count",
             [&] {
                 std::string z = zip;
                 z[end + 8] ^= 1;
                 return z;
             }(),
             "failed"},
            {"the third line",
             [&] {
                 std::string z = zip;
                 z.back() ^= 1;
                 return z;
             }(),
             "ok"},
            {"bytes after the comment", zip + std::string(300, 'x'), "ok"},
            {"bytes before the archive", std::string(100, 'x') + zip, "prepended"},
            {"a changed signature",
             [&] {
                 std::string z = zip;
                 // The comment starts at end + 22 and the marker with its line feed takes 5 bytes,
                 // so end + 30 is the fourth signature character. Swapping in A or B keeps the
                 // text valid Base64, so the failure comes from the signature and not from
                 // decoding.
                 z[end + 30] = z[end + 30] == 'A' ? 'B' : 'A';
                 return z;
             }(),
             "failed"},
    };
    // at() throws for a key that is not listed, so a mistyped verdict cannot pass unnoticed.
    const std::map<std::string, std::string> texts = {
            {"ok", "ok"},
            {"failed", "RSA-PSS signature verification failed"},
            {"prepended", "Unexpected data before zip archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(path("case.zip"), c.bytes);
        EXPECT_EQ(check("case.zip"), texts.at(c.expected));
    }
}

TEST_F(ZipSignature, EveryFailureHasItsTextOracle) {
    const std::string zip = ReadFile(path("plain.zip"));
    // Cuts out everything after the 5-byte marker line. The signature belongs to plain.zip, so
    // cases that put it back unchanged can fail only through their marker or key.
    const std::string signature = [&] {
        const std::string signedZip = sign("plain.zip", "for-block.zip", "key.pem");
        const size_t at = signedZip.rfind("zs/1\n");
        return signedZip.substr(at + 5);
    }();
    // The comment is split at line feeds alone, so a carriage return stays in the marker. "zs/1\n"
    // counts as one field, while an empty line with text after it counts as a field and fails
    // later, in Base64. The small key without a block shows that the missing block is reported
    // ahead of the key size.
    struct Case {
        const char* what;
        std::string bytes;
        const char* keyFile;
        std::string expected;
    } cases[] = {
            {"no comment", zip, "key.pub", "Signature block has 0 fields, expected at least 2"},
            {"marker only", withComment(zip, "zs/1\n"), "key.pub", "Signature block has 1 fields, expected at least 2"},
            {"no line feed", withComment(zip, "just a comment"), "key.pub",
             "Signature block has 1 fields, expected at least 2"},
            {"carriage return", withComment(zip, "zs/1\r\n" + signature), "key.pub",
             "Signature marker mismatch: expected 'zs/1', got 'zs/1\r'"},
            {"another marker", withComment(zip, "zs/2\n" + signature), "key.pub",
             "Signature marker mismatch: expected 'zs/1', got 'zs/2'"},
            {"empty signature line", withComment(zip, "zs/1\n\nmore"), "key.pub", "base64 decode failed"},
            {"not Base64", withComment(zip, "zs/1\n!!!!"), "key.pub", "base64 decode failed"},
            {"a small key", withComment(zip, "zs/1\n" + signature), "small.pub", "RSA key too small: 1024 bits"},
            {"a small key, no block", zip, "small.pub", "Signature block has 0 fields, expected at least 2"},
            {"an EC key", withComment(zip, "zs/1\n" + signature), "ec.pub", "Failed to decode PEM public key"},
            {"key text that is no key", withComment(zip, "zs/1\n" + signature), "plain.zip",
             "Failed to decode PEM public key"},
            {"an empty file", "", "key.pub", "Failed to parse central directory record"},
            {"not a zip", std::string(1000, 'z'), "key.pub", "Failed to parse central directory record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(path("case.zip"), c.bytes);
        EXPECT_EQ(check("case.zip", c.keyFile), c.expected);
    }
    // An end record that describes more bytes than the file holds: a directory 256 MiB larger.
    std::string big = withComment(zip, "zs/1\n" + signature);
    const size_t end = big.rfind(std::string("PK\x05\x06", 4));
    // Reads four bytes from the highest down. The cast to uint8_t stops a negative char from
    // spreading its sign, and the 64-bit result keeps the sum below from wrapping.
    auto le32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(big[at + size_t(i)]);
        return uint64_t{v};
    };
    // The directory size is at offset 12 in four little-endian bytes, so offset 15 is its top byte
    // and 0x10 there means 0x10000000.
    big[end + 15] = 0x10;
    WriteFile(path("case.zip"), big);
    // The expected size is the directory's size plus its offset plus everything from the end
    // record on, comment included.
    EXPECT_EQ(check("case.zip"), fmt::format("Original fileSize ({}) exceeds actual file size ({})",
                                             le32(end + 12) + le32(end + 16) + (big.size() - end), big.size()));
    // The file is never created, and 2 is ENOENT.
    EXPECT_EQ(check("missing.zip"), "Failed to open zip file for verification err[2]");
}

}  // namespace
