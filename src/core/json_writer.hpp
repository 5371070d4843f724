// The library's own compact JSON text for a parsed document: no white space,
// members in the document's order (byte order of the names), strings with
// the JSON escapes, integers as they are, floats in the library's JSON float
// form ("1.0", "0.00001", "1e-7", "1e+16"). The JSON library's own dump
// writes other float texts ("1e-05", "1e+15"), so a document written by it
// and by an area that writes its own JSON would read differently.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace zelk {

// Appends `s` as a JSON string: quotation mark and reverse solidus escaped;
// \b \t \n \f \r; every other character below U+0020 as \u00 and two
// lower-case hex digits; everything else (DEL and non-ASCII included) as
// itself. Bytes that are not UTF-8 are written as U+FFFD, so the output is
// always valid JSON.
void append_json_string(std::string& out, std::string_view s);

// The compact text of `doc`. Walks with its own stack, so any depth is safe.
// NaN and the infinities, which JSON cannot hold, are written as null.
std::string json_compact_text(const nlohmann::json& doc);

}  // namespace zelk
