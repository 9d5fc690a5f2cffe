/*
 * Checks SHA-256 signatures of files and buffers against ones made by the openssl tool, and checks
 * how file permissions are opened up to other users. The signature fixture makes keys, a package
 * and signatures in a temporary directory before the test body runs, and results are compared as
 * exact error texts. A separate test verifies more than 2 GiB of zeros from memory. The permission
 * tests read modes back with stat and look at the recorded log; one of them needs root and forks a
 * child that changes user.
 */
#include <vel/foundation/crypto/FileSignature.h>
#include <vel/foundation/testing/RecordingServices.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace vel::foundation;
using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::RunShell;
using Quarn::Test::TempDir;
using Quarn::Test::WriteFile;

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Folds success into the word "ok", so one string comparison covers both outcomes and a mismatch
// prints the real error text.
std::string errorOf(const vel::Result<void, std::string>& result) {
    return result.isOk() ? "ok" : result.peekErrorUnchecked();
}

// The tool prints 64 hex digits and then the file name, so the first 64 characters are the digest.
std::string sha256sum(const std::string& path) {
    const auto r = RunCommand({"sha256sum", path});
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out.substr(0, 64);
}

class FileSignatures : public ::testing::Test {
protected:
    void SetUp() override {
        QUARN_REQUIRE_TOOL("openssl");
        QUARN_REQUIRE_TOOL("sha256sum");
        // The fixed seed gives the same package bytes on each run; the keys, by contrast, are new
        // each time.
        std::mt19937 random(5);
        std::string package(300000, '\0');
        for (char& c : package) c = static_cast<char>(random());
        WriteFile(dir / "package.zip", package);
        // Chained with &&, so the first command that fails makes the whole result fail. The last
        // step creates a zero-length file and signs it, giving a valid signature over no data.
        const auto made = RunShell("cd '" + dir.path() +
                                   "' && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem"
                                   " && openssl pkey -in key.pem -pubout -out key.pub"
                                   " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem"
                                   " && openssl pkey -in ec.pem -pubout -out ec.pub"
                                   " && openssl dgst -sha256 -sign key.pem -out package.zip.sig package.zip"
                                   " && : > empty && openssl dgst -sha256 -sign key.pem -out empty.sig empty");
        // A fatal failure in SetUp keeps gtest from running the test body, so nothing is tested
        // with half-made keys.
        ASSERT_TRUE(made.ok()) << made.out << made.err;
        key = bytesOf(ReadFile(dir / "key.pub"));
    }

    // Both names are taken relative to dir and need not exist; the cases for missing files rely on
    // that.
    std::string checkFile(const std::string& file, const std::string& sig, const std::vector<uint8_t>& withKey) {
        return errorOf(verifyFileSignatureSha256(dir / file, dir / sig, withKey));
    }

    TempDir dir;
    std::vector<uint8_t> key;
};

