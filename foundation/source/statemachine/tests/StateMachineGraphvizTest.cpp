/*
 * Checks the Graphviz export of a state machine in three ways: against exact text, by giving it to
 * the dot tool, and by reading back written files. Sample builds one machine that covers guards, a
 * negation, an internal transition and the three kinds of state list. The tests compare whole
 * strings, so a change of spacing, order or colour in the export has to be made here too.
 */
#include <vel/foundation/statemachine/StateMachineBase.h>

#include <vel/foundation/testing/AssertRecorder.h>
#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using namespace vel::foundation;
using namespace Quarn::Test;

// Serves for every action, as the export reads only names and never runs a callback.
void noop(void*, const void*) {}

constexpr EventId kCheck = 1, kDone = 2, kTick = 3;

// Idle (start) -> Checking -> Fetching -> Finished (terminal), with guards,
// a negation, an internal transition and enter, update and exit lists.
struct Sample {
    StateMachineBase m;
    // With startIsTerminal set, Idle is both start and terminal, which shows which of the two
    // styles the export prefers.
    explicit Sample(bool startIsTerminal = false) {
        m.setName("Updater");
        m.registerEvent(kCheck, 1, 1, nullptr, "EvCheck");
        m.registerEvent(kDone, 1, 1, nullptr, "EvDone");
        m.registerEvent(kTick, 1, 1, nullptr, "EvTick");
        const Action log = m.registerAction("log", INVALID_EVENT, &noop);
        const Action fetch = m.registerAction("fetch", INVALID_EVENT, &noop);
        const Action record = m.registerAction("record", kDone, &noop);
        const Action count = m.registerAction("count", INVALID_EVENT, &noop);
        m.registerCondition("online", INVALID_EVENT, [](void*, const void*) { return true; });
        const State idle = m.addState("Idle");
        const State checking = m.addState("Checking");
        const State fetching = m.addState("Fetching");
        const State finished = m.addState("Finished");
        m.setStart(idle);
        m.setTerminal(finished.id());
        if (startIsTerminal) m.setTerminal(idle.id());
        const Action both[] = {log, fetch};
        // Both EvCheck transitions leave Idle, and the export keeps the order in which they were
        // added: the guarded move first, then its negation.
        m.addStateTransition(idle, kCheck, m.getCondition("online"), both, 2, checking);
        m.addStateTransition(idle, kCheck, m.getCondition("!online"), &log, 1, idle);
        m.addStateTransition(checking, kDone, Condition(), &record, 1, fetching);
        // The default State() means no target, so this transition is internal and appears as a
        // loop on Fetching.
        m.addStateTransition(fetching, kTick, Condition(), &count, 1, State());
        // Neither guard nor action: the label ends right after the colon and space, as "EvDone: ".
        m.addStateTransition(fetching, kDone, Condition(), nullptr, 0, finished);
        m.setOnEnter(checking, &log, 1);
        m.setOnUpdate(fetching, &count, 1);
        const Action exitBoth[] = {log, count};
        m.setOnExit(fetching, exitBoth, 2);
    }
};

const char* const kHeader =
        "digraph finite_state_machine {\n"
        "    rankdir=LR;\n"
        "    node [shape=circle, fontname=\"Helvetica-bold\" fontsize=12];\n"
        "    edge [color=grey40 fontname=\"Helvetica\" fontsize=8];\n";

