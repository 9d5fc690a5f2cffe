#include <vel/apps/launchHelper/MainFlowStateMachine.h>

#include <string>
#include <vector>

namespace vel::mainflow_detail {

namespace {

using foundation::Action;
using foundation::Condition;
using foundation::State;
using foundation::StateMachineBase;

void addRow(StateMachineBase& machine, State from, const Row& row) {
    Condition guard;
    if (row.guard != nullptr) {
        const bool negated = row.guard[0] == '!';
        guard = machine.getCondition(negated ? row.guard + 1 : row.guard);
        if (negated) guard = Condition(guard.machine(), -guard.id());
    }
    std::vector<Action> actions;
    for (const char* name : row.actions) {
        if (name != nullptr) actions.push_back(machine.getAction(name));
    }
    const State target = row.target != nullptr ? machine.getState(row.target) : State();
    machine.addStateTransition(from, row.event, guard, actions.data(), actions.size(), target);
}

}  // namespace

void addStatesAndTransitions(StateMachineBase& machine) {
    for (const StateRow& state : kStates) machine.addState(state.name);
    machine.setStart(machine.getState("start"));
    machine.setTerminal(machine.getState("terminating").id());

    for (const StateRow& state : kStates) {
        const State handle = machine.getState(state.name);
        if (state.onEnter != nullptr) {
            const Action enter = machine.getAction(state.onEnter);
            machine.setOnEnter(handle, &enter, 1);
        }
        if (state.onExit != nullptr) {
            const Action exit = machine.getAction(state.onExit);
            machine.setOnExit(handle, &exit, 1);
        }
        for (const Row& row : kOwnRows) {
            if (std::string_view(row.state) == state.name) addRow(machine, handle, row);
        }
        for (const char* common : kCommonStates) {
            if (std::string_view(common) != state.name) continue;
            for (const Row& row : kCommonRows) addRow(machine, handle, row);
        }
    }
}

}  // namespace vel::mainflow_detail