TEST_F(FileSignatures, OpensslSignaturesOfFilesAndBuffers) {
    EXPECT_EQ(checkFile("package.zip", "package.zip.sig", key), "ok");
    // The key block may follow other text.
    EXPECT_EQ(checkFile("package.zip", "package.zip.sig", bytesOf("some words first\n" + ReadFile(dir / "key.pub"))),
              "ok");
    const std::string package = ReadFile(dir / "package.zip");
    const std::string signature = ReadFile(dir / "package.zip.sig");
    EXPECT_EQ(errorOf(verifyDataSignatureSha256(bytesOf(package), bytesOf(signature), key)), "ok");
    EXPECT_EQ(errorOf(verifyDataSignatureSha256({}, bytesOf(ReadFile(dir / "empty.sig")), key)), "ok");

    // One changed byte: the error names the changed file's digest.
    std::string changed = package;
    // Flipping one bit is sure to alter the byte and leaves the length at 300000, so the content
    // alone differs.
    changed[1234] ^= 0x20;
    WriteFile(dir / "changed.zip", changed);
    const std::string digestError =
            "Signature check failed at digest final; hash[" + sha256sum(dir / "changed.zip") + "]";
    EXPECT_EQ(checkFile("changed.zip", "package.zip.sig", key), digestError);
    EXPECT_EQ(errorOf(verifyDataSignatureSha256(bytesOf(changed), bytesOf(signature), key)), digestError);

    // When the signature or the key is at fault, the error still carries the digest of the
    // content, here that of the unchanged package.
    const std::string packageError =
            "Signature check failed at digest final; hash[" + sha256sum(dir / "package.zip") + "]";
    // Leaves 255 of the 256 bytes that a signature by a 2048-bit key has.
    WriteFile(dir / "short.sig", signature.substr(1));
    WriteFile(dir / "empty.sig0", "");
    // The texts also fix the order of the checks: with an empty signature file and a bad key
    // together, the signature file is the one reported. An EC key loads without complaint and
    // fails at the final step, unlike bytes that hold no key.
    struct Case {
        const char* what;
        const char* file;
        const char* sig;
        std::vector<uint8_t> key;
        std::string expected;
    } cases[] = {
            {"a signature one byte short", "package.zip", "short.sig", key, packageError},
            {"an EC key", "package.zip", "package.zip.sig", bytesOf(ReadFile(dir / "ec.pub")), packageError},
            {"an empty signature file and a bad key", "package.zip", "empty.sig0", bytesOf("no key"),
             "Failed to read signature file"},
            {"no signature file", "package.zip", "missing.sig", key, "Failed to read signature file"},
            {"a bad key", "package.zip", "package.zip.sig", bytesOf("no key"), "Failed to load verification key"},
            {"no signed file", "missing.zip", "package.zip.sig", key, "Failed to open content file"},
    };
    for (const Case& c : cases) EXPECT_EQ(checkFile(c.file, c.sig, c.key), c.expected) << c.what;
    EXPECT_EQ(errorOf(verifyDataSignatureSha256(bytesOf(package), bytesOf(signature), bytesOf("no key"))),
              "Failed to load verification key");
    EXPECT_TRUE(loadVerificationKey(key).isOk());
}

// The SDK's hash update takes a 32-bit length: a buffer past 2 GiB must still hash whole.
TEST(FileSignatureData, BufferBeyondTwoGiBHashesWhole) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "not under ThreadSanitizer: the shadow of 2 GiB of read input does not fit";
#endif
    QUARN_REQUIRE_TOOL("openssl");
    // 2147483748 bytes, 101 more than a signed 32-bit integer can hold. The shift is done in
    // size_t because 1 << 31 does not fit in an int.
    constexpr size_t kSize = (size_t{1} << 31) + 100;
    TempDir dir;
    // truncate makes the zeros as a sparse file, which is removed once signed; just the key and
    // the signature are needed afterwards.
    const auto made = RunShell("cd '" + dir.path() + "' && truncate -s " + std::to_string(kSize) +
                               " zeros && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem"
                               " && openssl pkey -in key.pem -pubout -out key.pub"
                               " && openssl dgst -sha256 -sign key.pem -out zeros.sig zeros && rm zeros");
    ASSERT_TRUE(made.ok()) << made.out << made.err;
    // Untouched anonymous pages read as zeros without taking memory.
    void* zeros = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    const auto result =
            verifyDataSignatureSha256({static_cast<const uint8_t*>(zeros), kSize}, bytesOf(ReadFile(dir / "zeros.sig")),
                                      bytesOf(ReadFile(dir / "key.pub")));
    // Unmapped before the check, since the result no longer needs the buffer.
    munmap(zeros, kSize);
    EXPECT_EQ(errorOf(result), "ok");
}

