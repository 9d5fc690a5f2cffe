#pragma once

// Rows of messages checked against the python reader and encoder of wirelayout.py: C++ packs each
// row in both forms and python decodes them to its row's values; python packs its row and both
// factories rebuild the message from that packing, which packs again to the same bytes and text.

#include "PackedMessage.h"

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

// A packed message under the python row's name: the message's own name, then ".variant".
// exactRepack is false when a hash map's order may differ between two maps of the same pairs:
// python packs them in C++'s order, a rebuilt map may iterate them in another.
struct Row : PackedMessage {
    std::string name;
};

template <class M>
Row row(std::string name, const M& value, bool exactRepack = true) {
    return {packMessage(value, exactRepack), std::move(name)};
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
        r.checkFactories(found->second.first, found->second.second);
    }
}

}  // namespace vel::domain::messagecore::test
