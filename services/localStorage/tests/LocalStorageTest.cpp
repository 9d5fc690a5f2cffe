#include "LocalStorageSupport.h"

#include <vel/services/systemInfo/MachineIdentity.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace storagetest;
using Quarn::Test::ReadFile;
using Quarn::Test::RunCommand;
using Quarn::Test::RunPython;
using Quarn::Test::WriteFile;
namespace ls = vel::services::localStorage;

const nlohmann::json kDocument = {{"jobs", {1, 2, 3}}, {"name", "Sp\xC3\xA4ter \xE2\x9C\x93"}, {"paused", false}};

using LocalStorageOracle = StorageTest;
using LocalStorage = StorageTest;
using LocalStorageCrash = StorageTest;

// What a peer derives: SHA3-256 over the user, the second input and the salt or machine id.
std::pair<std::string, std::string> pythonKeyAndIv(const std::string& user, const std::string& second,
                                                   const std::string& third) {
    const auto result = RunPython(R"(
import hashlib, sys
u, s, t = (a.encode() for a in sys.argv[1:4])
print(hashlib.sha3_256(u + s + t).hexdigest(), hashlib.sha3_256(u + s).hexdigest()[:32])
)",
                                  {user, second, third});
    EXPECT_TRUE(result.ok()) << result.err;
    const size_t blank = result.out.find(' ');
    return {result.out.substr(0, blank), result.out.substr(blank + 1, 32)};
}

TEST_F(LocalStorageOracle, FileIsDigestCiphertextAndNonceForPeers) {
    QUARN_REQUIRE_TOOL("openssl");
    QUARN_REQUIRE_TOOL("sha256sum");
    struct Case {
        bool bindToMachine;
        bool useFileNonce;
    };
    for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
        SCOPED_TRACE(testing::Message() << c.bindToMachine << c.useFileNonce);
        SerializationConfigBase config = store("IQ");
        config.bindToMachine = c.bindToMachine;
        config.useFileNonce = c.useFileNonce;
        ASSERT_TRUE(ls::resolveAndSaveUserDataStorage(config, kDocument, true).isOk());

        const auto folder = RunPython("import hashlib; print(hashlib.sha3_256(b'allUsersGenericId').hexdigest())");
        EXPECT_EQ(config.filePath, mRoot / "common/Quarnworks/Quarn app/" + folder.out.substr(0, 64) + "/IQ");
        EXPECT_EQ(config.keyContext, "IQ");
        EXPECT_FALSE(std::filesystem::exists(config.filePath + ".tmp"));

        const std::string file = ReadFile(config.filePath);
        const size_t nonceLength = c.useFileNonce ? 36 : 0;
        ASSERT_GT(file.size(), 64 + nonceLength);
        const std::string payload = file.substr(64, file.size() - 64 - nonceLength);
        EXPECT_EQ(payload.size() % 16, 0u);
        const auto digest = RunCommand({"sha256sum"}, payload + "IQ");
        EXPECT_EQ(file.substr(0, 64), digest.out.substr(0, 64));

        const std::string second = c.useFileNonce ? file.substr(file.size() - 36) : "IQ";
        if (c.useFileNonce) {
            EXPECT_TRUE(std::regex_match(second, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                            "[0-9a-f]{12}")))
                    << second;
        }
        const auto [key, iv] = pythonKeyAndIv(
                "allUsersGenericId", second,
                c.bindToMachine ? vel::services::systemInfo::getMachineId() : std::string(ls::kDefaultStorageSalt));
        const auto plain = RunCommand({"openssl", "enc", "-d", "-aes-256-cbc", "-K", key, "-iv", iv}, payload);
        ASSERT_TRUE(plain.ok()) << plain.err;
        EXPECT_EQ(plain.out, kDocument.dump());
        EXPECT_TRUE(cacheErrors().empty());
    }
}

