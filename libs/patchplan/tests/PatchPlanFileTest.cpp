/*
 * Checks the reader and writer of the binary plan form from three sides: against a separate Python
 * encoder, against bytes laid out by PlanBytes, and against damaged or refused input. Most tests
 * take samplePlanBytes, change one field, and pass the bytes to readBytes or the plan to
 * writeBytes. Refusals go through failure, which turns the expected runtime_error into its
 * message, so the exact wording is part of what is tested. The Python tests run a tool as a
 * separate process and exchange hex lines or files in a temporary folder with it.
 */
#include "PlanBytes.h"

#include "kvp/patchplan/PatchPlanFile.h"

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace kvp::patchplan::test {
namespace {

using Quarn::Test::FromHexString;
using Quarn::Test::ToHex;

// PATCHPLAN_TOOLS_DIR has to be defined by the build as a string literal, because it is joined to
// the file name by literal concatenation.
const std::string kTool = PATCHPLAN_TOOLS_DIR "/kpp2.py";

// The plan is returned only when the read succeeds; on a throw the partly filled plan is dropped
// here and no test can look at it by mistake.
PatchPlan readBytes(const std::string& bytes) {
    std::istringstream in(bytes);
    PatchPlan plan;
    readPatchPlan(in, plan);
    return plan;
}

std::string writeBytes(const PatchPlan& plan) {
    std::ostringstream out;
    writePatchPlan(plan, out);
    return out.str();
}

std::string packed(uint64_t value) {
    std::ostringstream out;
    writePackedUnsigned(out, value);
    return out.str();
}

// The message of the runtime_error that body throws; any other outcome fails the test.
std::string failure(const std::function<void()>& body) {
    // The runtime_error handler must stand first: it derives from std::exception, and in the other
    // order each expected refusal would be reported as the wrong type.
    try {
        body();
    } catch (const std::runtime_error& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a runtime_error: " << e.what();
        return {};
    }
    ADD_FAILURE() << "nothing thrown";
    return {};
}

// ---- packed numbers

std::vector<uint64_t> boundaryValues() {
    // The limits come in pairs because the writer leaves a form one value early. One byte can hold
    // 127, but the writer uses it only up to 126 and gives 127 two bytes. The forms hold 7, 14,
    // 29, 44 and 59 bits, so their largest values are 127, 16383, 536870911 and so on, and beyond
    // them comes the form of nine bytes.
    std::vector<uint64_t> values{
            0, 1, 300, 1234567, std::numeric_limits<uint64_t>::max() - 1, std::numeric_limits<uint64_t>::max()};
    // Every limit of the writer and of the forms, one below and one above.
    for (const uint64_t limit : {uint64_t(126), uint64_t(127), uint64_t(16382), uint64_t(16383), uint64_t(536870910),
                                 uint64_t(536870911), uint64_t(17592186044414), uint64_t(17592186044415),
                                 uint64_t(576460752303423486), uint64_t(576460752303423487)}) {
        // Neighbouring limits overlap, so some values appear twice (126 and 127, for instance).
        // That does no harm, since results are matched by position.
        values.insert(values.end(), {limit - 1, limit, limit + 1});
    }
    return values;
}

TEST(PatchPlanOracle, PackedNumbersMatchPythonBothWays) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    const auto values = boundaryValues();
    std::vector<std::string> args{Quarn::Test::kPython, kTool, "pack"};
    // All values go to one process, which must answer with one line for each in the same order;
    // the size check below guards the pairing by index.
    for (const auto v : values) args.push_back(std::to_string(v));
    const auto run = Quarn::Test::RunCommand(args);
    ASSERT_TRUE(run.ok()) << run.err;
    const auto lines = Quarn::Test::Lines(run.out);
    ASSERT_EQ(lines.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(ToHex(packed(values[i])), lines[i]) << values[i];
        std::istringstream in(FromHexString(lines[i]));
        uint64_t back = 0;
        readPackedUnsigned(in, back);
        EXPECT_EQ(back, values[i]);
        // The reader must stop exactly at the end of its number. One byte too many or too few
        // would shift everything that follows in a real plan.
        EXPECT_EQ(in.peek(), std::char_traits<char>::eof()) << values[i];
    }
}

// The leading one bits of the first byte tell the length, and its remaining bits are the top of
// the value. In the two-byte form the low byte follows: 300 is 0x12C, giving 81 2C. In the longer
// forms the following bytes run from low to high: 16383 is 0x3FFF, giving C0 FF 3F 00.
TEST(PackedNumber, FormsOfTheWriterAndWhatTheReaderAccepts) {
    const struct {
        uint64_t value;
        const char* hex;
    } written[] = {{127, "807f"},
                   {300, "812c"},
                   {16382, "bffe"},
                   {16383, "c0ff3f00"},
                   {536870911, "e0ffffff1f00"},
                   {std::numeric_limits<uint64_t>::max(), "ffffffffffffffffff"}};
    for (const auto& w : written) EXPECT_EQ(ToHex(packed(w.value)), w.hex) << w.value;

    // The reader is wider than the writer. It takes 127 in one byte as well as in two, zero in
    // four bytes, and the full 59 bits of the eight-byte form, none of which the writer would
    // produce that way except 807f.
    const struct {
        const char* hex;
        uint64_t value;
    } read[] = {{"7f", 127}, {"807f", 127}, {"c0000000", 0}, {"f7ffffffffffffff", 0x07FFFFFFFFFFFFFF}};
    for (const auto& r : read) {
        std::istringstream in(FromHexString(r.hex));
        // Starts at 1 so that the case expecting 0 fails if the reader leaves the variable
        // untouched.
        uint64_t value = 1;
        readPackedUnsigned(in, value);
        EXPECT_EQ(value, r.value) << r.hex;
    }
    // FF starts the nine-byte form and F7 is the last first byte of the eight-byte form, so F8 to
    // FE belong to no form. Eight bytes follow each of them, which rules out a refusal merely for
    // the input being too short.
    for (int first = 0xF8; first <= 0xFE; ++first) {
        std::istringstream in(std::string(1, char(first)) + std::string(8, '\0'));
        uint64_t value = 0;
        EXPECT_NE(failure([&] { readPackedUnsigned(in, value); }), "") << first;
    }
    // One input is empty and each of the others lacks just its last byte: 1 of 2, 3 of 4, 5 of 6
    // and 8 of 9 bytes.
    for (const char* cut : {"", "80", "c0ffff", "e0ffffffff", "ff00000000000000"}) {
        std::istringstream in(FromHexString(cut));
        uint64_t value = 0;
        EXPECT_EQ(failure([&] { readPackedUnsigned(in, value); }), "Malformed patch plan: the file ends early") << cut;
    }
    // The length says 5 but only the three bytes of "abc" follow.
    std::istringstream shortString(FromHexString("05616263"));
    std::string s;
    EXPECT_EQ(failure([&] { readPackedString(shortString, s); }), "Malformed patch plan: the file ends early");
}

// ---- round trip against the python encoder

void appendJsonString(std::string& out, const std::string& s) {
    out += '"';
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative, pass
    // the test for control characters and be escaped wrongly. Such bytes go out unchanged, so the
    // result is valid JSON only when the names are UTF-8.
    for (const unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\', out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

// The plan as the tool's content JSON.
std::string contentJson(const PatchPlan& plan) {
    std::string j = "{";
    // Puts a comma before every key but the first, which it recognises by j still holding only the
    // opening brace. It must be called directly before its value is appended; the objects inside
    // the file lists do not use it and place their own commas.
    const auto key = [&](const char* name) {
        if (j.size() > 1) j += ',';
        appendJsonString(j, name);
        j += ':';
    };
    const auto strings = [&](const std::vector<std::string>& list) {
        j += '[';
        for (size_t i = 0; i < list.size(); ++i) {
            if (i) j += ',';
            appendJsonString(j, list[i]);
        }
        j += ']';
    };
    key("version"), j += std::to_string(plan.version);
    key("flags"), j += std::to_string(plan.flags);
    key("sourceHashKind"), j += std::to_string(plan.sourceHashKind);
    key("targetHashKind"), j += std::to_string(plan.targetHashKind);
    key("fromVersion"), appendJsonString(j, plan.fromVersion);
    key("toVersion"), appendJsonString(j, plan.toVersion);
    key("sourceLocales"), strings(plan.sourceLocales);
    key("targetLocales"), strings(plan.targetLocales);
    // The pairs hold pointers, so one loop serves both sides without copying the lists.
    for (const auto& [name, folders] :
         {std::pair{"sourceFolders", &plan.sourceFolders}, std::pair{"targetFolders", &plan.targetFolders}}) {
        std::vector<std::string> paths;
        for (const auto& f : *folders) paths.push_back(f.string());
        key(name), strings(paths);
    }
    for (const auto& [name, files] :
         {std::pair{"sourceFiles", &plan.sourceFiles}, std::pair{"targetFiles", &plan.targetFiles}}) {
        key(name), j += '[';
        for (size_t i = 0; i < files->size(); ++i) {
            const auto& f = (*files)[i];
            if (i) j += ',';
            j += "{\"path\":", appendJsonString(j, f.path);
            j += ",\"size\":" + std::to_string(f.size) + ",\"timestamp\":" + std::to_string(f.timestamp);
            // Only the first hashLength bytes belong to the digest; the array behind it is larger
            // for the shorter hash kinds.
            j += ",\"hash\":\"" + ToHex(f.hash.data(), f.hashLength) + "\",\"locales\":[";
            for (size_t l = 0; l < f.localeIndices.size(); ++l)
                j += (l ? "," : "") + std::to_string(f.localeIndices[l]);
            j += "]}";
        }
        j += ']';
    }
    key("streamFiles"), j += '[';
    for (size_t i = 0; i < plan.streamFiles.size(); ++i) {
        if (i) j += ',';
        j += '[', appendJsonString(j, plan.streamFiles[i].name),
                j += ',' + std::to_string(plan.streamFiles[i].value) + ']';
    }
    j += ']';
    for (const auto& [name, ops] :
         {std::pair{"localCopy", &plan.localCopyOperations}, std::pair{"streamCopy", &plan.streamCopyOperations},
          std::pair{"targetCopy", &plan.targetCopyOperations}}) {
        key(name), j += '[';
        for (size_t i = 0; i < ops->size(); ++i) {
            const auto& op = (*ops)[i];
            if (i) j += ',';
            // The same five numbers in the same order as in the file: source, source offset, size,
            // target, target offset.
            j += '[' + std::to_string(op.source.value()) + ',' + std::to_string(op.sourceOffset) + ',' +
                 std::to_string(op.size) + ',' + std::to_string(op.target.value()) + ',' +
                 std::to_string(op.targetOffset) + ']';
        }
        j += ']';
    }
    return j + '}';
}

// Python writes 150 plans. Each is read here and leaves two results beside it, its content as JSON
// and the plan written back as bytes, and the tool then checks the whole folder. The JSON shows a
// misread field; the bytes written back show a writer that disagrees with the encoder even where
// reader and writer agree with each other.
TEST(PatchPlanOracle, PlansOfAnIndependentEncoderReadAndWriteBack) {
    QUARN_REQUIRE_TOOL(Quarn::Test::kPython);
    const Quarn::Test::TempDir dir("quarn-kpp2");
    constexpr int kPlans = 150;
    const auto made =
            Quarn::Test::RunCommand({Quarn::Test::kPython, kTool, "batch", dir.path(), std::to_string(kPlans), "153"});
    ASSERT_TRUE(made.ok()) << made.err;
    int inPlace = 0;
    for (int i = 0; i < kPlans; ++i) {
        const std::string base = dir / std::to_string(i);
        PatchPlan plan;
        try {
            plan = readBytes(Quarn::Test::ReadFile(base + ".kpp"));
        } catch (const std::exception& e) {
            FAIL() << "plan " << i << ": " << e.what();
        }
        inPlace += (plan.flags & kInPlaceFlag) != 0;
        Quarn::Test::WriteFile(base + ".ours.json", contentJson(plan));
        // The stream is declared inside the loop so that it is flushed and closed at the end of
        // each round, before the tool opens the files. Binary mode keeps newline bytes from being
        // translated on Windows.
        std::ofstream back(base + ".back.kpp", std::ios::binary | std::ios::trunc);
        writePatchPlan(plan, back);
    }
    // Makes sure the batch held plans with the in-place flag, since only those may use memory
    // buffers.
    EXPECT_GT(inPlace, 0);
    const auto checked =
            Quarn::Test::RunCommand({Quarn::Test::kPython, kTool, "check", dir.path(), std::to_string(kPlans)});
    EXPECT_TRUE(checked.ok()) << checked.out << checked.err;
}

// ---- fields the Part pins down

TEST(PatchPlanFile, FieldsReadAsTheFormatSays) {
    auto bytes = samplePlanBytes();
    // Both values have their top bit set, so a reader that treated these 16-bit fields as signed
    // or masked off flags it does not know would fail here.
    bytes.version = 0xBEEF;
    bytes.flags = 0x8003;
    const PatchPlan plan = readBytes(bytes.bytes());
    EXPECT_EQ(plan.version, 0xBEEF);
    EXPECT_EQ(plan.flags, 0x8003);
    ASSERT_EQ(plan.sourceFolders.size(), 3u);
    EXPECT_EQ(plan.sourceFolders[1], "data");
    EXPECT_EQ(plan.sourceFolders[2], "data/maps");
    ASSERT_EQ(plan.sourceFiles.size(), 2u);
    // The file entry holds only a folder number and a name, and the reader joins them. A file in
    // the root folder, such as readme.txt below, gets no leading separator.
    EXPECT_EQ(plan.sourceFiles[0].path, "data/maps/x.dat");
    EXPECT_EQ(plan.sourceFiles[0].timestamp, 1234000);
    EXPECT_EQ(plan.sourceFiles[0].hashLength, 16u);
    EXPECT_EQ(plan.sourceFiles[1].path, "readme.txt");
    EXPECT_EQ(plan.sourceFiles[1].localeIndices, std::vector<uint32_t>{1});
    EXPECT_EQ(plan.targetFiles[1].path, "bin/game");
    EXPECT_EQ(plan.sourceLocaleIndex, kAllLocales);
    EXPECT_EQ(plan.streamCopyOperations[1].source, FileIndex(FileKind::Stream, 1));

    // Header versions 0 and 1, and copy sections with their sixth number, read alike.
    auto older = samplePlanBytes();
    older.header = 0;
    // Copy versions 0 and 1 carry the sixth number in each operation and version 2 does not. A
    // reader that forgot to skip it would take it for the source of the next operation.
    older.copyVersion = {1, 0, 1};
    const PatchPlan old = readBytes(older.bytes());
    EXPECT_EQ(old.localCopyOperations, plan.localCopyOperations);
    EXPECT_EQ(old.streamCopyOperations, plan.streamCopyOperations);
    EXPECT_EQ(old.targetCopyOperations, plan.targetCopyOperations);

    // Hash kind 3 carries 4 digest bytes.
    auto crc = samplePlanBytes();
    // Each side has its own hash kind: here the sources use kind 3 with 4 bytes and the targets
    // kind 4 with 8 bytes. Reading the locale indices correctly after the digest shows that the
    // right number of bytes was taken.
    crc.hashKind = {3, 4};
    const PatchPlan short_ = readBytes(crc.bytes());
    EXPECT_EQ(short_.sourceFiles[1].hashLength, 4u);
    EXPECT_EQ(short_.targetFiles[1].hashLength, 8u);
    EXPECT_EQ(short_.targetFiles[1].localeIndices, (std::vector<uint32_t>{0, 2}));
}

TEST(PatchPlanFile, WriterDividesTimeStampsAndKeepsFlags) {
    PatchPlan plan = readBytes(samplePlanBytes().bytes());
    // The file keeps time stamps in units of 1000 and the reader multiplies again, so the
    // remainder is lost: 1234567 is stored as 1234 and returns as 1234000. Division cuts toward
    // zero, so -1999 becomes -1 and returns as -1000, not -2000.
    plan.sourceFiles[0].timestamp = 1234567;
    plan.targetFiles[0].timestamp = -1999;
    plan.flags = 0x0002 | 0x4000;
    plan.version = 9;
    const PatchPlan back = readBytes(writeBytes(plan));
    EXPECT_EQ(back.sourceFiles[0].timestamp, 1234000);
    EXPECT_EQ(back.targetFiles[0].timestamp, -1000);
    EXPECT_EQ(back.flags, 0x4002);
    EXPECT_EQ(back.version, 9);

    // A folder section with count 0 is the version and the count; no root entry follows.
    PatchPlan empty;
    // Pins the smallest possible plan byte for byte. After the header come seven sections with
    // version 1 and count 0, for locales, folders, files and streams, then the three copy
    // sections, which the writer always gives version 2.
    EXPECT_EQ(ToHex(writeBytes(empty)),
              "4b505032"
              "0100"
              "0000"
              "02"
              "0000"
              "00"
              "00"
              "0100"
              "0100"
              "0100"
              "0100"
              "0100"
              "0100"
              "0100"
              "0200"
              "0200"
              "0200");
}

TEST(PatchPlanFile, WriterTakesTheNearestParentAndTheLastFolderOfAPath) {
    PatchPlan plan;
    // The folder "data" is listed at 1 and at 2, and the later one wins: data/maps gets parent 2
    // and is stored as "maps", and data/x.dat gets folder 2. The second "data" itself still hangs
    // from the root, 0.
    plan.targetFolders = {"", "data", "data", "data/maps", "bin"};
    plan.targetFiles.resize(2);
    plan.targetFiles[0].path = "data/x.dat";
    plan.targetFiles[1].path = "data/maps/y";
    for (auto& f : plan.targetFiles) {
        f.hashLength = 16;
        // Bytes that differ from each other make a shifted or reversed digest visible.
        for (size_t i = 0; i < 16; ++i) f.hash[i] = uint8_t(0xA0 + i);
    }
    PlanBytes expected;
    // A default PlanBytes is not an empty plan, so the version names and the source folders are
    // emptied to match the plan above, which sets neither.
    expected.fromVersion = expected.toVersion = "";
    expected.folders[0].clear();
    expected.folders[1] = {{0, ""}, {0, "data"}, {0, "data"}, {2, "maps"}, {0, "bin"}};
    expected.files[1] = {{2, "x.dat", 0, 0, {}}, {3, "y", 0, 0, {}}};
    EXPECT_EQ(ToHex(writeBytes(plan)), ToHex(expected.bytes()));
}

// ---- malformed input and what the writer refuses

std::function<void()> reading(const std::function<void(PlanBytes&)>& change) {
    // Captures change by value because the parameter is a reference to a temporary that is gone by
    // the time the case runs. Each run builds a fresh sample, so no case sees the change made by
    // another.
    return [change] {
        PlanBytes bytes = samplePlanBytes();
        change(bytes);
        readBytes(bytes.bytes());
    };
}

// Starts from an empty plan, not from the sample, so a case has to supply the folders and files it
// needs.
std::function<void()> writing(const std::function<void(PatchPlan&)>& change) {
    return [change] {
        PatchPlan plan;
        change(plan);
        writeBytes(plan);
    };
}

// Replaces the whole list (0 local, 1 stream, 2 target) by one operation, which is why the
// messages speak of operation 0. A file number is four times the index plus the kind: 0 source, 1
// stream, 2 target, 3 memory buffer. So 7 is buffer 1 and 17 is stream 4.
void setCopy(PlanBytes& p, int list, std::array<uint64_t, 5> op) { p.copies[list] = {op}; }

TEST(PatchPlanFile, MalformedPlansFailWithTheirMessages) {
    // Two of these add up to exactly 2^63, the first span end that is refused, without overflowing
    // 64 bits.
    const uint64_t kHuge = uint64_t(1) << 62;
    const struct {
        const char* name;
        std::function<void()> action;
        std::string message;
    } cases[] = {
            {"signature", reading([](PlanBytes& p) { p.signature = "KPP1"; }),
             "File signature doesn't match KPP2. (KPP1)"},
            {"header version", reading([](PlanBytes& p) { p.header = 3; }), "Unsupported header version. (3)"},
            {"locale version", reading([](PlanBytes& p) { p.localeVersion[1] = 2; }),
             "Unsupported locale version. (2)"},
            {"folder version", reading([](PlanBytes& p) { p.folderVersion[0] = 2; }),
             "Unsupported folder version. (2)"},
            {"files version", reading([](PlanBytes& p) { p.fileVersion[1] = 7; }), "Unsupported Files version.(7)"},
            {"hash kind 5, no files", reading([](PlanBytes& p) { p.hashKind[0] = 5, p.files[0].clear(); }),
             "Unknown Hash"},
            {"stream version", reading([](PlanBytes& p) { p.streamVersion = 2; }),
             "Unsupported Stream Files version.(2)"},
            {"copy version", reading([](PlanBytes& p) { p.copyVersion[2] = 3; }),
             "Unsupported Copy Operation version. (3)"},
            {"writer: file without its folder", writing([](PatchPlan& p) {
                 // The root folder is in the list, but it does not stand in for the missing
                 // "maps": the parent must be listed under its exact path.
                 p.sourceFolders = {"", "data"};
                 p.sourceFiles.resize(1);
                 p.sourceFiles[0].path = "maps/x.dat";
             }),
             "Unexpected Path Cannot be found. (maps/x.dat)"},
            {"writer: folder without its parent", writing([](PatchPlan& p) {
                 p.targetFolders = {"", "data/maps"};
             }),
             "Unexpected Path Cannot be found. (data/maps)"},
            {"writer: files but no folders",
             writing([](PatchPlan& p) { p.targetFiles.resize(1), p.targetFiles[0].path = "c.dat"; }),
             "Unexpected Path Cannot be found. (c.dat)"},
            // Refusals of our own.
            {"first byte F8", [] { readBytes(samplePlanBytes().bytes().substr(0, 8) + "\xF8"); },
             "Malformed patch plan: a packed number begins with the byte 248"},
            {"ends early", [] { readBytes("KPP2\x01"); }, "Malformed patch plan: the file ends early"},
            {"parent not below its own", reading([](PlanBytes& p) { p.folders[1][2].first = 2; }),
             "Malformed patch plan: folder 2 names folder 2 as its parent"},
            {"parent after it", reading([](PlanBytes& p) { p.folders[1][1].first = 3; }),
             "Malformed patch plan: folder 1 names folder 3 as its parent"},
            {"root with a parent", reading([](PlanBytes& p) { p.folders[0][0].first = 1; }),
             "Malformed patch plan: folder 0 names folder 1 as its parent"},
            {"folder outside its list", reading([](PlanBytes& p) { p.files[1][0].folder = 4; }),
             "Malformed patch plan: file \"x.dat\" names folder 4 of 4"},
            {"absolute folder name", reading([](PlanBytes& p) { p.folders[0][1].second = "/etc"; }),
             "Malformed patch plan: an absolute path in name \"/etc\""},
            {"absolute file name", reading([](PlanBytes& p) { p.files[0][1].name = "/etc/passwd"; }),
             "Malformed patch plan: an absolute path in name \"/etc/passwd\""},
            {"parent component", reading([](PlanBytes& p) { p.files[1][1].name = "a/../../b"; }),
             "Malformed patch plan: a parent folder component in name \"a/../../b\""},
            {"parent folder name", reading([](PlanBytes& p) { p.folders[1][3].second = ".."; }),
             "Malformed patch plan: a parent folder component in name \"..\""},
            {"backslash separates", reading([](PlanBytes& p) { p.files[0][0].name = "x\\..\\..\\y"; }),
             "Malformed patch plan: a parent folder component in name \"x\\..\\..\\y\""},
            {"NUL in a name", reading([](PlanBytes& p) { p.files[0][0].name = std::string("x\0y", 3); }),
             "Malformed patch plan: a NUL byte in a name"},
            {"local reads a stream", reading([](PlanBytes& p) {
                 setCopy(p, 0, {1, 0, 1, 2, 0});
             }),
             "Malformed patch plan: local copy operation 0 reads a stream"},
            {"local reads a buffer, not in place", reading([](PlanBytes& p) {
                 setCopy(p, 0, {3, 0, 1, 2, 0});
             }),
             "Malformed patch plan: local copy operation 0 reads a memory buffer"},
            {"local writes a buffer, not in place", reading([](PlanBytes& p) {
                 setCopy(p, 0, {0, 0, 1, 7, 0});
             }),
             "Malformed patch plan: local copy operation 0 writes a memory buffer"},
            {"buffer 2 in place", reading([](PlanBytes& p) {
                 // 11 is 2 * 4 + 3, buffer 2. The in-place flag allows buffers, but only 0 and 1
                 // exist.
                 p.flags = 2, setCopy(p, 0, {0, 0, 1, 11, 0});
             }),
             "Malformed patch plan: local copy operation 0 writes memory buffer 2 of 2"},
            {"local writes a source", reading([](PlanBytes& p) {
                 setCopy(p, 0, {0, 0, 1, 4, 0});
             }),
             "Malformed patch plan: local copy operation 0 writes a source file"},
            {"source past its list", reading([](PlanBytes& p) {
                 setCopy(p, 0, {8, 0, 1, 2, 0});
             }),
             "Malformed patch plan: local copy operation 0 reads source file 2 of 2"},
            {"target past its list", reading([](PlanBytes& p) {
                 setCopy(p, 2, {2, 0, 1, 10, 0});
             }),
             "Malformed patch plan: target copy operation 0 writes target file 2 of 2"},
            {"stream past the locales", reading([](PlanBytes& p) {
                 setCopy(p, 1, {17, 0, 1, 2, 0});
             }),
             "Malformed patch plan: stream copy operation 0 reads stream 4 of 4"},
            {"stream reads a target", reading([](PlanBytes& p) {
                 setCopy(p, 1, {2, 0, 1, 2, 0});
             }),
             "Malformed patch plan: stream copy operation 0 reads a target file"},
            {"target reads a source", reading([](PlanBytes& p) {
                 setCopy(p, 2, {0, 0, 1, 2, 0});
             }),
             "Malformed patch plan: target copy operation 0 reads a source file"},
            {"source span past 2^63", reading([](PlanBytes& p) {
                 // The span ends at 2^63 - 4 + 4 = 2^63, one past the largest end allowed.
                 setCopy(p, 0, {0, kHuge * 2 - 4, 4, 2, 0});
             }),
             "Malformed patch plan: local copy operation 0 reads a span past 2^63 bytes"},
            {"target span past 2^63", reading([](PlanBytes& p) {
                 // The read covers 0 to 2^62 and is within the limit; only the write, from 2^62 to
                 // 2^63, is refused, so the message must name the write.
                 setCopy(p, 1, {1, 0, kHuge, 2, kHuge});
             }),
             "Malformed patch plan: stream copy operation 0 writes a span past 2^63 bytes"},
            {"size of 2^64 - 1", reading([](PlanBytes& p) {
                 // Taken as a signed number this size would be -1 and pass a simple comparison of
                 // the end with the limit. The write is just as long, but the read is reported
                 // first.
                 setCopy(p, 2, {2, 0, ~uint64_t(0), 2, 0});
             }),
             "Malformed patch plan: target copy operation 0 reads a span past 2^63 bytes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(c.action), c.message) << c.name;
    }

    // Within the limits: a stream of the last locale, buffers of an in-place plan, the widest span.
    auto fine = samplePlanBytes();
    fine.flags = 2;
    // With the in-place flag a local copy may read a buffer (3), write one (7), or go from one
    // buffer to the other.
    fine.copies[0] = {{{3, 0, 1, 2, 0}}, {{0, 0, 1, 7, 0}}, {{7, 0, 1, 3, 0}}};
    // 13 is 3 * 4 + 1, stream 3, the last of the four. Its span ends at 2^62 + 2^62 - 1 = 2^63 -
    // 1, the largest end accepted.
    fine.copies[1] = {{{13, kHuge, kHuge - 1, 2, 0}}};
    EXPECT_NO_THROW(readBytes(fine.bytes()));
}

TEST(PatchPlanFile, HugeCountFailsAtOnce) {
    // A count of 2^60 locales, followed by nothing: refused before anything is read or sized.
    std::string bytes = PlanBytes().bytes().substr(0, 4 + 4 + 3 + 8);
    // The byte 1 is the version of the locale section and the count follows it. 2^60 does not fit
    // in 59 bits, so it takes nine bytes; what remains after it is exactly the 64 letters, which
    // is the number in the message.
    bytes += "\x01" + packed(uint64_t(1) << 60) + std::string(64, 'a');
    EXPECT_EQ(failure([&] { readBytes(bytes); }),
              "Malformed patch plan: a count of 1152921504606846976 exceeds the 64 bytes left");
    // A string length past the end fails at the end, having read no more than there is.
    std::string longName = PlanBytes().bytes().substr(0, 4 + 4 + 3);
    // Here the large number stands where the first version name begins, so it is a string length.
    // It is not refused as a count; the read simply runs out after "abc".
    longName += packed(uint64_t(1) << 60) + "abc";
    EXPECT_EQ(failure([&] { readBytes(longName); }), "Malformed patch plan: the file ends early");
}

TEST(PatchPlanFile, DamagedPlansEndInRuntimeErrorOnly) {
    const std::string good = samplePlanBytes().bytes();
    ASSERT_NO_THROW(readBytes(good));
    // Each proper prefix must fail, the empty one and the one lacking only the last byte included:
    // no cut may pass for a shorter plan.
    for (size_t cut = 0; cut < good.size(); ++cut) {
        EXPECT_NE(failure([&] { readBytes(good.substr(0, cut)); }), "") << cut;
    }
    std::mt19937_64 random(153);
    for (int round = 0; round < 3000; ++round) {
        std::string damaged = good;
        // One to three bytes are changed. The XOR value lies between 1 and 255 and is never 0, so
        // a single change always alters its byte. Damage may still give a readable plan, which is
        // why a read without an exception is accepted too.
        for (int flips = 1 + int(random() % 3); flips > 0; --flips)
            damaged[random() % damaged.size()] ^= char(1 + random() % 255);
        try {
            readBytes(damaged);
        } catch (const std::runtime_error&) {
        } catch (const std::exception& e) {
            ADD_FAILURE() << "round " << round << ": " << e.what();
        }
    }
}

// A stream that takes some bytes and then refuses, as a full disk does.
class FullDisk : public std::streambuf {
public:
    // No buffer is ever set, so each character written reaches overflow and room counts bytes
    // exactly.
    explicit FullDisk(size_t room) : mRoom(room) {}

protected:
    int_type overflow(int_type c) override {
        // Returning eof makes the std::ostream on top set its bad bit. It does not throw by
        // default, so the writer has to look at the stream state to notice.
        if (mRoom == 0) return traits_type::eof();
        --mRoom;
        return c;
    }

private:
    size_t mRoom;
};

TEST(PatchPlanFile, FailedWriteIsAnError) {
    const PatchPlan plan = readBytes(samplePlanBytes().bytes());
    // 40 bytes are fewer than the sample plan needs, so the disk fills up in the middle of the
    // write.
    FullDisk disk(40);
    std::ostream out(&disk);
    EXPECT_EQ(failure([&] { writePatchPlan(plan, out); }), "Unable to write the patch plan");
}

}  // namespace
}  // namespace kvp::patchplan::test
