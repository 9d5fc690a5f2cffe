#pragma once

// Every content message packed by our code, for the oracle tests; built in four units so that no
// unit instantiates every message's serialization at once.

#include <PackedMessage.h>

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

// By sample name: "<Type>" or "<Type>.<case>".
std::map<std::string, Sample> ourForms();

namespace detail {
void addFormsOne(std::map<std::string, Sample>& forms);
void addFormsTwo(std::map<std::string, Sample>& forms);
void addFormsThree(std::map<std::string, Sample>& forms);
void addFormsFour(std::map<std::string, Sample>& forms);
}  // namespace detail

}  // namespace vel::domain::messages::content::test