TEST_F(LocalStorageOracle, APeersFileLoads) {
    QUARN_REQUIRE_TOOL("openssl");
    SerializationConfigBase config = store("NS", "user-1234");
    config.bindToMachine = false;
    ASSERT_TRUE(ls::resolveStorageFilePath(config, true));
    const auto [key, iv] = pythonKeyAndIv("user-1234", "NS", ls::kDefaultStorageSalt);
    const std::string text = R"({"entitlements":["a","b"]})";
    const auto cipher = RunCommand({"openssl", "enc", "-aes-256-cbc", "-K", key, "-iv", iv}, text);
    ASSERT_TRUE(cipher.ok()) << cipher.err;
    const auto digest = RunCommand({"sha256sum"}, cipher.out + "NS");
    WriteFile(config.filePath, digest.out.substr(0, 64) + cipher.out);
    auto loaded = ls::syncLoadUserDataStorage(config);
    ASSERT_TRUE(loaded.isOk()) << static_cast<int>(loaded.peekErrorUnchecked());
    EXPECT_EQ(loaded.peekUnchecked(), nlohmann::json::parse(text));
}

TEST_F(LocalStorage, SavesRoundTripAndRepeatUnlessNonced) {
    for (const bool nonce : {false, true}) {
        SerializationConfigBase config = store("IS");
        config.useFileNonce = nonce;
        ASSERT_TRUE(ls::resolveAndSaveUserDataStorage(config, kDocument, false).isOk());
        const std::string first = ReadFile(config.filePath);
        ASSERT_TRUE(ls::resolveAndSaveUserDataStorage(config, kDocument, true).isOk());
        EXPECT_EQ(ReadFile(config.filePath) == first, !nonce);
        SerializationConfigBase reader = store("IS");
        reader.useFileNonce = nonce;
        auto loaded = ls::resolveAndLoadUserDataStorage(reader);
        ASSERT_TRUE(loaded.isOk());
        EXPECT_EQ(loaded.peekUnchecked(), kDocument);
    }
    // Invalid UTF-8 is written as U+FFFD.
    SerializationConfigBase config = store("PLR");
    ASSERT_TRUE(ls::resolveAndSaveUserDataStorage(config, {{"bad", std::string("a\xFFz")}}, false).isOk());
    auto loaded = ls::syncLoadUserDataStorage(config);
    ASSERT_TRUE(loaded.isOk());
    EXPECT_EQ(loaded.peekUnchecked()["bad"], "a\xEF\xBF\xBDz");
    EXPECT_TRUE(cacheErrors().empty());
}

