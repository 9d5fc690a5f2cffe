#pragma once

// The reader every install job record specialises. A reader takes its members in a fixed order,
// stops at the first failure and gives that failure's text unchanged; it never hands back part of a
// record and logs nothing.

#include <vel/foundation/result/Result.h>

#include <nlohmann/json.hpp>

#include <string>

namespace vel::domain::model {

template <class T>
vel::Result<T, std::string> fromJson(const nlohmann::json& json);

}  // namespace vel::domain::model
