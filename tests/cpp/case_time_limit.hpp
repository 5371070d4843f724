// The time limit of the case running (case_time_limit.cpp, linked into every
// GoogleTest binary, enforces it).
#pragma once

#include <chrono>

namespace zelk::testing {

// Sets the running case's limit to `limit` from its start, for a case that
// takes longer than the default by design.
void case_time_limit(std::chrono::seconds limit);

}  // namespace zelk::testing