TEST_F(LocalStorage, DamagedFilesGiveTheirCodesAndOneEventEach) {
    SerializationConfigBase config = store("IQ");
    ASSERT_TRUE(ls::resolveAndSaveUserDataStorage(config, kDocument, true).isOk());
    const std::string good = ReadFile(config.filePath);
    const std::string hashMismatch = "Decrypt missmatch hash did not match data";
    struct Case {
        const char* name;
        std::function<void(SerializationConfigBase&)> damage;
        UserDataStorageResult result;
        std::string message;  // empty: no event
    };
    const auto rewrite = [&](std::string content) {
        return [content](SerializationConfigBase& c) { WriteFile(c.filePath, content); };
    };
    std::string payloadByte = good;
    payloadByte[80] ^= 0x01;
    std::string digestChar = good;
    digestChar[5] = digestChar[5] == 'a' ? 'b' : 'a';
    const Case cases[] = {
            {"payload byte", rewrite(payloadByte), UserDataStorageResult::DataDecryptError, hashMismatch},
            {"digest character", rewrite(digestChar), UserDataStorageResult::DataDecryptError, hashMismatch},
            {"category", [](SerializationConfigBase& c) { c.category = "IS"; }, UserDataStorageResult::DataDecryptError,
             hashMismatch},
            {"64 bytes", rewrite(good.substr(0, 64)), UserDataStorageResult::DataDecryptError,
             "Data size too small to be storage, size[64], expected[64]"},
            {"empty", rewrite(""), UserDataStorageResult::ReadError, "file read: type=[3] code=[0] attr=[0], "},
            {"over 64 MiB", [](SerializationConfigBase& c) { std::filesystem::resize_file(c.filePath, 67'108'865); },
             UserDataStorageResult::ReadError, "file read: type=[4] code=[0] attr=[0], "},
            {"missing", [](SerializationConfigBase& c) { std::filesystem::remove(c.filePath); },
             UserDataStorageResult::StorageDoesNotExist, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(config.filePath, good);
        SerializationConfigBase damaged = config;
        c.damage(damaged);
        const size_t before = cacheErrors().size();
        auto loaded = ls::syncLoadUserDataStorage(damaged);
        ASSERT_TRUE(loaded.isError());
        EXPECT_EQ(loaded.peekErrorUnchecked(), c.result);
        const auto events = cacheErrors();
        ASSERT_EQ(events.size(), before + (c.message.empty() ? 0 : 1));
        if (c.message.empty()) continue;
        const auto& params = events.back().getParams();
        EXPECT_EQ(params.value("ecode", -1), static_cast<int>(c.result));
        EXPECT_EQ(params.value("estr", ""), std::string(ls::getResultString(c.result)));
        EXPECT_EQ(params.value("category", ""), damaged.category);
        if (std::string(c.name) == "empty" || std::string(c.name) == "over 64 MiB") {
            EXPECT_EQ(params.value("emsg", "").substr(0, 17), c.message.substr(0, 17)) << params.value("emsg", "");
        } else {
            EXPECT_EQ(params.value("emsg", ""), c.message);
        }
    }

    // Another user's key or the salt in place of the machine id fails the padding (or, rarely, the
    // JSON).
    for (const auto& change : std::vector<std::function<void(SerializationConfigBase&)>>{
                 [](SerializationConfigBase& c) { c.userId = UserId("someone"); },
                 [](SerializationConfigBase& c) { c.keyContext = "IS"; },
                 [](SerializationConfigBase& c) { c.bindToMachine = false; }}) {
        WriteFile(config.filePath, good);
        SerializationConfigBase other = config;
        change(other);
        auto loaded = ls::syncLoadUserDataStorage(other);
        ASSERT_TRUE(loaded.isError());
        EXPECT_TRUE(loaded.peekErrorUnchecked() == UserDataStorageResult::DataDecryptError ||
                    loaded.peekErrorUnchecked() == UserDataStorageResult::DecryptJsonDiscarded);
    }
}

TEST_F(LocalStorage, ResultNamesAndDescriptions) {
    const std::tuple<int, const char*, const char*> cases[] = {
            {0, "Success", "Unknown cache error"},
            {1, "StorageDoesNotExist", "Cache file doesn't exist"},
            {2, "StorageAccessError", "Failed to access cache file"},
            {3, "SerializationError", "Failed to parse cache file"},
            {4, "ReadError", "Error reading cache file"},
            {5, "WriteError", "Unknown cache error"},
            {6, "DataEncryptError", "Unknown cache error"},
            {7, "DataDecryptError", "Failed to decrypt data"},
            {8, "DecryptJsonDiscarded", "Invalid json after decryption"},
            {9, "AtomicOperationError", "Unknown cache error"},
            {10, "Unknown", "Unknown cache error"},
    };
    for (const auto& [value, name, description] : cases) {
        const auto result = static_cast<UserDataStorageResult>(value);
        EXPECT_EQ(ls::getResultString(result), name);
        EXPECT_EQ(ls::getResultDescription(result), description);
    }
    ls::sendTelemetryOnError(UserDataStorageResult::Success, "IQ", "nothing");
    EXPECT_TRUE(cacheErrors().empty());
    ls::sendTelemetryOnError(UserDataStorageResult::WriteError, "IQ", "disk");
    EXPECT_EQ(logged(vel::LogSeverity::ERROR, "User Data Storage error: type=[WriteError] category=[IQ] msg=[disk]"),
              1u);
    ASSERT_EQ(cacheErrors().size(), 1u);
}

TEST_F(LocalStorage, AtomicSavesAndTheirFailures) {
    SerializationConfigBase config = store("IQ");
    ASSERT_TRUE(ls::resolveAndSaveUserDataStorage(config, kDocument, false).isOk());
    EXPECT_FALSE(std::filesystem::exists(config.filePath + ".tmp"));

    // A folder in the store's place: the rename fails, the temporary file stays.
    SerializationConfigBase blocked = store("IS");
    ASSERT_TRUE(ls::resolveStorageFilePath(blocked, true));
    std::filesystem::create_directories(blocked.filePath + "/inside");
    auto saved = ls::syncSaveUserDataStorage(blocked, kDocument, true);
    ASSERT_TRUE(saved.isError());
    EXPECT_EQ(saved.peekErrorUnchecked(), UserDataStorageResult::AtomicOperationError);
    EXPECT_TRUE(std::filesystem::exists(blocked.filePath + ".tmp"));
    EXPECT_EQ(logged(vel::LogSeverity::ERROR, "Failed to perform atomic operation to rename [" + blocked.filePath +
                                                      ".tmp] to [" + blocked.filePath + "]"),
              1u);
    EXPECT_TRUE(cacheErrors().empty());

    // A non-atomic save into a folder that cannot hold the file is a write error.
    auto failed = ls::syncSaveUserDataStorage(blocked, kDocument, false);
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.peekErrorUnchecked(), UserDataStorageResult::WriteError);
    ASSERT_EQ(cacheErrors().size(), 1u);
    EXPECT_EQ(cacheErrors()[0].getParams().value("emsg", "").rfind("file write: type=[", 0), 0u);
}

