// Structural equality of JSON values that keeps the written kind of numbers:
// 1 and 1.0 differ (nlohmann's == says they are equal).
#pragma once

#include <nlohmann/json.hpp>

namespace zelk {

bool json_same(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace zelk
