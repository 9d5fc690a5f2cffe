/*
 * Turns a machine's definition into Graphviz text: one node line for each state, then one edge
 * line for each transition and each non-empty enter, update or exit list. toGraphviz walks the
 * states and has describeActions build the guard and action part of each edge label. writeGraphviz
 * puts the same text in a file. All three are const and only read the machine.
 */
#include <vel/foundation/statemachine/StateMachineBase.h>

#include <quarn/io/FileStream.h>

#include <algorithm>
#include <stdexcept>

namespace vel::foundation {

std::string StateMachineBase::describeActions(ConditionId conditionId, const std::vector<ActionId>& actions) const {
    std::string label;
    if (conditionId != INVALID_CONDITION) {
        label += '[';
        // The sign of the id carries the negation, so a guard on "!online" is written as '!'
        // followed by the name of the condition.
        if (conditionId < 0) label += '!';
        if (const ConditionData* condition = findCondition(conditionId)) label += condition->name;
        label += "] ";
    }
    auto nameOf = [&](ActionId id) {
        const ActionData* action = findAction(id);
        return action != nullptr ? action->name : std::string();
    };
    if (actions.size() == 1) {
        label += nameOf(actions[0]);
    } else if (actions.size() > 1) {
        label += '{';
        for (size_t i = 0; i < actions.size(); ++i) {
            if (i != 0) label += ", ";
            label += nameOf(actions[i]);
        }
        label += '}';
    }
    return label;
}

std::string StateMachineBase::toGraphviz() const {
    std::string dot =
            "digraph finite_state_machine {\n"
            "    rankdir=LR;\n"
            "    node [shape=circle, fontname=\"Helvetica-bold\" fontsize=12];\n"
            "    edge [color=grey40 fontname=\"Helvetica\" fontsize=8];\n";
    for (size_t i = 0; i < mStates.size(); ++i) {
        const StateData& state = mStates[i];
        dot += "    \"" + state.name + "\"";
        // State ids count from 1 and the vector from 0, so mStates[0] is state 1. The start test
        // comes first, so a start state that is also terminal is drawn green.
        if (StateId(i + 1) == mStartStateId) dot += " [shape=doublecircle color=mediumseagreen]";
        else if (state.terminal) dot += " [shape=doublecircle color=red]";
        dot += ";\n";
    }
    auto edge = [&dot](const std::string& from, const std::string& to, const std::string& event,
                       const std::string& label) {
        dot += "    \"" + from + "\" -> \"" + to + "\" [label=\"" + event + ": " + label + "\"];\n";
    };
    for (const StateData& state : mStates) {
        // Events in id order, so the text is the same on every run.
        std::vector<EventId> events;
        for (const auto& [id, transitions] : state.transitions) events.push_back(id);
        std::sort(events.begin(), events.end());
        for (EventId id : events) {
            auto event = mEvents.find(id);
            if (event == mEvents.end()) throw std::out_of_range("unordered_map::at: key not found");
            for (const Transition& t : state.transitions.at(id)) {
                // A transition without a target stays in its state and is drawn as a loop.
                const std::string& target =
                        t.targetId != INVALID_STATE ? mStates[size_t(t.targetId) - 1].name : state.name;
                edge(state.name, target, event->second.nameShort, describeActions(t.conditionId, t.actions));
            }
        }
        // These lists have no guard: id 0 makes describeActions leave out the brackets, as in
        // "_onEnter: log".
        if (!state.onEnter.empty()) edge(state.name, state.name, "_onEnter", describeActions(0, state.onEnter));
        if (!state.onUpdate.empty()) edge(state.name, state.name, "_onUpdate", describeActions(0, state.onUpdate));
        if (!state.onExit.empty()) edge(state.name, state.name, "_onExit", describeActions(0, state.onExit));
    }
    dot += "}\n";
    return dot;
}

void StateMachineBase::writeGraphviz(const std::string& path) const {
    // The text is built before the file is opened, because opening empties an existing file and
    // toGraphviz can throw.
    const std::string dot = toGraphviz();
    Quarn::IO::FileStream file(path.c_str());
    if (!file.Open(Quarn::IO::FileStream::kAccessFlagReadWrite, Quarn::IO::FileStream::kCDCreateAlways)) return;
    file.Write(dot.data(), dot.size());
}

}  // namespace vel::foundation
