// The cloud manifest: what we write as python's xml.etree and xmllint read it, python-written
// documents as we read them, and the paths the writer refuses.

#include <vel/foundation/testing/AssertRecorder.h>
#include <vel/foundation/testing/RecordingServices.h>
#include <vel/services/cloudsync/Manifest.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace vel::services::cloudsync;
using vel::foundation::testing::AssertRecorder;
using vel::foundation::testing::RecordingServices;

// Checks the manifest writer and reader against each other and against python and xmllint. One
// hand-built manifest goes through the writer, then to xmllint, to python and back through the
// reader. Documents that python builds go the other way, each paired by name with the manifest,
// error and warnings expected of the reader. Log lines are compared as whole lists, so an extra,
// missing or reordered line fails a test. The recorders are created before the call under test,
// and again for each case in the loops.
std::vector<std::string> logged(const RecordingServices& services, vel::LogSeverity severity) {
    std::vector<std::string> found;
    for (const auto& line : services.logger.lines()) {
        // Only the exact severity matches, so a warning doesn't turn up when a test asks for
        // errors.
        if (line.severity == severity) found.push_back(line.message);
    }
    return found;
}

// Two files with three names and two snapshots, chosen so that escaping, multi-byte text, extreme
// sizes and the edges of the time range all pass through the writer. The python expectation below
// spells out these same values, so a change here must be made there too.
Manifest sample() {
    Manifest manifest;
    // The first path needs & and < escaped. The second holds a two-byte and a three-byte UTF-8
    // character, which python must report as U+00E9 and U+65E5. Times are seconds since 1970: 0 is
    // the epoch itself and 86399 the last second of that day, 23:59:59.
    manifest.files.push_back(File{5,
                                  "content/5-5d41402abc4b2a76b9719d911017c592",
                                  "XUFAKrxLKna5cZ2REBfFkg==",
                                  {{"%Home%/Saves/a & <b>.sav", 1700000000, 1700000061},
                                   {"%ApplicationSupport%/Jeu/Sauvegarde \xc3\xa9\xe6\x97\xa5.sav", 0, 86399}}});
    // The size of -1 is written as 18446744073709551615, which is 2^64 - 1, and must come back as
    // -1. The name holds both kinds of quote. 951782400 is 2000-02-29, a leap day, and 4102444799
    // is 2099-12-31T23:59:59Z, which doesn't fit in a signed 32-bit integer.
    manifest.files.push_back(File{-1, "content/x", "", {{"%InstallDir%/slot\"1'.sav", 951782400, 4102444799}}});
    // Order matters: snapshotId() answers with the last entry, here "new/id==".
    manifest.snapshots = {SnapshotId("old+id=="), SnapshotId("new/id==")};
    return manifest;
}

// python's reading of a written manifest, checked against the raw text where order matters.
constexpr const char* kReadWritten = R"PY(
import calendar, json, re, sys, time, urllib.parse, xml.etree.ElementTree as ET
text = sys.stdin.buffer.read().decode('utf-8')
assert '\n' not in text and '\r' not in text, 'not one line'
m = re.match(r'<\?xml version="1\.0" encoding="UTF-8"\?>(<manifest .*)$', text)
assert m, text[:80]
assert re.match(r'<manifest xmlns="[^"]*">', m.group(1)), m.group(1)[:80]
for tag in re.findall(r'<file [^>]*>', text):
    assert re.fullmatch(r'<file href="[^"]*" size="[0-9]+" md5="[^"]*">', tag), tag
for tag in re.findall(r'<localName [^>]*>', text):
    assert re.fullmatch(r'<localName created="[^"]*Z" lastModified="[^"]*Z">', tag), tag
root = ET.fromstring(text.encode('utf-8'))
uri, local = root.tag[1:].split('}')
assert local == 'manifest', root.tag
seconds = lambda t: calendar.timegm(time.strptime(t, '%Y-%m-%dT%H:%M:%SZ'))
out = {'path': urllib.parse.urlsplit(uri).path, 'children': [c.tag.split('}')[1] for c in root], 'files': [],
       'snapshots': [s.text or '' for s in root.findall('{%s}snapshot' % uri)]}
