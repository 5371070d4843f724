// How much a validation finding matters. The values are part of the faces
// (Python int(), Java ordinals); never reorder.
#pragma once

#include <cstdint>

namespace zelk {

enum class ZELKValidationSeverity : std::uint8_t {
    Error = 0,
    Warning = 1,
    Info = 2,
    Critical = 3,
};

}  // namespace zelk
