/*
 * Checks how the application's resources are served for the qrc and quarnlogin schemes, first
 * through whole loads on a request context, then piece by piece: the factory, the MIME lookup and
 * the file reader. The loads compare the served bytes with the source files on disk and the log
 * with the expected errors and warnings. Log lines pile up during a test, so later counts include
 * earlier failures unless the logger is cleared.
 */
#include <vel/services/cefQtUtils/SchemeHandlers.h>

#include <vel/foundation/testing/RecordingServices.h>

#include <cef/CefRequestContext.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace vel::services::cefQtUtils;
using vel::LogSeverity;
using vel::foundation::testing::LogLine;
using vel::foundation::testing::RecordingServices;

// Directory of the source files that the served resources are compared with.
const std::string kData = QUARN_SCHEME_DATA_DIR;

// A browser with its IO thread, and a request context with the application's factories.
class ResourceSchemes : public ::testing::Test {
protected:
    void SetUp() override {
        cefstandin::reset();
        context = cefstandin::createRequestContext();
        registerSchemeHandlerFactories(context);
    }
    void TearDown() override {
        // The reference is dropped before shutdown, as CEF requires its objects to be released by
        // then.
        context = nullptr;
        cefstandin::shutdown();
    }

    // Returns copies of the lines of one severity in logged order, so a result taken earlier does
    // not grow with later loads.
    std::vector<LogLine> lines(LogSeverity severity) const {
        std::vector<LogLine> out;
        for (const LogLine& line : services.logger.lines()) {
            if (line.severity == severity) out.push_back(line);
        }
        return out;
    }

    RecordingServices services;
    CefRefPtr<CefRequestContext> context;
};

TEST_F(ResourceSchemes, FactoriesServeEveryHostOfBothSchemes) {
    const auto registrations = context->registrations();
    ASSERT_EQ(registrations.size(), 2u);
    EXPECT_EQ(registrations[0].scheme, "qrc");
    EXPECT_EQ(registrations[1].scheme, "quarnlogin");
    for (const auto& registration : registrations) {
        // An empty domain makes CEF use the factory for every host of the scheme.
        EXPECT_EQ(registration.domain, "") << registration.scheme;
        EXPECT_TRUE(registration.factory) << registration.scheme;
    }
    EXPECT_NE(registrations[0].factory.get(), registrations[1].factory.get()) << "one factory per registration";
}

TEST_F(ResourceSchemes, ServesResourceBytesWithTheirType) {
    struct Case {
        std::string url;
        std::string source;
        std::string mimeType;
    };
    const Case cases[] = {
            {"qrc:///index.html", "index.html", "text/html"},
            {"quarnlogin://login/app.js", "login/app.js", "text/javascript"},
            {"qrc:///notes/README", "notes/README", ""},
    };
    Quarn::Test::TempDir out("scheme-body");
    for (const Case& c : cases) {
        const cefstandin::LoadResult result = cefstandin::loadUrl(context, c.url);
        ASSERT_TRUE(result.handled) << c.url;
        EXPECT_TRUE(result.onIoThread) << c.url;
        EXPECT_EQ(result.status, 200) << c.url;
        EXPECT_EQ(result.mimeType, c.mimeType) << c.url;
        const std::string served = out / "served";
        Quarn::Test::WriteFile(served, result.body);
        // cmp compares byte by byte and also fails on a difference in length, so a truncated body
        // is caught.
        const auto cmp = Quarn::Test::RunCommand({"cmp", served, kData + "/" + c.source});
        EXPECT_TRUE(cmp.ok()) << c.url << ": " << cmp.out << cmp.err;
    }
    EXPECT_TRUE(lines(LogSeverity::ERROR).empty());
    EXPECT_TRUE(lines(LogSeverity::WARN).empty());
}

TEST_F(ResourceSchemes, MissingResourcesAndForeignSchemesFail) {
    // Without a path the address leads to ":/", the resource root. That is a directory and cannot
    // be opened as a file, so the load is refused with one error naming the path and one warning
    // naming the address.
    const cefstandin::LoadResult root = cefstandin::loadUrl(context, "qrc:");
    EXPECT_FALSE(root.handled);
    auto errors = lines(LogSeverity::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 tests for a prefix. The reason inside the last brackets is left out of
    // the comparison, apart from its closing bracket.
    EXPECT_EQ(errors[0].message.rfind("Could not open file [:/] to read. Error [", 0), 0u) << errors[0].message;
    EXPECT_EQ(errors[0].message.back(), ']');
    const auto warnings = lines(LogSeverity::WARN);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, "Failed to create stream reader for qrc resource url[qrc:]");

    EXPECT_FALSE(cefstandin::loadUrl(context, "quarnlogin://login/missing.js").handled);
    // One warning from the load above and one from this load.
    EXPECT_EQ(lines(LogSeverity::WARN).size(), 2u);

    // Cleared so that the errors checked below are those of the two direct Create calls alone.
    services.logger.clear();
    CefRefPtr<ClientSchemeHandlerFactory> factory = new ClientSchemeHandlerFactory;
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL("x://index.html");
    // The scheme argument decides, not the address: the request stays the same for both calls, yet
    // each error names the scheme that was passed.
    EXPECT_FALSE(factory->Create(nullptr, nullptr, "x", request));
    EXPECT_FALSE(factory->Create(nullptr, nullptr, "QRC", request)) << "compared exactly";
    errors = lines(LogSeverity::ERROR);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].message, "Unregistered scheme [x]");
    EXPECT_EQ(errors[1].message, "Unregistered scheme [QRC]");
}

