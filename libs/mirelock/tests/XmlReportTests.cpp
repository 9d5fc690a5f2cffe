// The XML report of every kind: framing, shared elements, the crash and assert
// contents, the per-kind order, and the compact pass.
#include "MirelockTestKit.h"

#include <quarn/test/TestAllocator.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace Quarn::Mirelock {
namespace {

using Kit::GenerateXml;
using Kit::MakeConfig;
using Kit::MakeRecord;
using Kit::MaskCreateTime;

// The exact start expected of a report, with no line break between it and the root element.
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Lets the tests pick stack addresses by number, so the expected hexadecimal text can be written
// down directly.
void* Address(uintptr_t value) { return reinterpret_cast<void*>(value); }

// Encodes through the same writer the reports use. The encoder must be destroyed before the text
// is read, because a last short group is written only then.
std::string Base64(const std::string& bytes) {
    Kit::StringWriter out;
    {
        Base64EncoderWriter encoder(&out);
        encoder.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    return out.text;
}

// Bytes the caller keeps alive, base64-encoded so that the XML stays well-formed.
std::string RandomContext(size_t rawBytes) {
    // The size is the seed, so the same size gives the same text on every run.
    std::mt19937 random(static_cast<unsigned>(rawBytes));
    std::string raw(rawBytes, '\0');
    for (char& c : raw) c = static_cast<char>(random());
    return Base64(raw);
}

// One report of each kind, filled so that every element has something to say.
struct Reports {
    MirelockConfig config = MakeConfig();
    // 99 bytes are 33 whole groups of three, which encode to 33 times 4 characters with no short
    // group at the end.
    std::string context = RandomContext(99);  // 132 characters of base64
    std::string dump = "memory dump bytes!";  // 18 bytes: no pending group
    // The raw characters "<" and "&" would break the XML. The report parses only because the
    // condition is written as base64.
    std::string condition = "x < 3 && y > 4";
    // 381 bytes are 127 whole groups, or 508 characters of base64, so the cut text ends on a group
    // boundary.
    std::string message = std::string(500, 'm');  // longer than the encoder's 381
    std::string function = "void Game::Tick(float)";

    CrashData crash = MakeRecord<CrashData>();
    AssertData assertion = MakeRecord<AssertData>();
    DesyncData desync = MakeRecord<DesyncData>();
    ServerData server = MakeRecord<ServerData>();
    SessionData boot = MakeRecord<SessionData>();
    SessionData game = MakeRecord<SessionData>();
    SessionData login = MakeRecord<SessionData>();

    // The records are given pointers into the string members above, so those strings have to live
    // as long as the records do. Keeping both in one object ensures this for the length of a test.
    Reports() {
        config.SetOptIn(true);
        config.SetModuleInfo("modules");
        crash.mContextData = context.c_str();
        crash.mCategoryId = "crash-category";
        // The two stacks get different addresses so that a mix-up between the stack and
        // absolutestack elements shows in the text.
        crash.mStack[0] = Address(0x1234);
        crash.mStackCount = 1;
        crash.mAbsoluteStack[0] = Address(0x401234);
        crash.mAbsoluteStackCount = 1;
        crash.mpMemoryDump = reinterpret_cast<const uint8_t*>(dump.data());
        crash.mMemoryDumpSize = static_cast<uint32_t>(dump.size());
        ThreadInfo thread;
        thread.SetId(1);
        thread.SetName("main");
        crash.AddThread(thread);

        assertion.mContextData = context.c_str();
        assertion.mCondition = condition.c_str();
        assertion.mMessage = message.c_str();
        assertion.mFunction = function.c_str();
        assertion.mFile = "Game.cpp";
        assertion.mLine = 77;
        assertion.mSeverity = kSeverityError;

        // A desync carries its context in its own field, and it comes out under its own tag,
        // desyncdata.
        desync.mDesyncData = context.c_str();
        desync.mCategoryId = "desync-category";
        desync.mDesyncId = "desync-id";
        desync.mGroup = -3;

        server.mContextData = MakeSharedText(context.c_str());
        server.mCategoryId = "server-category";
        server.mServerName = "name";
        server.mServerType = "type";
        server.mErrorKind = kServerConnectionFailure;

        // Server and session records take shared text instead of a plain pointer, so each session
        // gets its own shared object with the same content.
        for (SessionData* session : {&boot, &game, &login}) session->mContextData = MakeSharedText(context.c_str());
        boot.mSessionType = kSessionBoot;
        game.mSessionType = kSessionGameStart;
        login.mSessionType = kSessionLogin;
        // Of the three sessions the login alone gets a server type and name, and its report alone
        // is expected to contain these two elements.
        login.mServerType = "login-type";
        login.mServerName = "login-name";
    }
};

// What xml.dom.minidom makes of a report.
struct Parsed {
    std::string root;
    // Tag names in document order, repeats included, so a wrong order or a doubled element fails
    // the comparison.
    std::vector<std::string> children;
    std::map<std::string, std::string> text;     // direct children's text
    std::map<std::string, std::string> decoded;  // base64-decoded by python
};

// The script prints one "file" line per document with its root and children, then a "text" line
// per child and a "b64" line for encoded children that have text. Contents travel as hex so that
// spaces and line breaks in them can't split a line or a field, and "-" stands for an empty text.
// validate=True makes python fail on characters outside the base64 alphabet instead of skipping
// them.
constexpr const char* kMinidom = R"(
import sys, base64, os
from xml.dom import minidom
for path in sys.argv[1:]:
    root = minidom.parse(path).documentElement
    kids = [n for n in root.childNodes if n.nodeType == n.ELEMENT_NODE]
    print('file', os.path.basename(path), root.tagName, ','.join(k.tagName for k in kids))
    for k in kids:
        text = ''.join(t.data for t in k.childNodes if t.nodeType == t.TEXT_NODE)
        print('text', k.tagName, text.encode().hex() or '-')
        if k.tagName in ('contextdata', 'desyncdata', 'condition', 'message', 'function', 'memdump') and text:
            print('b64', k.tagName, base64.b64decode(text, validate=True).hex())
)";

// Writes the documents to a temporary directory, has a single python run parse them, and rebuilds
// one Parsed per file name from the printed lines. A document that is not well-formed raises an
// exception in python, so the run fails and later documents have no entry.
std::map<std::string, Parsed> ParseWithMinidom(const std::map<std::string, std::string>& documents) {
    Quarn::Test::TempDir dir("mirelock-xml");
    std::vector<std::string> paths;
    for (const auto& [name, text] : documents) {
        Quarn::Test::WriteFile(dir / name, text);
        paths.push_back(dir / name);
    }
    const auto result = Quarn::Test::RunPython(kMinidom, paths);
    EXPECT_TRUE(result.ok()) << result.err;
    std::map<std::string, Parsed> parsed;
    // Points at the entry of the last "file" line; the text and b64 lines that follow belong to
    // it. Adding further entries to a std::map does not move existing ones, so the pointer stays
    // valid.
    Parsed* current = nullptr;
    for (const std::string& line : Quarn::Test::Lines(result.out)) {
        std::istringstream in(line);
        std::string kind, a, b, c;
        in >> kind >> a >> b;
        if (kind == "file") {
            in >> c;
            current = &parsed[a];
            current->root = b;
            std::stringstream list(c);
            for (std::string child; std::getline(list, child, ',');) current->children.push_back(child);
        } else if (current != nullptr) {
            // "-" is turned back into an empty text, which keeps an empty element distinct from
            // one that is absent from the map.
            std::string bytes = b == "-" ? std::string() : Quarn::Test::FromHexString(b);
            (kind == "text" ? current->text : current->decoded)[a] = bytes;
        }
    }
    return parsed;
}

// Splits like the reader above splits its child list: an empty list gives no items, and a trailing
// comma adds none.
std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    return out;
}