for f in root.findall('{%s}file' % uri):
    out['files'].append({'attributes': list(f.attrib), 'href': f.get('href'), 'size': f.get('size'), 'md5': f.get('md5'),
                         'names': [[n.text, seconds(n.get('created')), seconds(n.get('lastModified')), list(n.attrib)]
                                   for n in f.findall('{%s}localName' % uri)]})
print(json.dumps(out))
)PY";

// The small manifest is compared byte by byte, which pins the declaration, the default namespace
// and the absence of whitespace between elements. The full one is judged by what python reads from
// it, after the script has checked the raw text for attribute order and line breaks.
TEST(ManifestOracle, WrittenManifestsAreOneLineThatPythonAndXmllintRead) {
    QUARN_REQUIRE_TOOL("xmllint");
    RecordingServices services;
    AssertRecorder asserts;
    const std::string small = writeManifestXml(Manifest{{}, {SnapshotId("only")}});
    EXPECT_EQ(small, R"(<?xml version="1.0" encoding="UTF-8"?><manifest xmlns="http://localhost/cloudsaves/manifest">)"
                     R"(<snapshot>only</snapshot></manifest>)");
    // The namespace is a setting that outlives the call, so it is put back right after the write;
    // otherwise later tests in this process would write the other URI.
    setManifestNamespaceUri("https://saves.example.test:8443/cloudsaves/manifest");
    const std::string full = writeManifestXml(sample());
    setManifestNamespaceUri("http://localhost/cloudsaves/manifest");

    for (const std::string& text : {small, full}) {
        // The document goes in on standard input, which is what "-" stands for, and --noout leaves
        // only the verdict and the error messages.
        const auto lint = Quarn::Test::RunCommand({"xmllint", "--noout", "-"}, text);
        EXPECT_TRUE(lint.ok()) << lint.err << text;
    }
    const auto readSmall = Quarn::Test::RunPython(kReadWritten, {}, small);
    ASSERT_TRUE(readSmall.ok()) << readSmall.err;
    // The script reports only the path of the namespace URI, so this document and the full one
    // expect the same "/cloudsaves/manifest" despite their different scheme, host and port.
    EXPECT_EQ(nlohmann::json::parse(readSmall.out),
              nlohmann::json::parse(R"({"path": "/cloudsaves/manifest", "children": ["snapshot"], "files": [],
                                        "snapshots": ["only"]})"));

    const auto read = Quarn::Test::RunPython(kReadWritten, {}, full);
    ASSERT_TRUE(read.ok()) << read.err << full;
    // Sizes are strings here because python hands attributes over as text. JSON objects compare
    // without regard to key order, so the order of attributes and children is carried in arrays.
    const nlohmann::json expected = nlohmann::json::parse(R"({
        "path": "/cloudsaves/manifest", "children": ["file", "file", "snapshot", "snapshot"],
        "snapshots": ["old+id==", "new/id=="],
        "files": [
          {"attributes": ["href", "size", "md5"], "href": "content/5-5d41402abc4b2a76b9719d911017c592", "size": "5",
           "md5": "XUFAKrxLKna5cZ2REBfFkg==",
           "names": [["%Home%/Saves/a & <b>.sav", 1700000000, 1700000061, ["created", "lastModified"]],
                     ["%ApplicationSupport%/Jeu/Sauvegarde \u00e9\u65e5.sav", 0, 86399, ["created", "lastModified"]]]},
          {"attributes": ["href", "size", "md5"], "href": "content/x", "size": "18446744073709551615", "md5": "",
           "names": [["%InstallDir%/slot\"1'.sav", 951782400, 4102444799, ["created", "lastModified"]]]}]})");
    EXPECT_EQ(nlohmann::json::parse(read.out), expected);
    EXPECT_TRUE(asserts.reports().empty());
    EXPECT_TRUE(logged(services, vel::LogSeverity::ERROR).empty());
}

// Documents as python's xml.etree writes them, each under its case name.
constexpr const char* kWriteCases = R"PY(
import json, xml.etree.ElementTree as ET
NS = 'https://saves.example.test/cloudsaves/manifest'
def doc(*children):
    root = ET.Element('manifest', xmlns=NS)
    for child in children:
        root.append(child)
    return ET.tostring(root, encoding='UTF-8', xml_declaration=True).decode('utf-8')
