#include "LocalStorageSupport.h"

#include <vel/foundation/testing/AssertRecorder.h>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <thread>

namespace {

using namespace storagetest;
using namespace vel::foundation;
namespace ls = vel::services::localStorage;
using vel::foundation::testing::AssertRecorder;

// The two queues a store owner uses, each served by one thread of the test.
class QueuedStorage : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        ASSERT_TRUE(initWorkQueueSystem({{"global-io", {}}, {"owner", {}}}));
        for (const char* name : {"global-io", "owner"}) {
            const WorkQueueHandle queue(name);
            mThreads.emplace_back([this, queue, name] {
                setCurrentThreadQueue(queue);
                {
                    std::lock_guard lock(mIdsMutex);
                    mIds[name] = std::this_thread::get_id();
                }
                while (mRunning.load()) {
                    WorkItem item;
                    if (queue.pop(item)) item.execute();
                }
            });
        }
    }
    void TearDown() override {
        mRunning.store(false);
        stopAllWorkQueueThreads();
        for (auto& thread : mThreads) thread.join();
        termWorkQueueSystem();
        StorageTest::TearDown();
    }

    std::thread::id idOf(const char* name) {
        std::lock_guard lock(mIdsMutex);
        return mIds[name];
    }

    template <class C>
    C request(const std::string& category) {
        C config;
        static_cast<SerializationConfigBase&>(config) = store(category);
        config.fileSystemQueue = WorkQueueHandle("global-io");
        config.callbackQueue = WorkQueueHandle("owner");
        return config;
    }

    // Runs the request and waits for its one completion.
    struct Outcome {
        UserDataStorageResult result;
        std::thread::id thread;
    };
    template <class C, class F>
    Outcome run(C& config, F start) {
        auto done = std::make_shared<std::promise<Outcome>>();
        auto future = done->get_future();
        config.completeFn = [done](UserDataStorageResult result) {
            done->set_value({result, std::this_thread::get_id()});
        };
        start(config);
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return future.get();
    }

    std::atomic<bool> mRunning{true};
    std::vector<std::thread> mThreads;
    std::mutex mIdsMutex;
    std::map<std::string, std::thread::id> mIds;
};

TEST_F(QueuedStorage, SaveThenLoadCompleteOnTheOwnersQueue) {
    const nlohmann::json document = {{"queue", {"a", "b"}}};
    auto save = request<ls::SaveSerializationConfig>("IQ");
    std::thread::id serializedOn;
    save.serializeFn = [&] {
        serializedOn = std::this_thread::get_id();
        return document;
    };
    const Outcome saved = run(save, [](auto& c) { ls::saveUserDataStorage(c); });
    EXPECT_EQ(saved.result, UserDataStorageResult::Success);
    EXPECT_EQ(saved.thread, idOf("owner"));
    EXPECT_EQ(serializedOn, idOf("global-io"));

    auto load = request<ls::LoadSerializationConfig>("IQ");
    nlohmann::json received;
    std::thread::id deserializedOn;
    load.deserializeFn = [&](const nlohmann::json& loaded) {
        deserializedOn = std::this_thread::get_id();
        received = loaded;
        return true;
    };
    const Outcome loaded = run(load, [](auto& c) { ls::loadUserDataStorage(c); });
    EXPECT_EQ(loaded.result, UserDataStorageResult::Success);
    EXPECT_EQ(loaded.thread, idOf("owner"));
    EXPECT_EQ(deserializedOn, idOf("global-io"));
    EXPECT_EQ(received, document);
    EXPECT_TRUE(cacheErrors().empty());
}