// The common start of the reports whose root is "report". It ends in a comma so that the rest of a
// list can be appended directly. Sessions have a different order and no createtime, so their lists
// are spelled out.
const std::string kHead = "version,sdkversion,sessionid,type,sku,createtime,buildsignature,";

TEST(XmlReportOracle, EveryKindParsesWithItsChildrenInOrder) {
    Reports r;
    CrashReportGenerator crash;
    AssertReportGenerator assertion;
    DesyncReportGenerator desync;
    ServerReportGenerator server;
    SessionReportGenerator session;
    // A copy that differs in one flag. With it off, the absolutestack element disappears
    // altogether instead of staying empty.
    MirelockConfig relative = r.config;
    relative.mAbsoluteStack = false;

    const struct {
        const char* name;
        ReportGenerator* generator;
        BugData* record;
        const MirelockConfig* config;
        std::string root;
        std::string children;
    } cases[] = {
            {"crash.xml", &crash, &r.crash, &r.config, "report",
             kHead + "systemconfig,categoryid,stack,absolutestack,threads,screenshot,memdump,moduleinfo,"
                     "optinstate,uniqueidentifiers,contextdata"},
            {"crash-relative.xml", &crash, &r.crash, &relative, "report",
             kHead + "systemconfig,categoryid,stack,threads,screenshot,memdump,moduleinfo,optinstate,"
                     "uniqueidentifiers,contextdata"},
            {"assert.xml", &assertion, &r.assertion, &r.config, "report",
             kHead + "systemconfig,categoryid,condition,message,file,line,function,optinstate,"
                     "uniqueidentifiers,severity,screenshot,moduleinfo,stack,absolutestack,contextdata"},
            {"desync.xml", &desync, &r.desync, &r.config, "report",
             kHead + "systemconfig,categoryid,desyncid,desyncgroup,screenshot,optinstate,uniqueidentifiers,"
                     "desyncdata"},
            {"server.xml", &server, &r.server, &r.config, "report",
             kHead + "categoryid,servertype,servername,servererror,screenshot,optinstate,uniqueidentifiers,"
                     "contextdata"},
            {"boot.xml", &session, &r.boot, &r.config, "session",
             "version,sdkversion,sku,buildsignature,sessionid,type,optinstate,uniqueidentifiers,contextdata"},
            {"game.xml", &session, &r.game, &r.config, "session",
             "version,sdkversion,sku,buildsignature,sessionid,type,optinstate,uniqueidentifiers,contextdata"},
            {"login.xml", &session, &r.login, &r.config, "session",
             "version,sdkversion,sku,buildsignature,sessionid,type,optinstate,uniqueidentifiers,contextdata,"
             "servertype,servername"},
    };
    // The reports are collected first and parsed together, so python starts once for the whole
    // table.
    std::map<std::string, std::string> documents;
    for (const auto& c : cases) {
        const auto generated = GenerateXml(*c.generator, *c.record, *c.config);
        ASSERT_TRUE(generated.ok) << c.name;
        documents[c.name] = generated.text;
        EXPECT_EQ(generated.text.rfind(kDeclaration, 0), 0u) << c.name;
        // The end tag is the root's name plus "</" and ">", and the line break adds two more
        // characters, hence the 5. For "report" that makes 11.
        EXPECT_EQ(generated.text.substr(generated.text.size() - c.root.size() - 5), "</" + c.root + ">\r\n");
    }
    const auto parsed = ParseWithMinidom(documents);
    for (const auto& c : cases) {
        // A fatal check, since the lookup on the following line would throw for a missing
        // document.
        ASSERT_EQ(parsed.count(c.name), 1u) << c.name;
        const Parsed& p = parsed.at(c.name);
        EXPECT_EQ(p.root, c.root) << c.name;
        EXPECT_EQ(p.children, Split(c.children)) << c.name;
        EXPECT_EQ(p.text.at("version"), "2");
        EXPECT_EQ(p.text.at("sdkversion"), "20.4.1.1.0");
        EXPECT_EQ(p.text.at("sessionid"), Kit::kSessionId);
        EXPECT_EQ(p.text.at("sku"), Kit::kSku);
        EXPECT_EQ(p.text.at("buildsignature"), Kit::kBuildSignature);
        EXPECT_EQ(p.text.at("optinstate"), "true");
        // The record's address decides which tag holds the context, as the desync case is the only
        // one that uses desyncdata.
        const std::string contextTag = c.record == &r.desync ? "desyncdata" : "contextdata";
        EXPECT_EQ(p.text.at(contextTag), r.context) << c.name;
        // A decoded entry exists only if python accepted the text as strict base64, so this also
        // checks the encoding.
        EXPECT_EQ(p.decoded.count(contextTag), 1u) << c.name;
    }

    const Parsed& a = parsed.at("assert.xml");
    EXPECT_EQ(a.text.at("type"), "assert");
    EXPECT_EQ(a.decoded.at("condition"), r.condition);
    EXPECT_EQ(a.decoded.at("message"), r.message.substr(0, 381));  // cut before encoding
    EXPECT_EQ(a.decoded.at("function"), r.function);
    EXPECT_EQ(a.text.at("file"), "Game.cpp");
    EXPECT_EQ(a.text.at("line"), "77");
    EXPECT_EQ(a.text.at("severity"), "ERROR");
    // No category was set on the assertion. It is built from the file and the line, joined by a
    // colon.
    EXPECT_EQ(a.text.at("categoryid"), "Game.cpp:77");
    EXPECT_EQ(a.text.at("moduleinfo"), "modules");

    const Parsed& crashReport = parsed.at("crash.xml");
    EXPECT_EQ(crashReport.text.at("type"), "crash");
    // The crash has a stack as well as a category text, and the given text wins.
    EXPECT_EQ(crashReport.text.at("categoryid"), "crash-category");
    // Each address is written with a space in front, so the list starts with one too.
    EXPECT_EQ(crashReport.text.at("stack"), " 0x1234");
    EXPECT_EQ(crashReport.text.at("absolutestack"), " 0x401234");
    EXPECT_EQ(crashReport.decoded.at("memdump"), r.dump);
    EXPECT_EQ(crashReport.text.at("screenshot"), "");
    EXPECT_EQ(parsed.at("desync.xml").text.at("desyncgroup"), "-3");
    EXPECT_EQ(parsed.at("desync.xml").text.at("desyncid"), "desync-id");
    EXPECT_EQ(parsed.at("server.xml").text.at("servererror"), "connectionfailure");
    EXPECT_EQ(parsed.at("server.xml").text.at("type"), "server");
    EXPECT_EQ(parsed.at("boot.xml").text.at("type"), "boot");
    EXPECT_EQ(parsed.at("game.xml").text.at("type"), "game");
    // A login session reports the type "server", the same word as a server report. The root
    // element still tells them apart.
    EXPECT_EQ(parsed.at("login.xml").text.at("type"), "server");
    EXPECT_EQ(parsed.at("login.xml").text.at("servername"), "login-name");
}

