// Reading one source of a configuration manager into pairs.
#pragma once

#include <string>

#include "config/flatten.hpp"
#include "core/error.hpp"

namespace zelk {

// The pairs of the "ZELK_" variables of `envp` (a null-terminated list of
// "NAME=value" entries, such as `environ`), in the list's order.
ConfigPairs environment_pairs(char* const* envp);

// The pairs of one configuration file, chosen by its extension. A missing
// file, an unknown extension and a text that does not parse give no pairs;
// a file that exists but cannot be read as UTF-8 text is an Io error.
Result<ConfigPairs> file_pairs(const std::string& path);

}  // namespace zelk
