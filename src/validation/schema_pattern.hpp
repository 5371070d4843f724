// Schema-supplied regular expressions. Schemas are written for a dialect in
// which \d, \s and \w are Unicode classes; RE2's are ASCII, so the shorthands
// are rewritten before compiling. RE2 matches in linear time and compiles
// under a memory budget, so a hostile pattern can neither stall a caller nor
// take unbounded memory: a pattern over the budget does not compile.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::schema_pattern {

// The pattern with \d \D \s \S \w \W in their Unicode forms. Inside a
// bracket class, \W keeps RE2's ASCII meaning (a class cannot hold the
// complement of a property union).
std::string to_re2(std::string_view pattern);

// A pattern compiled once, for a schema that is checked many times.
class CompiledPattern;

// Null when the pattern does not compile (or goes over the memory budget).
std::shared_ptr<const CompiledPattern> compile(std::string_view pattern);

// Whether the pattern occurs anywhere in `text`.
bool search(const CompiledPattern& pattern, std::string_view text);

// Whether the pattern occurs anywhere in `text`; nothing when the pattern
// does not compile.
std::optional<bool> search(std::string_view pattern, std::string_view text);

}  // namespace zelk::schema_pattern
