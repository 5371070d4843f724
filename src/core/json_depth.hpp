// The nesting guard for JSON texts that come from outside. The JSON reader
// keeps its own stack, but writing, comparing, copying or walking a parsed
// document recurses once per level, so a text of a few thousand brackets
// would run a thread out of stack. Every area that parses outside JSON and
// then walks it checks the text here first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::json_depth {

// The limit for every reader that has no reason for another one.
inline constexpr std::size_t kDefaultLimit = 512;

// Where `text` first opens more than `limit` arrays and objects at once:
// "recursion limit exceeded at line L column C" (the reader's error form,
// C counting the bytes read on that line), or nothing when it never does.
// Brackets inside strings do not count. The scan is linear and needs no
// stack; a text that is not JSON may get either answer, and its reader then
// reports it.
std::optional<std::string> too_deep(std::string_view text, std::size_t limit = kDefaultLimit);

}  // namespace zelk::json_depth
