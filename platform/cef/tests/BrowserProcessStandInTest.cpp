#include <cef/CefApp.h>
#include <cef/CefCommandLine.h>
#include <cef/CefRequestContext.h>
#include <cef/CefResource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using cefstandin::argvOf;

TEST(CefCommandLineStandIn, ParsesArgvAndReplacesValuesInPlace) {
    const char* argv[] = {"/bin/prog", "--a=1", "-b", "plain", "--c=x=y", "--", "--not-a-switch"};
    CefRefPtr<CefCommandLine> commandLine = CefCommandLine::CreateCommandLine();
    commandLine->InitFromArgv(7, argv);
    EXPECT_EQ(commandLine->GetProgram().ToString(), "/bin/prog");
    EXPECT_TRUE(commandLine->HasSwitch("b"));
    EXPECT_EQ(commandLine->GetSwitchValue("b").ToString(), "");
    EXPECT_EQ(commandLine->GetSwitchValue("c").ToString(), "x=y");
    EXPECT_FALSE(commandLine->HasSwitch("not-a-switch"));
    EXPECT_EQ(commandLine->GetSwitchValue("missing").ToString(), "");

    commandLine->AppendSwitchWithValue("a", "2");
    commandLine->AppendSwitch("d");
    const std::vector<std::string> expected = {"/bin/prog", "--a=2", "--b",           "--c=x=y",
                                               "--d",       "plain", "--not-a-switch"};
    EXPECT_EQ(argvOf(commandLine), expected);
    EXPECT_EQ(commandLine->GetCommandLineString().ToString(), "/bin/prog --a=2 --b --c=x=y --d plain --not-a-switch");
}

class NamedFactory : public CefSchemeHandlerFactory {
public:
    explicit NamedFactory(std::string body) : mBody(std::move(body)) {}
    CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&,
                                         CefRefPtr<CefRequest> request) override {
        mUrls.push_back(request->GetURL().ToString());
        return new CefStreamResourceHandler("text/plain", CefStreamReader::CreateForHandler(new Text(mBody)));
    }
    std::vector<std::string> mUrls;

private:
    // A read handler over a fixed text.
    class Text : public CefReadHandler {
    public:
        explicit Text(std::string text) : mText(std::move(text)) {}
        size_t Read(void* ptr, size_t size, size_t n) override {
            const size_t bytes = std::min(size * n, mText.size() - mPos);
            std::copy_n(mText.data() + mPos, bytes, static_cast<char*>(ptr));
            mPos += bytes;
            return bytes / size;
        }
        int Seek(int64_t, int) override { return 1; }
        int64_t Tell() override { return static_cast<int64_t>(mPos); }
        int Eof() override { return mPos == mText.size(); }
        bool MayBlock() override { return false; }

    private:
        std::string mText;
        size_t mPos = 0;
        IMPLEMENT_REFCOUNTING(Text);
    };

    std::string mBody;
    IMPLEMENT_REFCOUNTING(NamedFactory);
};

TEST(RequestContextStandIn, LoadsThroughTheFactoryOfTheHostElseTheScheme) {
    cefstandin::reset();
    CefRefPtr<CefRequestContext> context = cefstandin::createRequestContext();
    CefRefPtr<NamedFactory> anyHost = new NamedFactory("any");
    CefRefPtr<NamedFactory> oneHost = new NamedFactory(std::string(5000, 'h'));
    EXPECT_TRUE(context->RegisterSchemeHandlerFactory("App", "", anyHost.get()));
    EXPECT_TRUE(context->RegisterSchemeHandlerFactory("app", "host", oneHost.get()));
    EXPECT_FALSE(context->RegisterSchemeHandlerFactory("", "", anyHost.get()));

    auto result = cefstandin::loadUrl(context, "app://host/page");
    EXPECT_TRUE(result.handled);
    EXPECT_TRUE(result.onIoThread);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.mimeType, "text/plain");
    EXPECT_EQ(result.body, std::string(5000, 'h')) << "read past one buffer";
    EXPECT_EQ(cefstandin::loadUrl(context, "APP://other/page").body, "any");
    EXPECT_EQ(oneHost->mUrls, std::vector<std::string>{"app://host/page"});
    EXPECT_FALSE(cefstandin::loadUrl(context, "web://host/page").handled);
    EXPECT_FALSE(cefstandin::loadUrl(context, "no scheme").handled);

    // A null factory removes the registration.
    EXPECT_TRUE(context->RegisterSchemeHandlerFactory("app", "", nullptr));
    EXPECT_FALSE(cefstandin::loadUrl(context, "app://other/page").handled);
    EXPECT_TRUE(context->ClearSchemeHandlerFactories());
    EXPECT_TRUE(context->registrations().empty());

    cefstandin::shutdown();
    EXPECT_FALSE(cefstandin::loadUrl(context, "app://host/page").handled) << "no IO thread";
}

TEST(MimeTypeStandIn, CommonWebTypesAndNothingElse) {
    EXPECT_EQ(CefGetMimeType("html").ToString(), "text/html");
    EXPECT_EQ(CefGetMimeType("JS").ToString(), "text/javascript");
    EXPECT_EQ(CefGetMimeType("woff2").ToString(), "font/woff2");
    EXPECT_EQ(CefGetMimeType("").ToString(), "");
    EXPECT_EQ(CefGetMimeType(".html").ToString(), "") << "without the dot";
    EXPECT_EQ(CefGetMimeType("exe").ToString(), "");
}

}  // namespace
