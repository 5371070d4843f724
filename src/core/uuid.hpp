#pragma once

#include <cstddef>
#include <string>

namespace zelk {

// A random (version 4) UUID from a cryptographically secure source, in
// lower-case hyphenated form: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();

// `n` cryptographically secure random bytes (never a predictable source).
std::string random_bytes(std::size_t n);

}  // namespace zelk