TEST(XmlReport, CrashFramingAndSharedElements) {
    Reports r;
    // The fixture turns opt-in on, so it has to be turned off again to see the elements that
    // depend on it come out empty.
    r.config.SetOptIn(false);
    CrashReportGenerator generator;
    const auto generated = GenerateXml(generator, r.crash, r.config);
    ASSERT_TRUE(generated.ok);
    const std::string& xml = generated.text;
    EXPECT_EQ(std::strlen(kDeclaration), 38u);
    // rfind with position 0 can match only at the very start, so this tests a prefix without
    // searching the rest of the text.
    EXPECT_EQ(xml.rfind(std::string(kDeclaration) +
                                "<report><version>2</version><sdkversion>20.4.1.1.0</sdkversion><sessionid>",
                        0),
              0u);
    EXPECT_EQ(xml.substr(xml.size() - 11), "</report>\r\n");
    const std::string masked = MaskCreateTime(xml);
    // The creation time is replaced by T, which allows one fixed string to cover the whole run of
    // shared elements and catch anything slipped in between them.
    EXPECT_NE(masked.find(std::string("<sessionid>") + Kit::kSessionId + "</sessionid><type>crash</type><sku>" +
                          Kit::kSku + "</sku><createtime>T</createtime><buildsignature>" + Kit::kBuildSignature +
                          "</buildsignature><systemconfig>{\"Device Type\": 0,"),
              std::string::npos);
    // Opt-in off: no context data, no user id, an empty screenshot.
    EXPECT_NE(masked.find("<screenshot></screenshot>"), std::string::npos);
    EXPECT_NE(masked.find("<optinstate>false</optinstate><uniqueidentifiers><hasheddeviceid>device-hash"
                          "</hasheddeviceid><hasheduserid></hasheduserid></uniqueidentifiers>"
                          "<contextdata></contextdata></report>"),
              std::string::npos);
}

TEST(XmlReport, ProductionModeBlanksTheDeviceSkuAndTextsStayUnescaped) {
    Reports r;
    SystemConfig system;
    system.SetDeviceSku("DEVICE");
    r.config.SetSystemConfig(system);
    r.crash.mCategoryId = "a<b&c";
    CrashReportGenerator generator;
    // The same record and system configuration are rendered in both modes, so the mode alone
    // explains why the device sku is there in one report and blank in the other.
    r.config.mMode = kModeTest;
    EXPECT_NE(GenerateXml(generator, r.crash, r.config).text.find("\"Device Sku\": \"DEVICE\""), std::string::npos);
    r.config.mMode = kModeProduction;
    const std::string xml = GenerateXml(generator, r.crash, r.config).text;
    EXPECT_NE(xml.find("\"Device Sku\": \"\""), std::string::npos);
    EXPECT_NE(xml.find("<categoryid>a<b&c</categoryid>"), std::string::npos);
}

