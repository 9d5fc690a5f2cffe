/*
 * Pins down which pipe URLs are accepted, the exact path or error text each one gives, and the
 * small helpers next to the parser. The path test runs a table through parsePipePath, while the
 * scheme test shows that parsePipeScheme judges nothing after the colon. The last two tests cover
 * the text form of a scheme, including an unknown value, and the descriptor helpers on a real
 * pipe.
 */
#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/net/PipeUrl.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace vel::net {
namespace {

using vel::foundation::AssertLevel;
using vel::foundation::testing::AssertRecorder;

// An empty `error` selects the success branch; `path` is not looked at for refusals.
struct UrlCase {
    std::string url;
    std::string path;   // expected path, when it parses
    std::string error;  // expected Invalid text otherwise
};

TEST(PipeUrl, PathsAndRefusals) {
    // With the slash these are 103 and 104 bytes long, the last length accepted and the first
    // refused. A path of 103 bytes leaves room for the NUL in macOS's 104-byte sun_path.
    const std::string name102 = "/" + std::string(102, 'a');
    const std::string name103 = "/" + std::string(103, 'a');
    // Several rows fix the order of steps. The text is cut at the first ? or #, whichever comes
    // first. Decoding precedes the checks, so %2Ftmp counts as absolute and %2e%2e as a parent
    // component, while a malformed escape such as %zz stays as it is. The NUL check precedes the
    // traversal check, as the row containing both shows. A component must be exactly two dots to
    // be refused: "..a" passes.
    const UrlCase cases[] = {
            {"pipe:/tmp/a.sock", "/tmp/a.sock", ""},
            {"pipe:///tmp/a.sock", "/tmp/a.sock", ""},
            {"pipe:////tmp/a.sock", "/tmp/a.sock", ""},
            {"pipe:/tmp/a.sock?x=1#y", "/tmp/a.sock", ""},
            {"pipe:/tmp/a.sock#y?x", "/tmp/a.sock", ""},
            {"pipe:/tmp/./a", "/tmp/./a", ""},
            {"pipe:/tmp/..a", "/tmp/..a", ""},
            {"pipe:/tmp/a%2Fb", "/tmp/a/b", ""},
            {"pipe:/tmp/a%2fb%", "/tmp/a/b%", ""},
            {"pipe:/tmp/%zz", "/tmp/%zz", ""},
            {"pipe:" + name102, name102, ""},
            {"pipe:" + name103, "", "pipe name is too long"},
            // The length is the decoded one: 105 bytes of text, 103 decoded.
            {"pipe:/%61" + std::string(101, 'a'), "/" + std::string(102, 'a'), ""},
            {"pipe:/" + std::string(99, 'a') + "%61%61%61%61", "", "pipe name is too long"},
            {"pipe:tmp/a.sock", "", "pipe path must be absolute"},
            {"pipe:%2Ftmp", "/tmp", ""},
            {"pipe:", "", "empty pipe name"},
            {"pipe", "", "unsupported scheme"},
            {"pipe:/", "", "empty pipe name"},
            {"pipe:///", "", "empty pipe name"},
            {"pipe://", "", "hostname not allowed in pipe url"},
            {"pipe://host/a", "", "hostname not allowed in pipe url"},
            {"PIPE:/x", "", "unsupported scheme"},
            {"pipes:/x", "", "unsupported scheme"},
            {"file:/x", "", "unsupported scheme"},
            {"pipe:/tmp/../a", "", "pipe path may not contain directory traversal components"},
            {"pipe:/tmp/..", "", "pipe path may not contain directory traversal components"},
            {"pipe:/tmp/%2e%2e/a", "", "pipe path may not contain directory traversal components"},
            {"pipe:/tmp/%2E%2E", "", "pipe path may not contain directory traversal components"},
            {"pipe:/tmp%2F..%2Fa", "", "pipe path may not contain directory traversal components"},
            // The kernel would end the socket path at the NUL.
            {"pipe:/s/a%00b", "", "pipe path may not contain a NUL byte"},
            {"pipe:/s/%00", "", "pipe path may not contain a NUL byte"},
            {"pipe:/s/%00/../../x", "", "pipe path may not contain a NUL byte"},
    };
    for (const UrlCase& c : cases) {
        // Names the URL in a failure message. It matters because a failed ASSERT leaves the whole
        // test, and the rows after it do not run.
        SCOPED_TRACE(c.url);
        auto result = parsePipePath(c.url);
        if (c.error.empty()) {
            ASSERT_TRUE(result.isOk()) << result.peekErrorUnchecked().message;
            // Compares the text, not the path objects: std::filesystem::path compares by component
            // and would treat "/tmp//a" and "/tmp/a" as equal.
            EXPECT_EQ(result.peekUnchecked().native(), c.path);
        } else {
            ASSERT_TRUE(result.isError()) << result.peekUnchecked().native();
            EXPECT_EQ(result.peekErrorUnchecked().type, ErrorType::Invalid);
            EXPECT_EQ(result.peekErrorUnchecked().message, c.error);
        }
    }
}

TEST(PipeUrl, SchemeCheck) {
    // "pipe:" and "pipe:x" pass here although parsePipePath refuses both, one as empty and one as
    // not absolute.
    for (const char* url : {"pipe:/x", "pipe:", "pipe:x"}) {
        SCOPED_TRACE(url);
        auto r = parsePipeScheme(url);
        ASSERT_TRUE(r.isOk());
        EXPECT_EQ(r.peekUnchecked(), PipeScheme::Pipe);
    }
    // The colon is part of the match, so "pipe" alone fails, and the comparison is case-sensitive.
    for (const char* url : {"pipe", "PIPE:/x", "pipes:/x", "", "Pipe:/x"}) {
        SCOPED_TRACE(url);
        auto r = parsePipeScheme(url);
        ASSERT_TRUE(r.isError());
        EXPECT_EQ(r.peekErrorUnchecked().message, "unsupported scheme");
    }
}

TEST(PipeUrl, SchemeText) {
    // Set up before the first conversion, so the empty list checked below proves that a valid
    // scheme raises no report.
    AssertRecorder recorder;
    std::ostringstream out;
    out << PipeScheme::Pipe;
    EXPECT_EQ(out.str(), "pipe");
    EXPECT_TRUE(recorder.reports().empty());
    // An unknown value still yields a text, and the number itself goes into the single report.
    EXPECT_EQ(toString(static_cast<PipeScheme>(7)), "Invalid");
    ASSERT_EQ(recorder.reports().size(), 1u);
    EXPECT_EQ(recorder.reports()[0].level, AssertLevel::Error);
    EXPECT_EQ(recorder.reports()[0].message, "Invalid PipeScheme value[7]");
}

TEST(PipeDescriptors, NonBlockingAndSigPipe) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Establishes that the pipe starts out blocking; otherwise the check after setNonBlocking
    // would prove nothing.
    EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(setNonBlocking(fds[0]), 0);
    EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(suppressSigPipe(fds[1]), 0);
    close(fds[0]);
    close(fds[1]);
    // The number now refers to a closed descriptor, so the failure must come back as -1. This
    // relies on nothing having opened a descriptor since the close, as the number could then be in
    // use again.
    EXPECT_EQ(setNonBlocking(fds[0]), -1);
}

}  // namespace
}  // namespace vel::net
