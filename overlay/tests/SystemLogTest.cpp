// The texts the overlay sends to the system log, read from a /dev/log socket of the test's own
// in a private mount namespace (the copy of the test runs under unshare -m as root).

#include <ZelIPCBuffer.h>
#include <logger/ZelLogger.h>
#include <mac/MacUtils.h>

#include <quarn/test/Rerun.h>
#include <quarn/test/TestKit.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A fresh /dev in this mount namespace: a tmpfs of its own with the few device nodes the test
// uses, a private /dev/shm and the log socket. Nothing of the machine's /dev is bound into it, so
// nothing done here can reach the machine's files.
class SystemLog {
public:
    SystemLog() {
        if (::mount("quarn-test", "/dev", "tmpfs", 0, "mode=755") != 0) {
            fail("tmpfs /dev");
            return;
        }
        const struct {
            const char* path;
            unsigned minor;
        } devices[] = {{"/dev/null", 3}, {"/dev/zero", 5}, {"/dev/random", 8}, {"/dev/urandom", 9}};
        for (const auto& device : devices) {
            if (::mknod(device.path, S_IFCHR | 0666, makedev(1, device.minor)) != 0) {
                fail(device.path);
                return;
            }
        }
        if (::mkdir("/dev/shm", 01777) != 0 || ::mount("quarn-test", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) {
            fail("/dev/shm");
            return;
        }
        mSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        if (::bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            fail("/dev/log");
            return;
        }
        mReady = true;
    }
    ~SystemLog() {
        if (mSocket >= 0) ::close(mSocket);
    }
    bool ready() const { return mReady; }
    const std::string& error() const { return mError; }

    // The next record ("<priority>... text"), empty when none comes within a generous bound.
    std::string next() {
        pollfd p{mSocket, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return {};
        char record[2048];
        const ssize_t n = ::recv(mSocket, record, sizeof record, 0);
        return n > 0 ? std::string(record, n) : std::string();
    }
    // Whether the next new record has the priority and ends with the text.
    // Repeats of the record matched before are passed over.
    ::testing::AssertionResult expect(int priority, const std::string& text) {
        std::string record = next();
        while (!record.empty() && record == mLast) record = next();
        mLast = record;
        const std::string head = "<" + std::to_string(priority) + ">";
        if (record.compare(0, head.size(), head) == 0 && record.size() >= text.size() &&
            record.compare(record.size() - text.size(), text.size(), text) == 0) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "record [" << record << "], wanted " << head << " ... [" << text << "]";
    }

private:
    void fail(const std::string& what) { mError = what + ": " + std::strerror(errno); }

    int mSocket = -1;
    bool mReady = false;
    std::string mError;
    std::string mLast;
};

constexpr int kError = LOG_USER | 3;
constexpr int kNotice = LOG_USER | 5;

class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &mOld);
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = mOld;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~ScopedFileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &mOld); }

private:
    rlimit mOld{};
};

constexpr char kParentNamespace[] = "QUARN_TEST_PARENT_MOUNT_NAMESPACE";

std::string mountNamespace() {
    char link[64] = {};
    const ssize_t n = ::readlink("/proc/self/ns/mnt", link, sizeof link - 1);
    return n > 0 ? std::string(link, n) : std::string();
}

TEST(SystemLog, TheOverlaysTextsReachTheSystemLog) {
    if (!Quarn::Test::InRerun()) {
        if (::geteuid() != 0) GTEST_SKIP() << "a private /dev needs root";
        const auto probe = Quarn::Test::RunCommand({"unshare", "-m", "true"});
        if (!probe.ok()) GTEST_SKIP() << "unshare -m refused: " << probe.err;
        Quarn::Test::ScopedEnv parent(kParentNamespace, mountNamespace());
        QUARN_RERUN_THROUGH({"unshare", "-m", "--propagation", "private"});
        return;
    }
    // Only ever in a mount namespace of the copy's own.
    const char* parent = std::getenv(kParentNamespace);
    ASSERT_TRUE(parent != nullptr && *parent != '\0' && mountNamespace() != parent) << mountNamespace();
    SystemLog log;
    if (!log.ready()) GTEST_SKIP() << "no private /dev: " << log.error();

    Ambrel::Mac::LogMessage("notice %d", 1);
    EXPECT_TRUE(log.expect(kNotice, "notice 1"));
    Ambrel::Mac::LogError("error %s", "two");
    EXPECT_TRUE(log.expect(kError, "error two"));

    Quarn::Test::TempDir home("zel-syslog-home");
    Quarn::Test::ScopedEnv homeVariable("HOME", home.path());
    Quarn::Test::ScopedEnv data("XDG_DATA_HOME", home / "data");
    {
        ZelLogger logger("Sys");
        logger.enableLogging(true);
        logger.info("Sys.cpp", 1, true, nullptr);
        EXPECT_TRUE(log.expect(kError, "Zel logger: null message text\n"));
        logger.writeFormattedLog("INFO", "Sys.cpp", 2, true, nullptr);
        EXPECT_TRUE(log.expect(kError, "Zel logger: unable to format message\n"));
        // Writes past the file size limit fail.
        ScopedFileSizeLimit limit(300);
        logger.startAsyncMode();
        for (int i = 0; i < 4; ++i) logger.warn("Sys.cpp", 3, true, std::string(200, 'w').c_str());
        logger.stopAsyncMode();
        EXPECT_TRUE(log.expect(kError, "Zel logger: log-file write failed or was incomplete (err=27)"));
    }
    {
        Quarn::Test::ScopedEnv longHome("HOME", "/" + std::string(5000, 'h'));
        ZelLogger logger("Sys");
        logger.startAsyncMode();
        logger.warn("Sys.cpp", 4, true, "no home");
        logger.stopAsyncMode();
        EXPECT_TRUE(log.expect(kError, "Zel logger: unable to retrieve home directory"));
    }
    {
        const std::string folder = home / "data/Ambrel/Logs";
        std::string link = Quarn::Test::SelfPath();
        link = folder + "/Linked_Log." + link.substr(link.rfind('/') + 1) + "_" + std::to_string(::getpid()) + ".txt";
        ASSERT_EQ(::symlink("/nonexistent", link.c_str()), 0);
        ZelLogger logger("Linked");
        logger.startAsyncMode();
        logger.warn("Sys.cpp", 5, true, "through a link");
        logger.stopAsyncMode();
        EXPECT_TRUE(log.expect(kError, "Zel logger: unable to create log file (err=40)"));
    }

    // The image bin's buffer: a size the object cannot be given, an object with nothing to map.
    const std::string name = "zeltest_syslog_" + std::to_string(::getpid());
    {
        ScopedFileSizeLimit limit(4096);
        ZelIPCBuffer tooLarge(name.c_str(), 1 << 20, ZelIPCBuffer::CreateNew, ZelIPCBuffer::LocalLock);
        EXPECT_FALSE(tooLarge.IsValid());
    }
    EXPECT_TRUE(
            log.expect(kError, "Unable to resize shared memory '" + name + "' to 1048576 bytes appropriately (27)\n"));
    struct stat info;
    EXPECT_NE(::stat(("/dev/shm/" + name).c_str(), &info), 0) << "the object it made is removed";
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(ZelIPCBuffer(name.c_str(), 4096, ZelIPCBuffer::OpenExisting, ZelIPCBuffer::LocalLock).IsValid());
    EXPECT_TRUE(log.expect(kError, "Unable to map shared memory '" + name + "' to process address space (22)\n"));
    ::close(fd);
    ::shm_unlink(("/" + name).c_str());
}

}  // namespace