// Base addresses of the loaded images, read from the loader's list.
std::vector<uintptr_t> ImageBases() {
    std::vector<uintptr_t> bases;
    // The callback can't capture anything because the loader's interface takes a plain function
    // pointer; the vector is handed through the void pointer instead. Returning 0 continues with
    // the next image.
    dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* out) {
                static_cast<std::vector<uintptr_t>*>(out)->push_back(info->dlpi_addr);
                return 0;
            },
            &bases);
    return bases;
}

// The base of the image that holds address, from dl_iterate_phdr's segments.
uintptr_t BaseOf(const void* address) {
    // Carries the question and the answer through the void pointer. The base stays 0 when no image
    // holds the address.
    struct Search {
        uintptr_t address;
        uintptr_t base = 0;
    } search{reinterpret_cast<uintptr_t>(address)};
    dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* data) {
                auto* s = static_cast<Search*>(data);
                for (int i = 0; i < info->dlpi_phnum; ++i) {
                    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                    // Only PT_LOAD entries describe memory that is mapped; the other entries can
                    // overlap them or occupy no memory.
                    if (ph.p_type != PT_LOAD) continue;
                    // Segment addresses are relative to the image's load address. An image at
                    // 0x5000 with a segment at 0x1000 of size 0x800 covers 0x6000 up to, but not
                    // including, 0x6800, and an address in there yields the base 0x5000.
                    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                    if (s->address >= start && s->address < start + ph.p_memsz) {
                        s->base = info->dlpi_addr;
                        // A value other than 0 ends the walk, so the first matching image is kept.
                        return 1;
                    }
                }
                return 0;
            },
            &search);
    return search.base;
}

// RTLD_NOLOAD gives a handle only for a library that is already in the process. Closing it drops
// just the reference taken here, so the library stays loaded and the returned address stays valid.
// A missing library or symbol gives null.
void* Symbol(const char* library, const char* name) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    void* symbol = handle ? dlsym(handle, name) : nullptr;
    if (handle) dlclose(handle);
    return symbol;
}

// Returns the text of the first element with this name. "(none)" marks a missing element, because
// an empty string is a valid content. The search includes the "<", so "stack" does not match
// inside "absolutestack", and a tag with attributes, such as a thread entry, is not found.
std::string Element(const std::string& xml, const std::string& name) {
    const std::string open = "<" + name + ">";
    const size_t start = xml.find(open);
    const size_t end = xml.find("</" + name + ">", start);
    if (start == std::string::npos || end == std::string::npos) return "(none)";
    return xml.substr(start + open.size(), end - start - open.size());
}

// Writes at least two digits without a prefix: 0 gives "00", 0xab gives "ab" and 0x1234 gives
// "1234". The expected offsets are built with it.
std::string Hex(uintptr_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%02lx", static_cast<unsigned long>(value));
    return text;
}

// Without a category text the category is built from the first stack frames, as absolute addresses
// or as offsets from the base of the image that holds each frame. With neither a text nor a stack
// it is "0x00".
TEST(XmlReport, CrashCategoryIdTable) {
    void* inLibc = Symbol("libc.so.6", "getpid");
    void* inLibstdcxx = Symbol("libstdc++.so.6", "_ZSt9terminatev");
    ASSERT_NE(inLibc, nullptr);
    ASSERT_NE(inLibstdcxx, nullptr);
    // The offset case needs two images with different bases; otherwise a generator that subtracts
    // one base from all frames would pass too.
    ASSERT_NE(BaseOf(inLibc), BaseOf(inLibstdcxx));
    ASSERT_GT(ImageBases().size(), 2u);

    const MirelockConfig base = MakeConfig();
    CrashReportGenerator generator;
    struct Case {
        const char* name;
        // Changes a fresh record and configuration, so a row contains only what makes it differ
        // from the defaults.
        std::function<void(CrashData&, MirelockConfig&)> fill;
        std::string expected;
    };
    const std::vector<Case> cases = {
            {"no stack and no text", [](CrashData&, MirelockConfig&) {}, "0x00"},
            {"an empty text", [](CrashData& c, MirelockConfig&) { c.mCategoryId = ""; }, "0x00"},
            {"the given text", [](CrashData& c, MirelockConfig&) { c.mCategoryId = "given"; }, "given"},
            {"three frames, absolute",
             [](CrashData& c, MirelockConfig& config) {
                 // Ten frames are filled and three are asked for, so the expected text proves that
                 // the limit is applied and not the stack's length.
                 for (int i = 0; i < 10; ++i) c.mStack[i] = Address(0x7f0000001000 + 0x10 * i);
                 c.mStackCount = 10;
                 config.SetCategoryFrames(3);
             },
             " 0x7f0000001000 0x7f0000001010 0x7f0000001020"},
            {"three frames, offsets from two libraries' bases",
             [&](CrashData& c, MirelockConfig& config) {
                 c.mStack[0] = inLibc;
                 c.mStack[1] = inLibstdcxx;
                 // A frame from the first library again, one byte further on. The base has to be
                 // looked up anew for every frame, since the one before belongs to the other
                 // library.
                 c.mStack[2] = static_cast<char*>(inLibc) + 1;
                 for (int i = 3; i < 10; ++i) c.mStack[i] = inLibc;
                 c.mStackCount = 10;
                 config.SetCategoryFrames(3);
                 config.mAbsoluteStack = false;
             },
             " 0x" + Hex(reinterpret_cast<uintptr_t>(inLibc) - BaseOf(inLibc)) + " 0x" +
                     Hex(reinterpret_cast<uintptr_t>(inLibstdcxx) - BaseOf(inLibstdcxx)) + " 0x" +
                     Hex(reinterpret_cast<uintptr_t>(inLibc) + 1 - BaseOf(inLibc))},
            {"more frames than the stack holds",
             [](CrashData& c, MirelockConfig& config) {
                 c.mStack[0] = Address(0xab);
                 c.mStackCount = 1;
                 // Asking for five frames with one on the stack prints that one. The slots beyond
                 // the stack count are not read as frames.
                 config.SetCategoryFrames(5);
             },
             " 0xab"},
            {"an address of 0 prints two digits",
             [](CrashData& c, MirelockConfig&) {
                 // A null frame still counts as a frame and is printed with the leading space.
                 // That sets " 0x00" apart from the "0x00" of a crash without any stack.
                 c.mStack[0] = nullptr;
                 c.mStackCount = 1;
             },
             " 0x00"},
    };
    for (const Case& c : cases) {
        CrashData crash = MakeRecord<CrashData>();
        // Copied for each case, so that frame limits and the absolute flag set by one row don't
        // reach the next.
        MirelockConfig config = base;
        c.fill(crash, config);
        const auto generated = GenerateXml(generator, crash, config);
        ASSERT_TRUE(generated.ok) << c.name;
        EXPECT_EQ(Element(generated.text, "categoryid"), c.expected) << c.name;
    }
}

