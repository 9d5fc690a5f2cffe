#include <cef/Cef.h>
#include <cef/CefValues.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

class Counted : public CefBaseRefCounted {
public:
    explicit Counted(std::atomic<int>& deleted) : mDeleted(deleted) {}
    ~Counted() override { ++mDeleted; }

private:
    std::atomic<int>& mDeleted;
    IMPLEMENT_REFCOUNTING(Counted);
};

class FunctionTask : public CefTask {
public:
    explicit FunctionTask(std::function<void()> body) : mBody(std::move(body)) {}
    void Execute() override { mBody(); }

private:
    std::function<void()> mBody;
    IMPLEMENT_REFCOUNTING(FunctionTask);
};

class CountingHandler : public CefBrowserProcessHandler {
public:
    void OnScheduleMessagePumpWork(int64_t delayMs) override {
        ++scheduled;
        lastDelay = delayMs;
        lastThread = std::this_thread::get_id();
    }
    std::atomic<int> scheduled{0};
    std::atomic<int64_t> lastDelay{-1};
    std::thread::id lastThread;

    IMPLEMENT_REFCOUNTING(CountingHandler);
};

TEST(CefStandInRefCount, FreedAtZeroAndCountsCopies) {
    std::atomic<int> deleted{0};
    {
        CefRefPtr<Counted> first(new Counted(deleted));
        EXPECT_TRUE(first->HasOneRef());
        {
            CefRefPtr<Counted> copy = first;
            EXPECT_FALSE(first->HasOneRef());
            EXPECT_TRUE(first->HasAtLeastOneRef());
            CefRefPtr<CefBaseRefCounted> base = copy;
            EXPECT_FALSE(base->HasOneRef());
        }
        EXPECT_TRUE(first->HasOneRef());
        CefRefPtr<Counted> moved = std::move(first);
        EXPECT_FALSE(first);
        EXPECT_TRUE(moved->HasOneRef());
        EXPECT_EQ(deleted, 0);
    }
    EXPECT_EQ(deleted, 1);
}

TEST(CefStandInString, RoundTripsAndNullState) {
    struct Case {
        const char* utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
            {"plain ascii", u"plain ascii"},
            {"caf\xC3\xA9", u"caf\u00E9"},
            {"\xF0\x9F\x98\x80!", u"\U0001F600!"},
            {"", u""},
    };
    for (const auto& c : cases) {
        CefString s(c.utf8);
        EXPECT_EQ(s.ToString16(), c.utf16) << c.utf8;
        EXPECT_EQ(s.ToString(), c.utf8);
        EXPECT_EQ(CefString(c.utf16).ToString(), c.utf8);
        EXPECT_FALSE(s.IsNull());
    }
    EXPECT_EQ(CefString(u"\U0001F600").length(), 2u);
    CefString unset;
    EXPECT_TRUE(unset.IsNull());
    EXPECT_TRUE(unset.empty());
    // A broken sequence is replaced, not carried over.
    EXPECT_EQ(CefString("a\xC3").ToString16(), u"a\uFFFD");
    EXPECT_EQ(CefString("\xED\xA0\x80").ToString16().front(), u'\uFFFD');
}

TEST(CefStandInNumbers, FixedValues) {
    EXPECT_EQ(PET_VIEW, 0);
    EXPECT_EQ(PET_POPUP, 1);
    EXPECT_EQ(EVENTFLAG_SHIFT_DOWN, 0x02u);
    EXPECT_EQ(EVENTFLAG_COMMAND_DOWN, 0x80u);
    EXPECT_EQ(TT_FORWARD_BACK_FLAG, 0x01000000u);
    EXPECT_EQ(ERR_ABORTED, -3);
    EXPECT_EQ(CEF_RUNTIME_STYLE_ALLOY, 2);
    EXPECT_EQ(LOGSEVERITY_DISABLE, 99);
    EXPECT_EQ(CEF_SCHEME_OPTION_SECURE | CEF_SCHEME_OPTION_CORS_ENABLED | CEF_SCHEME_OPTION_FETCH_ENABLED, 0x58);
    EXPECT_EQ(CEF_VERSION_MAJOR, 128);
}

class CefStandInThreads : public ::testing::Test {
protected:
    void SetUp() override { cefstandin::reset(); }
    void TearDown() override {
        cefstandin::setBrowserProcessHandler(nullptr);
        cefstandin::shutdown();
    }
};

TEST_F(CefStandInThreads, UiTaskFromAnotherThreadRunsAtTheNextLoopWork) {
    CefRefPtr<CountingHandler> handler(new CountingHandler);
    cefstandin::setBrowserProcessHandler(handler);
    std::atomic<int> ran{0};
    std::thread::id ranOn;
    std::thread::id poster;
    std::thread other([&] {
        poster = std::this_thread::get_id();
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(CefPostTask(TID_UI, new FunctionTask([&] {
                                        ++ran;
                                        ranOn = std::this_thread::get_id();
                                        EXPECT_TRUE(CefCurrentlyOn(TID_UI));
                                    })));
        }
    });
    other.join();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(handler->scheduled, 3);
    EXPECT_EQ(handler->lastDelay, 0);
    EXPECT_EQ(handler->lastThread, poster);

    CefDoMessageLoopWork();
    EXPECT_EQ(ran, 3);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    const auto calls = cefstandin::messageLoopCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(cefstandin::wrongThreadCalls(), 0);
}