TEST_F(LocalStorage, DebugCompanionsAndTheirOverride) {
    config().set("debug.enableStorageRawJson", true, vel::config::ConfigScope::App);
    SerializationConfigBase config = store("CATS2");
    ASSERT_TRUE(ls::resolveAndSaveUserDataStorage(config, kDocument, true).isOk());
    const std::string companion = config.filePath + ".json";
    EXPECT_EQ(ReadFile(companion), kDocument.dump(4));
    EXPECT_FALSE(std::filesystem::exists(config.filePath + ".tmp.json"));

    const auto origin = std::filesystem::file_time_type::clock::now();
    const auto setAge = [origin](const std::string& path, int secondsAgo) {
        std::filesystem::last_write_time(path, origin - std::chrono::seconds(secondsAgo));
    };
    const auto load = [&] {
        auto loaded = ls::syncLoadUserDataStorage(config);
        EXPECT_TRUE(loaded.isOk());
        return loaded.isOk() ? loaded.unwrapUnchecked() : nlohmann::json();
    };
    setAge(config.filePath, 100);
    // As old as the store: ignored.
    WriteFile(companion, R"({"override":1})");
    setAge(companion, 100);
    EXPECT_EQ(load(), kDocument);
    // Newer and valid: applied.
    setAge(companion, 10);
    EXPECT_EQ(load(), nlohmann::json({{"override", 1}}));
    EXPECT_EQ(logged(vel::LogSeverity::INFO, "Override of cache file applied: " + companion), 1u);
    // Newer and not JSON: ignored with a warning.
    WriteFile(companion, "{broken");
    setAge(companion, 10);
    EXPECT_EQ(load(), kDocument);
    EXPECT_EQ(mServices.logger.lines().back().severity, vel::LogSeverity::WARN);
    EXPECT_EQ(mServices.logger.lines().back().message.rfind("Override cache failed: ParseError: ", 0), 0u);
    // Never over a store that fails to load.
    WriteFile(companion, R"({"override":2})");
    WriteFile(config.filePath, std::string(64, '0'));
    setAge(config.filePath, 100);
    EXPECT_TRUE(ls::syncLoadUserDataStorage(config).isError());

    // Off: the companion is neither written nor read.
    this->config().set("debug.enableStorageRawJson", false, vel::config::ConfigScope::App);
    std::filesystem::remove(companion);
    ASSERT_TRUE(ls::syncSaveUserDataStorage(config, kDocument, false).isOk());
    EXPECT_FALSE(std::filesystem::exists(companion));
}

