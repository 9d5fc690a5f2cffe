#pragma once

// Rows of messages checked against the python reader and encoder of wirelayout.py: C++ packs each
// row in both forms and python decodes them to its row's values; python packs its row and both
// factories rebuild the message from that packing, which packs again to the same bytes and text.

#include <vel/domain/messagecore/ConcreteMessage.h>

#include <quarn/test/TestKit.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vel::domain::messagecore::test {

struct Row {
    std::string name;  // the python row's name: the message's own name, then ".variant"
    std::string typeName;
    std::string binary;
    std::string json;
    // Rebuilds the message from python's payloads; compares the record and, when exact, its repacking.
    std::function<void(const std::string& binary, const std::string& json, bool exact)> checkFactories;
    // False when a hash map's order may differ between two maps of the same pairs: python packs
    // them in C++'s order, a rebuilt map may iterate them in another.
    bool exactRepack = true;
};

template <class M>
Row row(std::string name, const M& value, bool exactRepack = true) {
    namespace messaging = vel::foundation::messaging;
    using Concrete = messaging::detail::ConcreteMessage<M>;
    const messaging::MessagePtr message = std::make_shared<const Concrete>(value);
    auto binary = message->serialize(0);
    auto json = message->serialize(1);
    EXPECT_TRUE(binary.isOk()) << name << ": " << binary.peekErrorUnchecked();
    EXPECT_TRUE(json.isOk()) << name << ": " << json.peekErrorUnchecked();
    EXPECT_EQ(binary.peekUnchecked().typeName, Concrete::kTypeName);
    return {std::move(name),
            std::string(Concrete::kTypeName),
            binary.peekUnchecked().payload,
            json.peekUnchecked().payload,
            [value](const std::string& binaryPayload, const std::string& jsonPayload, bool exact) {
                for (const bool fromBinary : {true, false}) {
                    auto made = fromBinary ? messaging::makeMessageFromBinary<M>(binaryPayload)
                                           : messaging::makeMessageFromJson<M>(jsonPayload);
                    ASSERT_TRUE(made.isOk()) << Concrete::kTypeName << ": " << made.peekErrorUnchecked();
                    const messaging::MessagePtr rebuilt = made.peekUnchecked();
                    EXPECT_EQ(rebuilt->getMessageId(), Concrete::kPayloadTypeHash);
                    const M* payload = rebuilt->get<M>();
                    ASSERT_NE(payload, nullptr);
                    EXPECT_TRUE(*payload == value) << Concrete::kTypeName << (fromBinary ? " binary" : " json");
                    if (!exact) continue;
                    const auto repacked = rebuilt->serialize(fromBinary ? 0 : 1);
                    ASSERT_TRUE(repacked.isOk());
                    EXPECT_EQ(Quarn::Test::ToHex(repacked.peekUnchecked().payload),
                              Quarn::Test::ToHex(fromBinary ? binaryPayload : jsonPayload))
                            << Concrete::kTypeName;
                }
            },
            exactRepack};
}

// Runs check_rows over the rows, with ROWS as the python code given defines it after
// "from wirelayout import *"; sys.path gets the folders first.
inline void checkAgainstPython(const std::vector<Row>& rows, const std::string& pythonRows,
                               const std::vector<std::string>& folders, const std::string& typePrefix) {
    std::string input;
    for (const Row& r : rows) {
        EXPECT_EQ(r.typeName, typePrefix + r.name.substr(0, r.name.find('.'))) << r.name;
        input += r.name + " " + (r.binary.empty() ? "-" : Quarn::Test::ToHex(r.binary)) + " " +
                 Quarn::Test::ToHex(r.json) + "\n";
    }
    const std::string script =
            "import sys\nsys.dont_write_bytecode = True\nn = int(sys.argv[1])\n"
            "sys.path[:0] = sys.argv[2:2 + n]\nfrom wirelayout import *\n" +
            pythonRows + "\ncheck_rows(ROWS, sys.stdin.read().splitlines())\n";
    std::vector<std::string> args = {std::to_string(folders.size())};
    args.insert(args.end(), folders.begin(), folders.end());
    auto run = Quarn::Test::RunPython(script, args, input);
    ASSERT_TRUE(run.ok()) << run.err;
    std::map<std::string, std::pair<std::string, std::string>> python;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        ASSERT_NE(line.rfind("MISMATCH", 0), 0u) << line;
        std::istringstream words(line);
        std::string name, binary, json;
        words >> name >> binary >> json;
        python[name] = {binary == "-" ? "" : Quarn::Test::FromHexString(binary), Quarn::Test::FromHexString(json)};
    }
    ASSERT_EQ(python.size(), rows.size()) << run.out;
    for (const Row& r : rows) {
        const auto found = python.find(r.name);
        ASSERT_NE(found, python.end()) << r.name;
        EXPECT_EQ(Quarn::Test::ToHex(r.binary), Quarn::Test::ToHex(found->second.first)) << r.name;
        EXPECT_EQ(r.json, found->second.second) << r.name;
        r.checkFactories(found->second.first, found->second.second, r.exactRepack);
    }
}

}  // namespace vel::domain::messagecore::test
