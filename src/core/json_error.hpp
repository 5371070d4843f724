// Conversion of the JSON library's errors into ZELKError::Serde.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <exception>
#include <string>

#include "core/error.hpp"

namespace zelk {

// A JSON error as one short text. Parse errors read "<description> at line L
// column C" (the form later texts of the library are written against), other
// errors are the library's message without its bracketed id.
std::string json_error_text(const std::exception& e);

inline ZELKError from_json_error(const std::exception& e) {
    return ZELKError::from_json_text(json_error_text(e));
}

}  // namespace zelk
