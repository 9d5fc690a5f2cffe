// The hand-over file against its byte layout, and against a python reader and writer of the same
// layout, both ways.
#include <vel/services/exception/CrashReporterData.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Quarn::Test::CommandResult;
using Quarn::Test::TempDir;
using vel::services::exception::CrashReporterData;
using vel::services::exception::deserializeCrashReporterData;
using vel::services::exception::serializeCrashReporterData;

// The layout in python: "T" a text, "B" a byte, in file order.
constexpr const char* kPythonLayout = R"(
import json, struct, sys
FIELDS = [("crashingAppPath", "T"), ("crashReportPath", "T"), ("configFilePath", "T"),
          ("bootStrapLogFilePath", "T"), ("crashingAppLogFilePath", "T"),
          ("crashingAppVerboseLogFilePath", "T"), ("sku", "T"), ("buildSignature", "T"),
          ("categoryIdString", "T"), ("mirelockMode", "B"), ("reservedFlag", "B"), ("appVersion", "T"),
          ("shuttingDown", "B"), ("callstackSummary", "T"), ("diagnosticContext", "T")]
)";

// The layout goes in front of the body, so a script can use FIELDS and the imported modules at
// once, and its arguments start at sys.argv[1]. A script that fails marks the test as failed, but
// its output is still returned and the caller goes on.
std::string python(const std::string& body, const std::vector<std::string>& args) {
    CommandResult r = Quarn::Test::RunPython(std::string(kPythonLayout) + body, args);
    EXPECT_TRUE(r.ok()) << r.err;
    return r.out;
}

// The values are picked for their edges: two texts beyond the 1,023-byte limit, an empty one, one
// with line breaks and one with a character of two bytes. The test of cut files also relies on
// mode 1, flag 0 and the 15 characters of appVersion, which it searches for as bytes.
CrashReporterData sample() {
    CrashReporterData d;
    d.crashingAppPath = "/opt/Quarn/QuarnBackgroundService";
    d.crashReportPath = "/var/log/QuarnBackgroundService.txt";
    d.configFilePath = "configFilePath_unknown";
    d.bootStrapLogFilePath = "";
    d.crashingAppLogFilePath = std::string(2000, 'L');
    // The second escape ends by itself at the r, which is not a hex digit.
    d.crashingAppVerboseLogFilePath = "v\xc3\xa9rbose.log";
    d.sku = "quarn.vaxo.korvo.OSX_on_x64";
    d.buildSignature = "1.2.3-45-abcdef";
    d.categoryIdString = "A7-3c10";
    d.callstackSummary = "main+1f3c\nlibc.so.6+29d90\n";
    d.diagnosticContext = std::string(1500, 'c');
    d.mirelockMode = 1;
    d.reservedFlag = 0;
    d.appVersion = "1.2.3-45-abcdef";
    d.shuttingDown = true;
    return d;
}

// What the file keeps of a text: at most 1,023 bytes. A shorter text comes back unchanged.
std::string cut(const std::string& text) { return text.substr(0, 1023); }

TEST(CrashReporterFile, EmptyRecordAndOneTextByteForByte) {
    QUARN_REQUIRE_TOOL("xxd");
    TempDir dir;
    ASSERT_TRUE(serializeCrashReporterData(CrashReporterData{}, (dir / "empty").c_str()).isOk());
    // Twelve texts with a four-byte length each make 48 bytes, and the three single bytes bring it
    // to 51.
    EXPECT_EQ(Quarn::Test::RunCommand({"stat", "-c", "%s", dir / "empty"}).out, "51\n");
    // With 64 bytes to a line all 51 land on one line, as 102 hex digits; a narrower line would
    // put a break into the expected text.
    EXPECT_EQ(Quarn::Test::RunCommand({"xxd", "-p", "-c", "64", dir / "empty"}).out, std::string(102, '0') + "\n");

    CrashReporterData one;
    one.crashingAppPath = "abc";
    ASSERT_TRUE(serializeCrashReporterData(one, (dir / "abc").c_str()).isOk());
    // The length comes first, big-endian in four bytes, then the text without a terminator:
    // 00000003, then 61 62 63.
    EXPECT_EQ(Quarn::Test::RunCommand({"xxd", "-p", "-l", "7", dir / "abc"}).out, "00000003616263\n");
}