TEST(XmlReport, StacksThreadsAndMemoryDump) {
    MirelockConfig config = MakeConfig();
    CrashData crash = MakeRecord<CrashData>();
    crash.mStack[0] = Address(0x10);
    crash.mStack[1] = Address(0xabcdef);
    crash.mStackCount = 2;
    ThreadInfo main;
    main.SetId(42);
    main.SetName("main");
    main.SetPc(Address(0x7fff0000));
    main.SetCrashed(true);
    main.AddAddress(Address(0x7fff1000));
    main.AddAddress(Address(0x7fff2000));
    crash.AddThread(main);
    ThreadInfo worker;
    // The largest 64-bit unsigned value, which shows that ids are printed without a sign and
    // without being cut to 32 bits.
    worker.SetId(18446744073709551615ull);
    worker.SetName("worker");
    crash.AddThread(worker);
    // The group "abc" is written at once and "d" waits. The report has to flush the encoder before
    // it writes the end tag, or these last four characters would land behind it or be lost.
    const std::string dump = "abcd";  // one byte left for the flush
    crash.mpMemoryDump = reinterpret_cast<const uint8_t*>(dump.data());
    crash.mMemoryDumpSize = 4;
    CrashReportGenerator generator;

    std::string xml = GenerateXml(generator, crash, config).text;
    EXPECT_EQ(Element(xml, "stack"), " 0x10 0xabcdef");
    EXPECT_EQ(Element(xml, "absolutestack"), "");
    // Thread addresses are hexadecimal without "0x" and at least two digits long, ids are decimal.
    // The worker has no addresses, so its "address" list is left out instead of being written as
    // an empty list.
    EXPECT_EQ(Element(xml, "threads"),
              "<thread pc=\"7fff0000\" id=\"42\">{\"name\": \"main\",\"address\": [7fff1000,7fff2000],"
              "\"isCrashed\": 1}</thread>"
              "<thread pc=\"00\" id=\"18446744073709551615\">{\"name\": \"worker\",\"isCrashed\": 0}</thread>");
    // No "=": the last byte ends in two "A".
    EXPECT_EQ(Element(xml, "memdump"), "YWJjZAAA");

    // Twenty addresses do not fit the 255 characters of an entry's rest: it is cut.
    CrashData full = MakeRecord<CrashData>();
    ThreadInfo busy;
    busy.SetId(1);
    // Each address has 12 digits, so twenty of them with 19 commas need 259 characters before the
    // key and the brackets are counted.
    for (int i = 0; i < 20; ++i) busy.AddAddress(Address(0x7fffffff0000 + i));
    full.AddThread(busy);
    ThreadInfo later;
    later.SetId(5);
    // Stored directly into slot 2 to leave a gap at slot 1, which adding threads in the usual way
    // would not produce.
    full.mThreads[2] = later;
    full.mThreadCount = 3;  // the list ends at the thread without id before it
    xml = GenerateXml(generator, full, config).text;
    const std::string threads = Element(xml, "threads");
    // The start tag has attributes, so the body is found by the first ">" and not by the tag's
    // full text.
    const size_t open = threads.find('>') + 1;
    const std::string body = threads.substr(open, threads.find("</thread>") - open);
    EXPECT_EQ(body.rfind("{\"name\": \"\",", 0), 0u);
    // The 255 characters count from after the name part. The entry is cut there, yet the end tag
    // still follows, so the element itself stays closed.
    EXPECT_EQ(body.size(), std::strlen("{\"name\": \"\",") + 255);
    // The search starts at 1 to step over the first entry at position 0; a second one would mean
    // the later thread had been written.
    EXPECT_EQ(threads.find("<thread", 1), std::string::npos);

    // A thread list that starts with id 0 is empty; the memory-dump flag off empties it.
    CrashData empty = MakeRecord<CrashData>();
    empty.mThreadCount = 3;
    // A valid dump is supplied on purpose, so the empty memdump element can only come from the
    // flag.
    empty.mpMemoryDump = crash.mpMemoryDump;
    empty.mMemoryDumpSize = 4;
    config.mMemoryDump = false;
    xml = GenerateXml(generator, empty, config).text;
    EXPECT_EQ(Element(xml, "threads"), "");
    EXPECT_EQ(Element(xml, "memdump"), "");
}

