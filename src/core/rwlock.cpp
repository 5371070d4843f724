/*
 * Builds the texts of a lock error, where the poisoned flag alone picks the wording; display()
 * also feeds to_error(), so a change to its text reaches the ZELKError.
 */
#include "core/rwlock.hpp"

#include "core/debug_quote.hpp"

namespace zelk {

std::string ZELKLockError::display() const {
    return (poisoned_ ? "Lock poisoned during acquisition: " : "Lock acquisition failed: ") + context_;
}

std::string ZELKLockError::debug() const {
    std::string out = "ZELKLockError { context: ";
    append_debug_quoted(out, context_);
    out += poisoned_ ? ", is_poisoned: true }" : ", is_poisoned: false }";
    return out;
}

ZELKError ZELKLockError::to_error() const { return ZELKError::invalid_state("Lock error: " + display()); }

}  // namespace zelk