TEST_F(CefStandInThreads, IoTasksRunOnTheIoThread) {
    std::mutex m;
    std::condition_variable done;
    bool ran = false;
    bool onIo = false;
    ASSERT_TRUE(CefPostTask(TID_IO, new FunctionTask([&] {
                                std::lock_guard lock(m);
                                onIo = CefCurrentlyOn(TID_IO) && !CefCurrentlyOn(TID_UI);
                                ran = true;
                                done.notify_all();
                            })));
    std::unique_lock lock(m);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return ran; }));
    EXPECT_TRUE(onIo);
}

TEST_F(CefStandInThreads, LoopWorkOnAnotherThreadIsCountedAndRefused) {
    std::atomic<int> ran{0};
    CefPostTask(TID_UI, new FunctionTask([&] { ++ran; }));
    std::thread([] { CefDoMessageLoopWork(); }).join();
    EXPECT_EQ(cefstandin::wrongThreadCalls(), 1);
    EXPECT_EQ(cefstandin::messageLoopCallCount(), 0u);
    EXPECT_EQ(ran, 0);
    CefDoMessageLoopWork();
    EXPECT_EQ(ran, 1);
}

}  // namespace

TEST(CefStandInValues, TreeSettersGettersAndDeepCopies) {
    CefRefPtr<CefDictionaryValue> root = CefDictionaryValue::Create();
    EXPECT_TRUE(root->SetString("name", "é"));
    EXPECT_TRUE(root->SetInt("count", -7));
    CefRefPtr<CefListValue> list = CefListValue::Create();
    EXPECT_TRUE(list->SetBool(2, true));  // past the end: grows, the gap holds nulls
    EXPECT_TRUE(root->SetList("items", list));
    EXPECT_FALSE(root->SetValue("none", nullptr));

    std::vector<CefString> keys;
    root->GetKeys(keys);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0].ToString(), "count");
    EXPECT_EQ(root->GetType("items"), VTYPE_LIST);
    EXPECT_EQ(root->GetType("missing"), VTYPE_INVALID);
    EXPECT_EQ(root->GetString("name").ToString(), "é");
    // The wrong type or a missing key answers the empty value.
    EXPECT_EQ(root->GetInt("name"), 0);
    EXPECT_TRUE(root->GetString("count").IsNull());
    EXPECT_EQ(root->GetList("missing"), nullptr);
    const auto items = root->GetList("items");
    ASSERT_EQ(items->GetSize(), 3u);
    EXPECT_EQ(items->GetType(0), VTYPE_NULL);
    EXPECT_TRUE(items->GetBool(2));
    EXPECT_EQ(items->GetType(9), VTYPE_INVALID);

    // A copy shares nothing with its original.
    CefRefPtr<CefDictionaryValue> copy = root->Copy();
    copy->GetList("items")->SetInt(0, 5);
    copy->Remove("count");
    EXPECT_EQ(items->GetType(0), VTYPE_NULL);
    EXPECT_TRUE(root->HasKey("count"));
    EXPECT_EQ(copy->GetSize(), 2u);
}

TEST(CefStandInValues, FixturesReadFromJson) {
    const auto value = cefstandin::valueFromJson(
            R"({"a": 1, "big": 4294967296, "f": 0.5, "s": "12", "t": true, "n": null, "l": [1, "2.5", {}]})");
    ASSERT_TRUE(value);
    ASSERT_EQ(value->GetType(), VTYPE_DICTIONARY);
    const auto d = value->GetDictionary();
    EXPECT_EQ(d->GetType("a"), VTYPE_INT);
    EXPECT_EQ(d->GetInt("a"), 1);
    EXPECT_EQ(d->GetType("big"), VTYPE_DOUBLE);
    EXPECT_EQ(d->GetDouble("big"), 4294967296.0);
    EXPECT_EQ(d->GetDouble("f"), 0.5);
    EXPECT_EQ(d->GetType("s"), VTYPE_STRING);
    EXPECT_TRUE(d->GetBool("t"));
    EXPECT_EQ(d->GetType("n"), VTYPE_NULL);
    EXPECT_EQ(d->GetList("l")->GetType(2), VTYPE_DICTIONARY);

    // Numbers written as decimal strings, when asked.
    const auto decimal = cefstandin::valueFromJson(R"({"s": "12", "l": ["2.5", "-3", "x1"]})", true);
    ASSERT_TRUE(decimal);
    EXPECT_EQ(decimal->GetDictionary()->GetType("s"), VTYPE_INT);
    EXPECT_EQ(decimal->GetDictionary()->GetInt("s"), 12);
    const auto l = decimal->GetDictionary()->GetList("l");
    EXPECT_EQ(l->GetDouble(0), 2.5);
    EXPECT_EQ(l->GetInt(1), -3);
    EXPECT_EQ(l->GetType(2), VTYPE_STRING);

    EXPECT_FALSE(cefstandin::valueFromJson("{not json"));
}
