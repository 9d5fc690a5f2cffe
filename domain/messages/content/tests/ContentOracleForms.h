#pragma once

// Every content message packed by our code, for the oracle tests; built in four units so that no
// unit instantiates every message's serialization at once.

#include <PackedMessage.h>
#include <vel/domain/messagecore/ConcreteMessage.h>

#include <functional>
#include <map>
#include <string>

namespace vel::domain::messages::content::test {

// A packed message (its rebuilt records are compared, not repacked) and the factories' error
// texts, empty when a message was made.
struct Sample : vel::domain::messagecore::test::PackedMessage {
    std::function<std::string(const std::string&)> binaryFactoryError;
    std::function<std::string(const std::string&)> jsonFactoryError;
};

// Each unit instantiates it for the types it packs.
template <class M>
Sample sample(const M& value) {
    return {vel::domain::messagecore::test::packMessage(value, false),
            [](const std::string& payload) {
                auto made = vel::foundation::messaging::makeMessageFromBinary<M>(payload);
                return made.isError() ? made.peekErrorUnchecked() : std::string();
            },
            [](const std::string& payload) {
                auto made = vel::foundation::messaging::makeMessageFromJson<M>(payload);
                return made.isError() ? made.peekErrorUnchecked() : std::string();
            }};
}

// By sample name: "<Type>" or "<Type>.<case>".
std::map<std::string, Sample> ourForms();

namespace detail {
void addFormsOne(std::map<std::string, Sample>& forms);
void addFormsTwo(std::map<std::string, Sample>& forms);
void addFormsThree(std::map<std::string, Sample>& forms);
void addFormsFour(std::map<std::string, Sample>& forms);
}  // namespace detail

}  // namespace vel::domain::messages::content::test
