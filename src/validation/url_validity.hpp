// Whether a text is a URL by the WHATWG URL Standard's basic parser, run
// without a base URL. Only validity is decided; no URL record is built.
// RFC 3986 parsers answer differently (they refuse "http://a b.com" only
// sometimes, accept "http://" and "http://999.1.1.1"), hence this component.
#pragma once

#include <string_view>

namespace zelk::url {

// True when the parser returns a URL: a scheme followed by anything the
// scheme's state machine accepts. Relative references fail.
bool is_valid_absolute_url(std::string_view input);

// The host parser: `special` hosts are domains (IDNA, IPv4 number forms),
// other hosts are opaque. IPv6 in brackets for both.
bool is_valid_host(std::string_view input, bool special);

}  // namespace zelk::url