// A record with none of the assert fields set still yields a complete report, because these
// elements have replacement texts instead of failing like a null sku does.
TEST(XmlReport, AssertFallbacks) {
    MirelockConfig config = MakeConfig();
    AssertData assertion = MakeRecord<AssertData>();
    AssertReportGenerator generator;
    const std::string xml = GenerateXml(generator, assertion, config).text;
    // The fallbacks are encoded too, with "=" padding.
    EXPECT_EQ(Element(xml, "condition"), "ZmFsc2U=");
    EXPECT_EQ(Element(xml, "message"), "W0ZBVEFMXSBBU1NFUlQgUmVwb3J0ZWQ=");
    EXPECT_EQ(Element(xml, "function"), "VW5rbm93biBGdW5jdGlvbg==");
    EXPECT_EQ(Element(xml, "file"), "Unknown File");
    EXPECT_EQ(Element(xml, "line"), "-1");
    EXPECT_EQ(Element(xml, "severity"), "");
    // The category uses the file pointer itself and not the replacement text of the file element,
    // so a null file shows up as "(null)".
    EXPECT_EQ(Element(xml, "categoryid"), "(null):-1");
    EXPECT_EQ(Element(xml, "stack"), "");

    // Values 1 to 4 have a name. Others, below or above, give an empty element and don't fail the
    // report.
    const struct {
        int32_t severity;
        const char* text;
    } severities[] = {{1, "FATAL"}, {2, "WARNING"}, {3, "ERROR"}, {4, "FAILURE"}, {5, ""}, {-1, ""}};
    for (const auto& s : severities) {
        assertion.mSeverity = s.severity;
        EXPECT_EQ(Element(GenerateXml(generator, assertion, config).text, "severity"), s.text);
    }
}

// A generator stops at the first thing it can't write and returns false, leaving what it wrote so
// far. The end of the text therefore shows how far it came; in most rows that is just after the
// start tag of the element that failed.
TEST(XmlReport, FailuresTable) {
    CrashReportGenerator crash;
    DesyncReportGenerator desync;
    ServerReportGenerator server;
    SessionReportGenerator session;
    const MirelockConfig config = MakeConfig();
    struct Case {
        const char* name;
        // The record is created inside the function and is used up before it returns, so no row
        // depends on the lifetime of another's data.
        std::function<Kit::Generated()> run;
        std::string endsWith;
    };
    const std::vector<Case> cases = {
            {"a null sku fails after the sku start tag",
             [&] {
                 CrashData record = MakeRecord<CrashData>();
                 record.mSku = nullptr;
                 return GenerateXml(crash, record, config);
             },
             "</type><sku>"},
            {"a null build signature",
             [&] {
                 CrashData record = MakeRecord<CrashData>();
                 record.mBuildSignature = nullptr;
                 return GenerateXml(crash, record, config);
             },
             "<buildsignature>"},
            {"the smallest desync group",
             [&] {
                 DesyncData record = MakeRecord<DesyncData>();
                 // The report stops before the desyncgroup start tag, unlike the null texts, whose
                 // start tag is already written. INT_MIN has no positive counterpart in 32 bits,
                 // so turning the sign around would overflow.
                 record.mGroup = INT_MIN;
                 return GenerateXml(desync, record, config);
             },
             "<desyncid></desyncid>"},
            {"a login without server name",
             [&] {
                 SessionData record = MakeRecord<SessionData>();
                 record.mSessionType = kSessionLogin;
                 // The type is set so that the missing name alone causes the failure, after the
                 // complete servertype element.
                 record.mServerType = "t";
                 return GenerateXml(session, record, config);
             },
             "<servertype>t</servertype><servername>"},
            {"a server report without category",
             [&] {
                 ServerData record = MakeRecord<ServerData>();
                 // Name and type are given, which leaves the category as the one missing text. A
                 // server report requires it, while a crash builds one itself.
                 record.mServerName = "n";
                 record.mServerType = "t";
                 return GenerateXml(server, record, config);
             },
             "</buildsignature><categoryid>"},
            {"a record of another kind",
             [&] {
                 // A generator refuses a record of a kind that isn't its own. The empty ending
                 // matches any text, so this row checks the failure alone.
                 DesyncData record = MakeRecord<DesyncData>();
                 return GenerateXml(crash, record, config);
             },
             ""},
    };
    for (const Case& c : cases) {
        const auto generated = c.run();
        EXPECT_FALSE(generated.ok) << c.name;
        EXPECT_GE(generated.text.size(), c.endsWith.size()) << c.name;
        EXPECT_EQ(generated.text.substr(generated.text.size() - c.endsWith.size()), c.endsWith) << c.name;
    }

    // A missing writer or configuration writes nothing; a refusing writer ends the report.
    CrashData record = MakeRecord<CrashData>();
    EXPECT_FALSE(crash.GenerateXml(nullptr, &record, &config, true));
    Kit::StringWriter writer;
    EXPECT_FALSE(crash.GenerateXml(&writer, &record, nullptr, true));
    EXPECT_TRUE(writer.text.empty());
    // The declaration alone takes 38 of these 100 bytes, so the buffer runs out early in the
    // report. The writer refuses the first piece that doesn't fit, and the generator has to return
    // that as a failure.
    char small[100];
    ReportMemoryWriter tight(small, sizeof small);
    EXPECT_FALSE(crash.GenerateXml(&tight, &record, &config, true));
    EXPECT_LE(tight.GetUsed(), 100);
}