TEST(StateMachineGraphviz, SampleMachineGivesItsGoldenText) {
    // Created before the machine, so a report raised while Sample is being built also fails the
    // check at the end.
    vel::foundation::testing::AssertRecorder asserts;
    const std::string expected = std::string(kHeader) +
                                 "    \"Idle\" [shape=doublecircle color=mediumseagreen];\n"
                                 "    \"Checking\";\n"
                                 "    \"Fetching\";\n"
                                 "    \"Finished\" [shape=doublecircle color=red];\n"
                                 "    \"Idle\" -> \"Checking\" [label=\"EvCheck: [online] {log, fetch}\"];\n"
                                 "    \"Idle\" -> \"Idle\" [label=\"EvCheck: [!online] log\"];\n"
                                 "    \"Checking\" -> \"Fetching\" [label=\"EvDone: record\"];\n"
                                 "    \"Checking\" -> \"Checking\" [label=\"_onEnter: log\"];\n"
                                 "    \"Fetching\" -> \"Finished\" [label=\"EvDone: \"];\n"
                                 "    \"Fetching\" -> \"Fetching\" [label=\"EvTick: count\"];\n"
                                 "    \"Fetching\" -> \"Fetching\" [label=\"_onUpdate: count\"];\n"
                                 "    \"Fetching\" -> \"Fetching\" [label=\"_onExit: {log, count}\"];\n"
                                 "}\n";
    EXPECT_EQ(Sample().m.toGraphviz(), expected);
    // Start wins over terminal.
    const std::string both = Sample(true).m.toGraphviz();
    EXPECT_NE(both.find("    \"Idle\" [shape=doublecircle color=mediumseagreen];\n"), std::string::npos);
    EXPECT_TRUE(asserts.reports().empty());
}

// Exact text alone does not prove that Graphviz can parse it, so the real tool renders it as SVG
// and the drawn elements are counted.
TEST(StateMachineGraphviz, DotReadsIt) {
    QUARN_REQUIRE_TOOL("dot");
    const auto r = RunCommand({"dot", "-Tsvg"}, Sample().m.toGraphviz());
    ASSERT_TRUE(r.ok()) << r.err;
    auto count = [&](const std::string& cls) {
        // The SVG marks each node and edge group with a class attribute, so counting matches
        // counts elements: four states and eight edges.
        const std::regex re("class=\"" + cls + "\"");
        return std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), re), std::sregex_iterator());
    };
    EXPECT_EQ(count("node"), 4);
    EXPECT_EQ(count("edge"), 8);  // five transitions, three non-empty lists
}

TEST(StateMachineGraphviz, EdgeCases) {
    // No name, no state and no start: only the header and the closing brace remain.
    StateMachineBase empty;
    EXPECT_EQ(empty.toGraphviz(), std::string(kHeader) + "}\n");

    StateMachineBase m;
    m.registerEvent(kTick, 1, 1, nullptr, "EvTick");
    const Action step = m.registerAction("step", INVALID_EVENT, &noop);
    // No start state is set here, so A gets no attributes at all.
    const State a = m.addState("A");
    m.addStateTransition(a, kTick, Condition(), &step, 1, a);  // internal: a loop
    EXPECT_EQ(m.toGraphviz(), std::string(kHeader) +
                                      "    \"A\";\n"
                                      "    \"A\" -> \"A\" [label=\"EvTick: step\"];\n"
                                      "}\n");
}

TEST(StateMachineGraphviz, WriteGraphvizReplacesTheFileAndSkipsAMissingFolder) {
    TempDir dir("graphviz");
    Sample sample;
    const std::string text = sample.m.toGraphviz();
    sample.m.writeGraphviz(dir / "new.dot");
    EXPECT_EQ(ReadFile(dir / "new.dot"), text);
    // The old file is three times as long as the new text, so a write that did not truncate would
    // leave a tail of x behind.
    WriteFile(dir / "old.dot", std::string(text.size() * 3, 'x'));
    sample.m.writeGraphviz(dir / "old.dot");
    EXPECT_EQ(ReadFile(dir / "old.dot"), text);
    EXPECT_TRUE(RunCommand({"cmp", dir / "new.dot", dir / "old.dot"}).ok());
    vel::foundation::testing::AssertRecorder asserts;
    // The open fails, and writeGraphviz must return without a report and without creating the
    // folder.
    sample.m.writeGraphviz(dir / "missing/folder/x.dot");
    EXPECT_TRUE(RunShell("test ! -e '" + dir / "missing" + "'").ok());
    EXPECT_TRUE(asserts.reports().empty());
}

}  // namespace
