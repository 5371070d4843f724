// Whole-file replacement that a reader never sees half done: the bytes go to
// a fresh temporary file beside the target, are synced, and the temporary
// file is renamed over the target.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zelk::fs_io {

// `op` names the operation in the error texts ("atomic_write_text",
// "atomic_write_bytes"): "<op> open tmp failed: ...", "<op> write failed: ...",
// "<op> sync failed: ...", "<op> rename failed: ...".
Result<void> atomic_write(const std::string& path, std::string_view bytes, std::string_view op);

}  // namespace zelk::fs_io