TEST(CrashReporterFile, PythonReadsWhatWeWriteAndWeReadWhatPythonWrites) {
    TempDir dir;
    const CrashReporterData d = sample();
    ASSERT_TRUE(serializeCrashReporterData(d, (dir / "ours").c_str()).isOk());
    // The reader follows the layout to the end and asserts that nothing is left over, so an extra
    // byte in the file fails as surely as a missing one.
    const std::string read = python(R"(
data = open(sys.argv[1], "rb").read()
pos, out = 0, {}
for name, kind in FIELDS:
    if kind == "B":
        out[name] = data[pos]; pos += 1
    else:
        (n,) = struct.unpack(">I", data[pos:pos + 4]); pos += 4
        out[name] = data[pos:pos + n].decode("utf-8"); pos += n
assert pos == len(data), (pos, len(data))
print(json.dumps(out, sort_keys=True))
)",
                                    {dir / "ours"});
    // Texts over 1023 bytes arrive cut; everything else as it was.
    EXPECT_NE(read.find("\"crashingAppLogFilePath\": \"" + cut(d.crashingAppLogFilePath) + "\""), std::string::npos);
    // The quote right behind the cut text pins the length: with 1,024 characters kept, this would
    // not be found.
    EXPECT_NE(read.find("\"diagnosticContext\": \"" + cut(d.diagnosticContext) + "\""), std::string::npos);
    EXPECT_NE(read.find("\"callstackSummary\": \"main+1f3c\\nlibc.so.6+29d90\\n\""), std::string::npos) << read;
    EXPECT_NE(read.find("\"crashingAppVerboseLogFilePath\": \"v\\u00e9rbose.log\""), std::string::npos) << read;
    // The comma after the two numbers keeps a 1 from matching the start of 10. It is there because
    // the keys are sorted and both fields have others behind them.
    for (const char* field :
         {"\"mirelockMode\": 1,", "\"reservedFlag\": 0,", "\"sku\": \"quarn.vaxo.korvo.OSX_on_x64\"",
          "\"appVersion\": \"1.2.3-45-abcdef\"", "\"categoryIdString\": \"A7-3c10\""}) {
        EXPECT_NE(read.find(field), std::string::npos) << field << " in " << read;
    }
    EXPECT_NE(read.find("\"shuttingDown\": 1"), std::string::npos) << read;

    // Python writes whole 2,000-byte texts; we keep 1,023 of each and still find every later field.
    python(R"(
vals = {"crashingAppPath": "p" * 2000, "sku": "s", "categoryIdString": "C" * 1024, "mirelockMode": 7,
        "reservedFlag": 9, "appVersion": "9.9.9-1-x", "shuttingDown": 2, "callstackSummary": "x+1\n",
        "diagnosticContext": "d" * 2000}
out = b""
for name, kind in FIELDS:
    v = vals.get(name, "" if kind == "T" else 0)
    out += bytes([v]) if kind == "B" else struct.pack(">I", len(v)) + v.encode()
open(sys.argv[1], "wb").write(out)
)",
           {dir / "theirs"});
    CrashReporterData back;
    ASSERT_TRUE(deserializeCrashReporterData(back, (dir / "theirs").c_str()).isOk());
    EXPECT_EQ(back.crashingAppPath, std::string(1023, 'p'));
    // The script writes a field it has no value for as an empty text or a zero byte.
    EXPECT_EQ(back.crashReportPath, "");
    EXPECT_EQ(back.sku, "s");
    // Python wrote 1,024 characters, one over the limit, so exactly one is dropped.
    EXPECT_EQ(back.categoryIdString, std::string(1023, 'C'));
    // This byte lies right behind the cut identifier. It arrives as 7 only if the reader has
    // stepped over the dropped character as well.
    EXPECT_EQ(back.mirelockMode, 7);
    EXPECT_EQ(back.reservedFlag, 9);
    EXPECT_EQ(back.appVersion, "9.9.9-1-x");
    // The byte in the file is 2; a value other than zero reads as true.
    EXPECT_TRUE(back.shuttingDown);
    EXPECT_EQ(back.callstackSummary, "x+1\n");
    EXPECT_EQ(back.diagnosticContext, std::string(1023, 'd'));
    // Only 0 and 1 have names of their own among the modes checked here, and the 7 from the file
    // falls to the default.
    EXPECT_STREQ(vel::services::exception::getModeName(back.mirelockMode), "Unknown");
    EXPECT_STREQ(vel::services::exception::getModeName(0), "Testing");
    EXPECT_STREQ(vel::services::exception::getModeName(1), "Production");
}