def el(tag, text=None, children=(), **attributes):
    e = ET.Element(tag, attributes)
    e.text = text
    e.extend(children)
    return e
def name(path, **times):
    return el('localName', path, **times)
def file(*names, **attributes):
    return el('file', None, names, **attributes)
one = file(name('%Home%/a.sav', created='2023-11-14T22:13:20Z', lastModified='2023-11-14T22:14:21Z'),
           href='content/1-a', size='1', md5='bQ==')
cases = {
    'snapshots first': doc(el('snapshot', 's1'), el('snapshot', 's2'), one),
    'unknown elements and their content':
        doc(el('extra', 'text', [el('deeper', 'x', [el('deepest')])]),
            file(el('comment', 'hi'), name('%Home%/a.sav', created='2023-11-14T22:13:20Z',
                                           lastModified='2023-11-14T22:14:21Z'), el('note'),
                 href='content/1-a', size='1', md5='bQ=='),
            el('snapshot', 's1')),
    'localName outside a file': doc(name('%Home%/stray'), one, name('%Home%/late'), el('snapshot', 's1')),
    'two names in order': doc(file(name('%Home%/b', created='1970-01-01T00:00:01Z', lastModified='2000-02-29T00:00:00Z'),
                                   name('%Home%/a & <c>', lastModified='1970-01-02T00:00:00Z'),
                                   href='content/9-z', size='9', md5='eg=='), el('snapshot', 's1')),
    'no attributes': doc(file(name('%Home%/n')), el('snapshot', 's1')),
    'an empty localName': doc(file(name(''), name('%Home%/kept'), href='content/1-a'), el('snapshot'), el('snapshot', 's')),
    'a file without names': doc(file(href='content/1-a'), one, el('snapshot', 's1')),
    'no snapshot': doc(one),
    'an empty snapshot': doc(one, el('snapshot')),
    'cut': doc(one, el('snapshot', 's1'))[:-len('</manifest>')],
}
print(json.dumps(cases))
)PY";

TEST(ManifestOracle, PythonWrittenDocumentsAreReadWhole) {
    const auto written = Quarn::Test::RunPython(kWriteCases);
    ASSERT_TRUE(written.ok()) << written.err;
    const nlohmann::json documents = nlohmann::json::parse(written.out);
    const File one{1, "content/1-a", "bQ==", {{"%Home%/a.sav", 1700000000, 1700000061}}};
    // The error is compared only when ok is false and the manifest only when it is true; the
    // warnings are compared in both cases.
    struct Case {
        const char* name;
        bool ok;
        std::string error;
        Manifest manifest;  // when ok
        std::vector<std::string> warnings;
    };
    // The reader both logs and returns these two name messages, and they are matched in full, so
    // rewording them there means changing them here.
    const std::string noName = "Cloud save manifest.xml must have at least one <localpath> per <file>";
    const std::string emptyName = "Cloud save manifest.xml LocalName must not be empty";
    const std::string emptySnapshot = "Cloud save manifest.xml has an empty snapshot";
    // Missing attributes read as 0 or empty text. An empty localName fails the document, yet the
    // reader goes on and also warns about the empty snapshot after it. An empty snapshot alone is
    // accepted with a warning, while having no snapshot fails with neither error text nor warning.
    // The cut document logs a warning but returns an empty error.
    const std::vector<Case> cases = {
            {"snapshots first", true, "", {{one}, {SnapshotId("s1"), SnapshotId("s2")}}, {}},
            {"unknown elements and their content", true, "", {{one}, {SnapshotId("s1")}}, {}},
            {"localName outside a file", true, "", {{one}, {SnapshotId("s1")}}, {}},
            {"two names in order",
             true,
             "",
             {{File{9, "content/9-z", "eg==", {{"%Home%/b", 1, 951782400}, {"%Home%/a & <c>", 0, 86400}}}},
              {SnapshotId("s1")}},
             {}},
            {"no attributes", true, "", {{File{0, "", "", {{"%Home%/n", 0, 0}}}}, {SnapshotId("s1")}}, {}},
            {"an empty localName", false, emptyName, {}, {emptyName, emptySnapshot}},
            {"a file without names", false, noName, {}, {noName}},
            {"no snapshot", false, "", {}, {}},
            {"an empty snapshot", true, "", {{one}, {SnapshotId("")}}, {emptySnapshot}},
            {"cut", false, "", {}, {"Failed to find end node for <manifest>"}},
    };
    // The loop walks the C++ cases only, so without this count a document added to the script
    // alone would go unnoticed. A name missing from the script makes at() throw.
    ASSERT_EQ(documents.size(), cases.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServices services;
        AssertRecorder asserts;
        const std::string document = documents.at(c.name).get<std::string>();
        const auto read = parseManifestXml(document);
        // Must come before the unchecked accessors below: once it holds, c.ok tells which of value
        // and error is present. A mismatch ends the whole test, not just this case.
        ASSERT_EQ(read.isOk(), c.ok) << document;
        if (c.ok) {
            EXPECT_EQ(read.peekUnchecked(), c.manifest) << document;
        } else {
            EXPECT_EQ(read.peekErrorUnchecked(), c.error);
        }
        EXPECT_EQ(logged(services, vel::LogSeverity::WARN), c.warnings);
        EXPECT_TRUE(asserts.reports().empty());
    }
}

