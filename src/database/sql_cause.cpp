/*
 * Words a parameter count that does not fit: 1 and 2 give "the statement has 1 placeholder but 2
 * parameters were given".
 */
#include "database/sql_cause.hpp"

#include <fmt/format.h>

namespace zelk::sql {

Failure count_mismatch(std::size_t placeholders, std::size_t given) {
    return from_configuration(fmt::format("the statement has {} placeholder{} but {} parameter{} given", placeholders,
                                          placeholders == 1 ? "" : "s", given, given == 1 ? " was" : "s were"));
}

}  // namespace zelk::sql