// A file cut at any point fails with the reader's text; the fields read before the cut are kept,
// the later ones stay as they were.
TEST(CrashReporterFile, CutFilesFailAndKeepTheLaterFields) {
    TempDir dir;
    CrashReporterData d = sample();
    // Short texts replace the two long ones, so no field is cut by the limit and the last byte of
    // the file belongs to "ctx".
    d.crashingAppLogFilePath = "log";
    d.diagnosticContext = "ctx";
    ASSERT_TRUE(serializeCrashReporterData(d, (dir / "whole").c_str()).isOk());
    const std::string whole = Quarn::Test::ReadFile(dir / "whole");
    // The mode byte 1, the flag byte 0 and the length 15 of appVersion stand side by side here.
    // The explicit sizes are needed because a string built from the bare literal would end at its
    // first zero byte.
    const size_t appVersionAt = whole.find(std::string("\x01\x00", 2) + std::string("\x00\x00\x00\x0f", 4));
    ASSERT_NE(appVersionAt, std::string::npos);
    // The end of the two single bytes, which is where the length of appVersion begins.
    const size_t bytesEnd = appVersionAt + 2;
    // Cutting at bytesEnd + 2 leaves two of the four length bytes, bytesEnd + 10 leaves the length
    // and six of fifteen characters, and bytesEnd - 1 takes away the flag byte, hence the other
    // error text. One byte short of the whole file, only the last text is incomplete.
    struct Case {
        size_t length;
        const char* error;
        bool appVersionRead;
    } cases[] = {
            {0, "Failed to read string from file", false},
            {bytesEnd + 2, "Failed to read string from file", false},   // inside appVersion's length
            {bytesEnd + 10, "Failed to read string from file", false},  // inside appVersion's text
            {bytesEnd - 1, "Failed to read byte from file", false},
            {whole.size() - 1, "Failed to read string from file", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Quarn::Test::WriteFile(dir / "cut", whole.substr(0, c.length));
        CrashReporterData back;
        // A value set beforehand tells a field that was left alone from one that was emptied.
        back.appVersion = "before";
        back.diagnosticContext = "before";
        auto result = deserializeCrashReporterData(back, (dir / "cut").c_str());
        ASSERT_TRUE(result.isError());
        EXPECT_EQ(result.peekErrorUnchecked(), c.error);
        EXPECT_EQ(back.appVersion, c.appVersionRead ? d.appVersion : "before");
        EXPECT_EQ(back.diagnosticContext, "before");
        // Holds for the cuts behind both single bytes, where the fields in front of them must have
        // been read.
        if (c.length > bytesEnd) {
            EXPECT_EQ(back.mirelockMode, 1);
            EXPECT_EQ(back.categoryIdString, d.categoryIdString);
        }
    }
}

TEST(CrashReporterFile, OpenAndWriteFailures) {
    TempDir dir;
    CrashReporterData back;
    auto missing = deserializeCrashReporterData(back, (dir / "missing").c_str());
    ASSERT_TRUE(missing.isError());
    // The slash binds tighter than the plus, so the path is joined before the message is put
    // together.
    EXPECT_EQ(missing.peekErrorUnchecked(), "Deserialization failed, couldn't open file[" + dir / "missing" + "]");

    // The parent folder does not exist, so opening fails before anything is written.
    auto folder = serializeCrashReporterData(sample(), (dir / "no/such").c_str());
    ASSERT_TRUE(folder.isError());
    EXPECT_EQ(folder.peekErrorUnchecked(), "Serialization failed, couldn't open file[" + dir / "no/such" + "]");

    // A full disk is an error, not a hand-over file that ends early.
    auto full = serializeCrashReporterData(sample(), "/dev/full");
    // The device opens like an ordinary file and refuses the data with "no space left", so the
    // error has to come from the writing and carries a different text from the one above.
    ASSERT_TRUE(full.isError());
    EXPECT_EQ(full.peekErrorUnchecked(), "Serialization failed, couldn't write file[/dev/full]");
}

}  // namespace