TEST(XmlReport, SessionAndServerRows) {
    const MirelockConfig config = MakeConfig();
    SessionReportGenerator session;
    SessionData game = MakeRecord<SessionData>();
    game.mSessionType = kSessionGameStart;
    // A server name on a session that isn't a login is neither written nor treated as an error.
    game.mServerName = "ignored";
    const auto generated = GenerateXml(session, game, config);
    ASSERT_TRUE(generated.ok);
    // Session reports have no creation time, so the complete text can be compared without masking.
    EXPECT_EQ(generated.text, std::string(kDeclaration) +
                                      "<session><version>2</version><sdkversion>20.4.1.1.0</sdkversion><sku>" +
                                      Kit::kSku + "</sku><buildsignature>" + Kit::kBuildSignature +
                                      "</buildsignature><sessionid>" + Kit::kSessionId +
                                      "</sessionid><type>game</type><optinstate>false</optinstate><uniqueidentifiers>"
                                      "<hasheddeviceid>device-hash</hasheddeviceid><hasheduserid></hasheduserid>"
                                      "</uniqueidentifiers><contextdata></contextdata></session>\r\n");
    SessionData other = MakeRecord<SessionData>();
    // An unknown session type leaves the type element empty and the rest of the report is still
    // written.
    other.mSessionType = 7;
    EXPECT_EQ(Element(GenerateXml(session, other, config).text, "type"), "");

    ServerReportGenerator server;
    ServerData record = MakeRecord<ServerData>();
    record.mCategoryId = "c";
    record.mServerName = "n";
    record.mServerType = "t";
    // Kinds 0 and 1 have fixed words that take precedence over the error text. With -1 the text
    // itself is written, and a null text gives an empty element instead of a failure.
    const struct {
        int32_t kind;
        const char* errorText;
        const char* expected;
    } kinds[] = {{0, "x", "connectionfailure"}, {1, "x", "disconnect"}, {-1, "refused", "refused"}, {-1, nullptr, ""}};
    for (const auto& k : kinds) {
        record.mErrorKind = k.kind;
        record.mErrorText = k.errorText;
        EXPECT_EQ(Element(GenerateXml(server, record, config).text, "servererror"), k.expected) << k.kind;
    }
}

// Runs one kind with opt-in on (or off) and 100 bytes of context data.
struct KindRun {
    std::string name;
    std::string contextTag;
    // Puts the context into the field this kind uses, and in the form it needs, so that the loop
    // can treat the kinds alike.
    std::function<void(const char* context)> attach;
    ReportGenerator* generator;
    BugData* record;
};

// A compact pass writes the context's start and end tags with nothing between them and remembers
// the offset where the context belongs. A sender can then stream the context separately: the text
// up to the offset, the context, and the rest together give the full report.
TEST(XmlReport, CompactPassLeavesTheContextOutAtItsOffset) {
    const std::string context(100, 'k');
    CrashReportGenerator crashGenerator;
    AssertReportGenerator assertGenerator;
    DesyncReportGenerator desyncGenerator;
    ServerReportGenerator serverGenerator;
    SessionReportGenerator sessionGenerator;
    CrashData crash = MakeRecord<CrashData>();
    AssertData assertion = MakeRecord<AssertData>();
    DesyncData desync = MakeRecord<DesyncData>();
    ServerData server = MakeRecord<ServerData>();
    // The server report fails without a category, a name and a type, so they are all given the
    // same short text.
    server.mCategoryId = server.mServerName = server.mServerType = "s";
    SessionData session = MakeRecord<SessionData>();
    // A login writes servertype and servername after the context, so here the offset is followed
    // by more elements than just the closing tags.
    session.mSessionType = kSessionLogin;
    session.mServerName = session.mServerType = "s";
    const std::vector<KindRun> kinds = {
            {"crash", "contextdata", [&](const char* c) { crash.mContextData = c; }, &crashGenerator, &crash},
            {"assert", "contextdata", [&](const char* c) { assertion.mContextData = c; }, &assertGenerator, &assertion},
            {"desync", "desyncdata", [&](const char* c) { desync.mDesyncData = c; }, &desyncGenerator, &desync},
            {"server", "contextdata", [&](const char* c) { server.mContextData = MakeSharedText(c); }, &serverGenerator,
             &server},
            {"session", "contextdata", [&](const char* c) { session.mContextData = MakeSharedText(c); },
             &sessionGenerator, &session},
    };
    for (const KindRun& kind : kinds) {
        kind.attach(context.c_str());
        MirelockConfig config = MakeConfig();
        config.SetOptIn(true);
        const auto full = GenerateXml(*kind.generator, *kind.record, config, true);
        // The compact pass has to come second. The offset belongs to the generator's latest run,
        // and a full pass would reset it before it is read below.
        const auto compact = GenerateXml(*kind.generator, *kind.record, config, false);
        ASSERT_TRUE(full.ok && compact.ok) << kind.name;
        const size_t offset = static_cast<size_t>(kind.generator->GetContextDataOffset());
        const std::string open = "<" + kind.contextTag + ">";
        // Guards the subtraction in the next check, which is unsigned and would wrap around for a
        // smaller offset.
        ASSERT_GE(offset, open.size()) << kind.name;
        EXPECT_EQ(compact.text.substr(offset - open.size(), open.size()), open) << kind.name;
        // The end tag is one character longer than the start tag because of its slash.
        EXPECT_EQ(compact.text.substr(offset, open.size() + 1), "</" + kind.contextTag + ">") << kind.name;
        // Putting the context in at the offset gives the full report.
        EXPECT_EQ(MaskCreateTime(compact.text.substr(0, offset) + context + compact.text.substr(offset)),
                  MaskCreateTime(full.text))
                << kind.name;
        // Asserts are sized whole in their own buffer: their extra size is 0.
        const int32_t extra = kind.generator->GetExtraSize(kind.record);
        EXPECT_EQ(extra, kind.name == "assert" ? 0 : 100) << kind.name;
        if (kind.name != "assert") {
            EXPECT_EQ(compact.text.size() + static_cast<size_t>(extra), full.text.size()) << kind.name;
        }

        // A full pass keeps no offset.
        GenerateXml(*kind.generator, *kind.record, config, true);
        EXPECT_EQ(kind.generator->GetContextDataOffset(), 0) << kind.name;

        // Opt-in off: no context data, no user id, no offset.
        config.SetOptIn(false);
        const auto closed = GenerateXml(*kind.generator, *kind.record, config, true);
        EXPECT_EQ(Element(closed.text, kind.contextTag), "") << kind.name;
        EXPECT_EQ(Element(closed.text, "hasheduserid"), "") << kind.name;
        // The device id does not depend on opt-in; the user id next to it does.
        EXPECT_EQ(Element(closed.text, "hasheddeviceid"), "device-hash") << kind.name;
        EXPECT_EQ(Element(closed.text, "optinstate"), "false") << kind.name;
        // With opt-in off there is no context to insert, so even a compact pass keeps the offset
        // at 0.
        GenerateXml(*kind.generator, *kind.record, config, false);
        EXPECT_EQ(kind.generator->GetContextDataOffset(), 0) << kind.name;
    }
    // Counted up to the largest report.
    const std::string huge(kMaxReportSize + 10, 'h');
    crash.mContextData = huge.c_str();
    // The text is 10 bytes longer than the limit, and the count stops at the limit instead of
    // running to the text's end.
    EXPECT_EQ(crashGenerator.GetExtraSize(&crash), kMaxReportSize);
    crash.mContextData = nullptr;
    EXPECT_EQ(crashGenerator.GetExtraSize(&crash), 0);
}