TEST(MimeTypeForPath, ByExtension) {
    struct Case {
        const char* path;
        const char* mimeType;
    };
    // The extension is matched without regard to case, as .CSS shows, and is taken from the file
    // name only: the dot in "dir.d" does not count. An unknown or absent extension gives an empty
    // type.
    const Case cases[] = {
            {":/index.html", "text/html"},
            {":/a/b.CSS", "text/css"},
            {":/img/logo.png", "image/png"},
            {":/notes/README", ""},
            {":/archive.unknownext", ""},
            {":/dir.d/file", ""},
            {":/", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(mimeTypeForPath(c.path).ToString(), c.mimeType) << c.path;
}

TEST(QFileReadHandler, ReadsSeeksAndTellsInWholeItems) {
    const std::string source = Quarn::Test::ReadFile(kData + "/index.html");
    // The seeks to 10 bytes before the end need a file at least that long.
    ASSERT_GT(source.size(), 10u);
    CefRefPtr<QFileReadHandler> handler = new QFileReadHandler(":/index.html");
    ASSERT_TRUE(handler->isOpened());
    EXPECT_TRUE(handler->MayBlock());

    char buffer[100] = {};
    // Seek follows fseek and returns 0 for success and nonzero for failure, while Read returns the
    // number of whole items, like fread.
    EXPECT_EQ(handler->Seek(-10, SEEK_END), 0);
    // 100 items of one byte are asked for, but only the last 10 bytes remain.
    EXPECT_EQ(handler->Read(buffer, 1, 100), 10u);
    EXPECT_EQ(std::string(buffer, 10), source.substr(source.size() - 10));
    EXPECT_EQ(handler->Eof(), 1);
    EXPECT_EQ(handler->Tell(), static_cast<int64_t>(source.size()));

    EXPECT_EQ(handler->Seek(4, SEEK_SET), 0);
    // Counts from the current position: 4 + 2 = 6. Moving back from the end also turns Eof from 1
    // to 0.
    EXPECT_EQ(handler->Seek(2, SEEK_CUR), 0);
    EXPECT_EQ(handler->Tell(), 6);
    EXPECT_EQ(handler->Eof(), 0);
    // Ten bytes are two whole items of four.
    EXPECT_EQ(handler->Seek(-10, SEEK_END), 0);
    EXPECT_EQ(handler->Read(buffer, 4, 25), 2u);

    // Both targets are refused with 1: the first lies before the start, and the second, the file's
    // size plus INT64_MAX, does not fit in an int64_t.
    EXPECT_EQ(handler->Seek(-1, SEEK_SET), 1);
    EXPECT_EQ(handler->Seek(INT64_MAX, SEEK_END), 1);
    EXPECT_EQ(handler->Seek(3, 42), 0) << "any other whence counts from the start";
    EXPECT_EQ(handler->Tell(), 3);
}

TEST(QFileReadHandler, AFailedDeviceReadIsNoItems) {
    RecordingServices services;
    // Opens, but reading at offset 0 fails: nothing is mapped there.
    CefRefPtr<QFileReadHandler> handler = new QFileReadHandler("/proc/self/mem");
    // Checked first, so that the zeros below come from failed reads and not from a file that never
    // opened.
    ASSERT_TRUE(handler->isOpened());
    char buffer[64];
    EXPECT_EQ(handler->Read(buffer, 1, sizeof buffer), 0u);
    // The same 64 bytes as above, now as 8 items of 8. Each failed read logs its own error, hence
    // two lines.
    EXPECT_EQ(handler->Read(buffer, 8, 8), 0u);
    const auto lines = services.logger.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].severity, LogSeverity::ERROR);
    EXPECT_EQ(lines[0].message.rfind("Failed to read file [/proc/self/mem]", 0), 0u) << lines[0].message;
}

}  // namespace
