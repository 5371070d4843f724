// The two percent-encodings the library's HTTP clients write. They differ on
// purpose and must not be swapped:
//  - `percent_encode` keeps only RFC 3986's unreserved characters (letters,
//    digits, "-", ".", "_", "~"), for values inserted into a URL's query;
//  - the form serializer is the WHATWG application/x-www-form-urlencoded one:
//    it keeps letters, digits and "*-._", writes a space as "+" and encodes
//    "~", for request bodies of that content type.
// Both work on bytes (UTF-8 text is encoded byte by byte) and write other
// bytes as "%" and two upper-case hexadecimal digits.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace zelk::net {

std::string percent_encode(std::string_view value);
void append_percent_encoded(std::string& out, std::string_view value);

// One name=value pair of a form, "&" before it unless `out` is empty.
void append_form_field(std::string& out, std::string_view name, std::string_view value);

// A whole form body from its fields, in order.
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

}  // namespace zelk::net