// The generator measures the report, takes a raw buffer from the configuration's allocator and
// renders the full report into it. The record and the configuration can change on the way: the
// screenshot is reduced level by level, and dropped if no level makes the report fit.
TEST(AssertReportGenerator, GeneratesIntoARawBufferThatHoldsTheFullReport) {
    Quarn::Test::TestAllocator allocator;
    MirelockConfig config = MakeConfig();
    config.mpAllocator = &allocator;
    config.SetOptIn(true);
    config.mAssertScreenshot = true;
    const std::string context(5000, 'c');
    AssertData record = MakeRecord<AssertData>();
    record.mContextData = context.c_str();
    {
        AssertReportGenerator generator;
        ASSERT_TRUE(generator.GenerateToMemory(record, config));
        EXPECT_TRUE(generator.IsGenerated());
        EXPECT_EQ(allocator.AllocationsTagged("Quarn::Mirelock::RawBuffer"), 1);
        const RawBuffer* buffer = generator.GetBuffer();
        ASSERT_NE(buffer, nullptr);
        const std::string report(reinterpret_cast<const char*>(buffer->GetBytes()),
                                 static_cast<size_t>(buffer->GetSize()));
        // The buffer must hold what a direct full run writes, context included, with the creation
        // time masked.
        EXPECT_EQ(MaskCreateTime(report), MaskCreateTime(GenerateXml(generator, record, config, true).text));
        EXPECT_EQ(Element(report, "contextdata"), context);
        EXPECT_TRUE(config.mAssertScreenshot);  // it fitted at the first level
        EXPECT_EQ(record.mScreenshot.mDownsampleLevel, 0);
        // The reported size leaves the context out, so it is the rendered length less 5000.
        EXPECT_EQ(generator.GetReportSize(record, config), static_cast<int32_t>(report.size() - context.size()));

        // Handed over, the receiver frees it; a new one replaces a held one.
        RawBuffer* taken = generator.ReleaseBuffer();
        EXPECT_FALSE(generator.IsGenerated());
        // After the release the generator no longer owns the buffer, which is still allocated and
        // now up to the caller to give back.
        EXPECT_EQ(allocator.Outstanding(), 1);
        ASSERT_TRUE(generator.GenerateToMemory(record, config));
        // The second buffer is freed when the first is taken back. One allocation stays
        // outstanding, and the pointer check shows which of the two survived.
        generator.TakeBuffer(taken);
        EXPECT_EQ(allocator.Outstanding(), 1);
        EXPECT_EQ(generator.GetBuffer(), taken);
    }
    // The generator's destructor frees the buffer it holds at the end.
    EXPECT_EQ(allocator.Outstanding(), 0);

    // A report that fits at no level loses the assert screenshot; the buffer still
    // takes it whole.
    const std::string category(kMaxReportSize + 1000, 'g');
    record.mCategoryId = category.c_str();
    {
        AssertReportGenerator generator;
        ASSERT_TRUE(generator.GenerateToMemory(record, config));
        // The flag is cleared in the caller's own configuration, so it also stays off for the
        // later runs in this test.
        EXPECT_FALSE(config.mAssertScreenshot);
        // Level 3 is where the attempts end; at the first level the value was 0.
        EXPECT_EQ(record.mScreenshot.mDownsampleLevel, 3);
        const RawBuffer* buffer = generator.GetBuffer();
        ASSERT_NE(buffer, nullptr);
        const std::string report(reinterpret_cast<const char*>(buffer->GetBytes()),
                                 static_cast<size_t>(buffer->GetSize()));
        EXPECT_EQ(report.substr(report.size() - 11), "</report>\r\n");
        EXPECT_EQ(Element(report, "categoryid"), category);
    }

    // No memory for the buffer: nothing generated.
    record.mCategoryId = nullptr;
    {
        AssertReportGenerator generator;
        // Makes the buffer's allocation fail. The generator has to stay empty and report the
        // failure instead of rendering into a null buffer.
        allocator.FailNext(1);
        EXPECT_FALSE(generator.GenerateToMemory(record, config));
        EXPECT_FALSE(generator.IsGenerated());
        EXPECT_EQ(generator.GetBuffer(), nullptr);
    }
    EXPECT_EQ(allocator.Outstanding(), 0);
}

}  // namespace
}  // namespace Quarn::Mirelock