// Gives the octal mode without a leading zero, such as "666", cut at the newline that stat prints.
std::string modeOf(const std::string& path) {
    const auto r = RunCommand({"stat", "-c", "%a", path});
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

// Compared whole with the function field of a log line, so namespace, parameter types and spacing
// all count.
constexpr const char* kFunction =
        "bool vel::foundation::security::allowAllUsersReadWriteAccess(const fs::Path &, bool)";

TEST(SharedFilePermissions, BitsAreAddedAndLinksRefused) {
    TempDir dir;
    vel::foundation::testing::RecordingServices services;
    // Read and write are added for owner, group and others, and execute bits stay as they were:
    // 0755 | 0666 is 0777, 0700 | 0666 is 0766, and 0444 gains even the owner's write bit.
    struct Case {
        const char* name;
        mode_t mode;
        bool folder;
        const char* expected;
    } cases[] = {
            {"f600", 0600, false, "666"}, {"f640", 0640, false, "666"}, {"f700", 0700, false, "766"},
            {"f755", 0755, false, "777"}, {"d700", 0700, true, "766"},  {"f444", 0444, false, "666"},
    };
    for (const Case& c : cases) {
        const std::string path = dir / c.name;
        if (c.folder) {
            std::filesystem::create_directory(path);
            WriteFile(path + "/inside", "x");
            // A mode that would visibly change if the call went down into the folder.
            chmod((path + "/inside").c_str(), 0600);
        } else {
            WriteFile(path, "x");
        }
        // Set explicitly because the mode a new file or folder gets depends on the umask.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        EXPECT_TRUE(security::allowAllUsersReadWriteAccess(path, c.folder)) << c.name;
        EXPECT_EQ(modeOf(path), c.expected) << c.name;
        if (c.folder) {
            EXPECT_EQ(modeOf(path + "/inside"), "600");  // nothing below is touched
        }
    }
    EXPECT_TRUE(services.logger.lines().empty());

    // A link, to a file or to a folder, is refused and its target keeps its mode.
    WriteFile(dir / "target", "x");
    chmod((dir / "target").c_str(), 0600);
    std::filesystem::create_symlink(dir / "target", dir / "link");
    std::filesystem::create_directory_symlink(dir / "d700", dir / "dirlink");
    // The loop above left this folder at 766, so it is narrowed again to make a change through the
    // link visible.
    chmod((dir / "d700").c_str(), 0700);
    for (const char* name : {"link", "dirlink", "missing"}) {
        // Emptied for each name, so the single line expected below belongs to this call.
        services.logger.clear();
        EXPECT_FALSE(security::allowAllUsersReadWriteAccess(dir / name, false)) << name;
        const auto lines = services.logger.lines();
        ASSERT_EQ(lines.size(), 1u) << name;
        EXPECT_EQ(lines[0].severity, vel::LogSeverity::ERROR);
        EXPECT_EQ(lines[0].function, kFunction);
        // rfind with position 0 matches at the very start or not at all, so this is a prefix test;
        // the error code after it is left open.
        EXPECT_EQ(lines[0].message.rfind("Failed to set permissions for [" + (dir / name) + "] with errorCode=[", 0),
                  0u)
                << lines[0].message;
    }
    EXPECT_EQ(modeOf(dir / "target"), "600");
    EXPECT_EQ(modeOf(dir / "d700"), "700");
}

// Another user may open up its own files but not root's.
TEST(SharedFilePermissions, AsAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
    TempDir dir;
    // Lets the other user pass through the directory to reach both files.
    chmod(dir.path().c_str(), 0777);
    WriteFile(dir / "theirs", "x");
    WriteFile(dir / "roots", "x");
    ASSERT_EQ(chown((dir / "theirs").c_str(), 65534, 65534), 0);
    chmod((dir / "theirs").c_str(), 0600);
    chmod((dir / "roots").c_str(), 0600);
    // The switch of user happens in a child because it can't be undone; the parent stays root and
    // reads the modes afterwards.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since a process that has given up root may no longer change it.
        // Exit code 10 can't be confused with the results 0 to 3.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        const bool own = security::allowAllUsersReadWriteAccess(dir / "theirs", false);
        const bool roots = security::allowAllUsersReadWriteAccess(dir / "roots", false);
        // Packs both answers into the exit code: 1 means its own file was opened and root's
        // refused, 3 would mean both were opened. _exit skips the exit handlers inherited from the
        // test process.
        _exit((own ? 1 : 0) | (roots ? 2 : 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(modeOf(dir / "theirs"), "666");
    EXPECT_EQ(modeOf(dir / "roots"), "600");
}

}  // namespace