TEST_F(QueuedStorage, OwnerFunctionsThatRefuseOrThrow) {
    AssertRecorder asserts;
    auto save = request<ls::SaveSerializationConfig>("IS");
    save.serializeFn = [] { return nlohmann::json{{"k", 1}}; };
    ASSERT_EQ(run(save, [](auto& c) { ls::saveUserDataStorage(c); }).result, UserDataStorageResult::Success);

    auto refuse = request<ls::LoadSerializationConfig>("IS");
    refuse.deserializeFn = [](const nlohmann::json&) { return false; };
    EXPECT_EQ(run(refuse, [](auto& c) { ls::loadUserDataStorage(c); }).result,
              UserDataStorageResult::SerializationError);
    ASSERT_EQ(cacheErrors().size(), 1u);
    EXPECT_EQ(cacheErrors()[0].getParams().value("emsg", ""), "deserialize failed");
    EXPECT_EQ(cacheErrors()[0].getParams().value("estr", ""), "SerializationError");

    auto throwing = request<ls::LoadSerializationConfig>("IS");
    throwing.deserializeFn = [](const nlohmann::json& j) { return j.at("missing").get<bool>(); };
    EXPECT_EQ(run(throwing, [](auto& c) { ls::loadUserDataStorage(c); }).result,
              UserDataStorageResult::SerializationError);
    EXPECT_EQ(asserts.countContaining("Uncaught deserialize exception ["), 1u);

    // A throwing serializeFn completes too, and the store is left as it was.
    auto badSave = request<ls::SaveSerializationConfig>("IS");
    badSave.serializeFn = []() -> nlohmann::json { throw std::runtime_error("cannot serialize"); };
    EXPECT_EQ(run(badSave, [](auto& c) { ls::saveUserDataStorage(c); }).result,
              UserDataStorageResult::SerializationError);
    EXPECT_EQ(asserts.count("Uncaught serialize exception [cannot serialize]"), 1u);
    EXPECT_EQ(cacheErrors().back().getParams().value("emsg", ""), "cannot serialize");
    SerializationConfigBase check = store("IS");
    auto kept = ls::resolveAndLoadUserDataStorage(check);
    ASSERT_TRUE(kept.isOk());
    EXPECT_EQ(kept.peekUnchecked(), nlohmann::json({{"k", 1}}));
}

TEST_F(QueuedStorage, MissingStoreAndUnresolvablePath) {
    auto load = request<ls::LoadSerializationConfig>("NS");
    bool called = false;
    load.deserializeFn = [&](const nlohmann::json&) { return called = true; };
    EXPECT_EQ(run(load, [](auto& c) { ls::loadUserDataStorage(c); }).result,
              UserDataStorageResult::StorageDoesNotExist);
    EXPECT_FALSE(called);
    EXPECT_TRUE(cacheErrors().empty());

    // The common folder cannot be made: the save completes before the call returns, on this thread.
    Quarn::Test::WriteFile(mRoot / "file", "x");
    vel::PlatformUtils::setSpecialPathOverrides(
            {{vel::foundation::SpecialDirectory::LocalApplicationSupport, mRoot / "file"}});
    auto save = request<ls::SaveSerializationConfig>("NS");
    save.serializeFn = [] { return nlohmann::json::object(); };
    std::optional<UserDataStorageResult> result;
    std::thread::id on;
    save.completeFn = [&](UserDataStorageResult r) {
        result = r;
        on = std::this_thread::get_id();
    };
    ls::saveUserDataStorage(save);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, UserDataStorageResult::StorageAccessError);
    EXPECT_EQ(on, std::this_thread::get_id());
    ASSERT_EQ(cacheErrors().size(), 1u);
    EXPECT_EQ(cacheErrors()[0].getParams().value("estr", ""), "StorageAccessError");
}

TEST_F(QueuedStorage, InvalidRequestsAreReported) {
    AssertRecorder asserts;
    ls::LoadSerializationConfig load;
    load.category = "TOOLONG";
    load.fileSystemQueue = WorkQueueHandle("global-io");
    bool completed = false;
    load.completeFn = [&](UserDataStorageResult) { completed = true; };
    ls::queueLoadUserDataStorage(load);
    EXPECT_EQ(asserts.count("Missing user id for storage of category \"TOOLONG\""), 1u);
    EXPECT_EQ(asserts.count("Missing filePath for storage of category \"TOOLONG\""), 1u);
    EXPECT_EQ(asserts.count("Category name length beyond expected range for part of filename. Length was 7"), 1u);
    EXPECT_EQ(asserts.count("Missing callback work queue for storage of category \"TOOLONG\""), 1u);
    EXPECT_EQ(asserts.count("invalid target queue"), 1u);
    bool deserializeAsserted = false;
    for (const auto& report : asserts.reports()) {
        deserializeAsserted = deserializeAsserted || report.condition == "config.deserializeFn";
    }
    EXPECT_TRUE(deserializeAsserted);
    // Nothing was queued: a later item on the file-system queue runs and nothing completes.
    std::promise<void> flushed;
    WorkQueueHandle("global-io").push(WrappedTask<void()>([&] { flushed.set_value(); }, VEL_SOURCE_LOCATION));
    flushed.get_future().wait();
    EXPECT_FALSE(completed);
}

}  // namespace