TEST_F(LocalStorage, EmptyUserSharesTheFolderButNotTheKey) {
    SerializationConfigBase empty = store("IQ", "");
    SerializationConfigBase generic = store("IQ");
    ASSERT_TRUE(ls::resolveStorageFilePath(empty, true));
    ASSERT_TRUE(ls::resolveStorageFilePath(generic, true));
    EXPECT_EQ(empty.filePath, generic.filePath);
    const auto a = ls::deriveStorageKey("", "IQ", false);
    const auto b = ls::deriveStorageKey("allUsersGenericId", "IQ", false);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(a.key), 32),
              std::string(reinterpret_cast<const char*>(b.key), 32));
}

TEST_F(LocalStorage, TheSaltIsASetting) {
    EXPECT_EQ(ls::getStorageSalt(), "Tq8#vR2m!Kp0zW&n5Ye?");
    const auto builtIn = ls::deriveStorageKey("u", "IQ", false);
    config().set(ls::kStorageSaltKey, "another salt", vel::config::ConfigScope::Machine);
    EXPECT_EQ(ls::getStorageSalt(), "another salt");
    const auto configured = ls::deriveStorageKey("u", "IQ", false);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(builtIn.key), 32),
              std::string(reinterpret_cast<const char*>(configured.key), 32));
    // The IV does not depend on it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(builtIn.iv), 16),
              std::string(reinterpret_cast<const char*>(configured.iv), 16));
}

TEST_F(LocalStorage, RemoveCachedFile) {
    SerializationConfigBase config = store("IQ");
    ASSERT_TRUE(ls::resolveAndSaveUserDataStorage(config, kDocument, false).isOk());
    ls::removeCachedFile(config);
    EXPECT_FALSE(std::filesystem::exists(config.filePath));
    EXPECT_EQ(logged(vel::LogSeverity::DEBUG,
                     "Removed cached file of category \"IQ\", file path [" + config.filePath + "]"),
              1u);
    ls::removeCachedFile(config);
    EXPECT_EQ(logged(vel::LogSeverity::INFO,
                     "Cached file of category \"IQ\" doesn't exist, file path [" + config.filePath + "]"),
              1u);
    EXPECT_TRUE(cacheErrors().empty());
}

// A child saves in a loop and is killed at a random moment; the store always loads whole.
TEST_F(LocalStorageCrash, KilledSavesLeaveTheOldOrTheNewDocument) {
    SerializationConfigBase config = store("IQ");
    ASSERT_TRUE(
            ls::resolveAndSaveUserDataStorage(config, {{"generation", -1}, {"pad", std::string(50'000, 'p')}}, false)
                    .isOk());
    std::mt19937 random(20261219);
    std::uniform_int_distribution<int> pause(0, 3000);
    long lastGeneration = -1;
    for (int round = 0; round < 100; ++round) {
        const long base = (round + 1) * 1'000'000L;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (long g = base;; ++g) {
                (void)ls::syncSaveUserDataStorage(config, {{"generation", g}, {"pad", std::string(50'000, 'p')}},
                                                  round % 2 == 0);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        auto loaded = ls::syncLoadUserDataStorage(config);
        ASSERT_TRUE(loaded.isOk()) << "round " << round << ": " << static_cast<int>(loaded.peekErrorUnchecked());
        const long generation = loaded.peekUnchecked()["generation"].get<long>();
        EXPECT_TRUE(generation == lastGeneration || (generation >= base && generation < base + 1'000'000))
                << round << " " << generation;
        EXPECT_EQ(loaded.peekUnchecked()["pad"].get<std::string>().size(), 50'000u);
        lastGeneration = generation;
    }
    EXPECT_TRUE(cacheErrors().empty());
}

}  // namespace
