// The authorize body as python's xml.etree reads it, and the two answer documents read into
// their records, cut ones included.

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/cloudsync/CloudSyncXml.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vel::services::cloudsync;
using vel::services::HttpRequestMethod;
using vel::services::HttpResponse;

// The fixed url matters because parseErrors() counts only messages that name it. The status is
// stored both as a number and as the enum, so a case such as 503 reads the same through either
// field.
HttpResponse answer(const std::string& body, int32_t status = 200) {
    HttpResponse response;
    response.url = "http://127.0.0.1/svc/lock/authorize/1000";
    response.body = body;
    response.statusCode = status;
    response.status = static_cast<vel::services::HttpStatus>(status);
    return response;
}

// Adds 1 for each line that is both an ERROR and word for word this message, so other errors and
// other urls do not count. The recorder has to exist before the parse whose errors are wanted.
size_t parseErrors(const vel::foundation::testing::RecordingServices& services) {
    size_t n = 0;
    for (const auto& line : services.logger.lines()) {
        n += line.severity == vel::LogSeverity::ERROR &&
             line.message == "Failed to parse response for url [http://127.0.0.1/svc/lock/authorize/1000]";
    }
    return n;
}

TEST(AuthorizeBody, IsOneLineThatElementTreeReadsBack) {
    vel::foundation::testing::AssertRecorder asserts;
    // The third field, the md5, is empty here, and the expected text has no md5 element at all
    // rather than an empty one. Ids count from 0.
    const std::string one = createAuthorizeRequestBody({{HttpRequestMethod::PUT, "/manifest.xml", "", "text/xml"}});
    EXPECT_EQ(one, R"(<requests><request id="0"><verb>PUT</verb><resource>/manifest.xml</resource>)"
                   R"(<content-type>text/xml</content-type></request></requests>)");
    EXPECT_EQ(createAuthorizeRequestBody({}), "<requests/>");

    // The first request has an md5 and no content type, the second the reverse, so each optional
    // element is seen both present and left out.
    const std::string two = createAuthorizeRequestBody({{HttpRequestMethod::GET, "a&b<'\">", "md5==", ""},
                                                        {HttpRequestMethod::DELETE, "/content/1-ff", "", "t/x"}});
    // Checked on the raw text because python undoes the escaping and would accept other spellings
    // of the same characters.
    EXPECT_NE(two.find("<resource>a&amp;b&lt;&apos;&quot;&gt;</resource>"), std::string::npos) << two;
    // Each request as "id|verb|resource|md5|content-type|children" in python's reading.
    const auto read = Quarn::Test::RunPython(R"PY(
import sys, xml.etree.ElementTree as ET
root = ET.fromstring(sys.stdin.read())
assert root.tag == 'requests', root.tag
for r in root:
    print('|'.join([r.tag + r.get('id')] + [r.findtext(n) or '-' for n in ('verb', 'resource', 'md5', 'content-type')]
                   + [','.join(c.tag for c in r)]))
)PY",
                                             {}, two);
    ASSERT_TRUE(read.ok()) << read.err;
    // A dash stands for a missing element and for an empty one alike. The last column, the
    // children's tags, tells them apart: request0 has no content-type child.
    EXPECT_EQ(read.out,
              "request0|GET|a&b<'\">|md5==|-|verb,resource,md5\n"
              "request1|DELETE|/content/1-ff|-|t/x|verb,resource,content-type\n");
    EXPECT_TRUE(asserts.reports().empty());
}

TEST(AnswerBodies, AreReadIntoTheirRecords) {
    struct Case {
        const char* label;
        std::string body;
        std::vector<AuthorizeResult> results;
        size_t errors;
    };
    // Keys are compared with their case: k is given 1 and then 2 and ends as 2, while K stays a
    // separate entry with 3. In the cut body the second url is already closed, so b is kept
    // although the parse then fails and logs one error.
    const std::vector<Case> cases = {
            {"three requests whatever their ids",
             "<authorizations><request id=\"5\"><url>a</url></request><request id=\"5\"><url>b</url></request>"
             "<request><url>c</url></request></authorizations>",
             {{"a", {}}, {"b", {}}, {"c", {}}},
             0},
            {"the later of two equal keys wins, a header without value is skipped",
             "<authorizations><request id=\"0\"><url>u&amp;v</url><headers><header key=\"k\" value=\"1\"/>"
             "<header key=\"k\" value=\"2\"/><header key=\"only\"/><header value=\"x\"/>"
             "<header key=\"K\" value=\"3\"></header></headers></request></authorizations>",
             {{"u&v", {{"k", "2"}, {"K", "3"}}}},
             0},
            {"a self-closing request",
             "<authorizations><request/><request><url/></request></authorizations>",
             {{"", {}}, {"", {}}},
             0},
            {"cut inside the second request",
             "<authorizations><request><url>a</url></request><request><url>b</url><hea",
             {{"a", {}}, {"b", {}}},
             1},
            {"an empty body", "", {}, 1},
            {"another document", "<sync><host>h</host></sync>", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new recorder for each case starts the error count at zero.
        vel::foundation::testing::RecordingServices services;
        std::vector<AuthorizeResult> results;
        parseAuthorizeResponseBody(answer(c.body), results);
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(parseErrors(services), c.errors);
    }
}

TEST(AnswerBodies, TheLockAnswerFillsHostRootAndManifestOnlyOnSuccess) {
    vel::foundation::testing::RecordingServices services;
    // The second root replaces the first, and the manifest is found although it sits one level
    // deeper, inside x. An empty host element gives an empty string.
    const LockResponse empty(LockType::Write, answer("<sync><host/><root>/r/1000</root><x><manifest>m</manifest></x>"
                                                     "<root>/r/2</root></sync>"));
    EXPECT_EQ(empty.host, "");
    EXPECT_EQ(empty.root, "/r/2");
    EXPECT_EQ(empty.manifest, "m");
    // The answer says nothing of a lock, so only the type handed to the constructor shows up.
    EXPECT_EQ(empty.lock, (Lock{"", 0, LockType::Write}));

    const LockResponse cut(LockType::Read, answer("<sync><host>h</host><root>r"));
    EXPECT_EQ(cut.host, "h");
    // The recorder is shared with the answer above, so a count of 1 also shows that the complete
    // document logged no parse error.
    EXPECT_EQ(parseErrors(services), 1u);

    // The body is well formed and names a host, yet with status 503 the host stays empty and the
    // body goes into the error text instead.
    const LockResponse refused(LockType::Read, answer("<sync><host>h</host></sync>", 503));
    EXPECT_EQ(refused.host, "");
    EXPECT_EQ(refused.result.statusCode, 503);
    EXPECT_EQ(refused.result.error, "peer[] cert[] body[<sync><host>h</host></sync>]");
}

}  // namespace
