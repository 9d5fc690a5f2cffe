#pragma once

// Every fixed record packed by our code, for the oracle test; built in two units so that no unit
// instantiates every record's serialization at once.

#include "ModelSamples.h"

#include <gtest/gtest.h>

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

// Each unit instantiates it for the records it packs.
template <class T>
Sample sample(const T& value) {
    return {binaryOf(value), jsonOf(value), [value](const std::string& binary, const std::string& json) {
                auto fromBinary = foundation::messaging::unpackBinary<One<T>>(binary);
                auto fromJson = foundation::messaging::unpackJson<One<T>>(json);
                EXPECT_TRUE(fromBinary.isOk()) << fromBinary.peekErrorUnchecked();
                EXPECT_TRUE(fromJson.isOk()) << fromJson.peekErrorUnchecked();
                return fromBinary.isOk() && fromJson.isOk() && fromBinary.peekUnchecked().v == value &&
                       fromJson.peekUnchecked().v == value;
            }};
}

// By the python table's name.
std::map<std::string, Sample> modelForms();

namespace detail {
void addModelFormsFirstHalf(std::map<std::string, Sample>& forms);
void addModelFormsSecondHalf(std::map<std::string, Sample>& forms);
}  // namespace detail

}  // namespace vel::domain::model::test
