#pragma once

// Every fixed record packed by our code, for the oracle test; built in two units so that no unit
// instantiates every record's serialization at once.

#include <functional>
#include <map>
#include <string>

namespace vel::domain::model::test {

struct Sample {
    std::string binary;
    std::string json;
    // Both forms unpack to the record again.
    std::function<bool(const std::string&, const std::string&)> roundTrips;
};

// By the python table's name.
std::map<std::string, Sample> modelForms();

namespace detail {
void addModelFormsFirstHalf(std::map<std::string, Sample>& forms);
void addModelFormsSecondHalf(std::map<std::string, Sample>& forms);
}  // namespace detail

}  // namespace vel::domain::model::test
