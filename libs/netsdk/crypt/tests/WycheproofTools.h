#pragma once
// Reads Wycheproof vector files in place from the shared test data.

#include "TestTools.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace cryptest {

// Parses a vector file, or returns a null document when it is absent.
inline nlohmann::json LoadWycheproof(const std::string& name) {
    const std::string path = TestDataDir() + "/wycheproof/" + name;
    std::ifstream f(path);
    if (!f) return nullptr;
    return nlohmann::json::parse(f);
}

}  // namespace cryptest

#define LOAD_WYCHEPROOF(var, name)                             \
    const nlohmann::json var = cryptest::LoadWycheproof(name); \
    if (var.is_null()) GTEST_SKIP() << "test data " << (name) << " not found under " << cryptest::TestDataDir()