// Writer and reader could share a mistake and still agree here, which is why the python tests
// exist beside this one.
TEST(ManifestTest, WrittenThenReadGivesTheSameManifest) {
    RecordingServices services;
    const Manifest written = sample();
    const auto read = parseManifestXml(writeManifestXml(written));
    // The value may be peeked at only after this has passed; the error is read only when it fails.
    ASSERT_TRUE(read.isOk()) << read.peekErrorUnchecked();
    EXPECT_EQ(read.peekUnchecked(), written);
    EXPECT_EQ(read.peekUnchecked().snapshotId().get(), "new/id==");
    EXPECT_TRUE(read.peekUnchecked().isValid());

    // Without snapshots the id is empty, and an empty id makes the manifest invalid.
    EXPECT_EQ(Manifest{}.snapshotId().get(), "");
    EXPECT_FALSE(Manifest{}.isValid());
    EXPECT_FALSE((Manifest{{}, {SnapshotId("a"), SnapshotId("")}}.isValid())) << "the last one counts";
}

// One bad path makes the writer give up the whole document and return empty text, rather than
// leave out that name.
TEST(ManifestTest, APathThatXmlCannotCarryMakesTheWriterRefuse) {
    struct Case {
        std::string path;
        bool written;
    };
    // XML 1.0 doesn't allow the control character 0x01. The byte 0xff never occurs in UTF-8, and
    // 0xc3 opens a two-byte sequence that the following "." doesn't complete. A tab is allowed,
    // and & and < can be escaped. The first literal is split because the "b" would otherwise be
    // read as another hex digit of the escape.
    const std::vector<Case> cases = {
            {"%Home%/a\x01"
             "b.sav",
             false},
            {"%Home%/\xff.sav", false},
            {"%Home%/\xc3.sav", false},
            {"%Home%/tab\there & <here>.sav", true},
    };
    for (const Case& c : cases) {
        // Shown as hex because some of these paths aren't printable or valid UTF-8.
        SCOPED_TRACE(Quarn::Test::ToHex(c.path));
        RecordingServices services;
        // The sample is known to be writable, so the path added to its last file alone decides the
        // outcome.
        Manifest manifest = sample();
        manifest.files.back().localPaths.push_back({c.path, 1, 2});
        const std::string text = writeManifestXml(manifest);
        EXPECT_EQ(text.empty(), !c.written) << text;
        // A refusal logs exactly one error, and a successful write logs none.
        EXPECT_EQ(logged(services, vel::LogSeverity::ERROR),
                  c.written ? std::vector<std::string>{}
                            : std::vector<std::string>{"Failed to write the cloud save manifest"});
        if (c.written) {
            // The tab and the escaped characters must come back unchanged.
            EXPECT_EQ(parseManifestXml(text).peekUnchecked(), manifest);
        }
    }
}

}  // namespace
