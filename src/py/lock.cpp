// ZELKLockError as a plain Python data holder.
#include "core/rwlock.hpp"
#include "py/frame.hpp"
#include "py/tree.hpp"

// Presents the lock error to Python as a class with two properties, two named constructors, and
// its display and debug texts as str() and repr(). The small functions forward to the C++ type,
// create() turns them into a Python type, and bind_lock enters that type in the class registry
// while the module is built.
ZELK_PY_CLASS(zelk::ZELKLockError);

namespace zelk::py {

namespace {

// The string comes by non-const reference and is moved from, so the caller's text is spent after
// the call; the two named constructors below do the same.
ZELKLockError make(std::string& context, bool is_poisoned) { return ZELKLockError(std::move(context), is_poisoned); }
ZELKLockError create_poisoned(std::string& context) { return ZELKLockError::create_poisoned(std::move(context)); }
ZELKLockError create_from_context(std::string& context) {
    return ZELKLockError::create_from_context(std::move(context));
}
const std::string& context(const ZELKLockError& e) { return e.context(); }
bool is_poisoned(const ZELKLockError& e) { return e.is_poisoned(); }
std::string display(const ZELKLockError& e) { return e.display(); }
std::string debug(const ZELKLockError& e) { return e.debug(); }

PyTypeObject* create() {
    return ClassBuilder<ZELKLockError>("ZELKLockError")
        .doc("ZELKLockError(context, is_poisoned)\n--\n\n"
             "What went wrong taking a lock: the context names what the lock protects.")
        .init<&make, "context", "is_poisoned">()
        .static_method<"create_poisoned", &create_poisoned, "context">(
            "create_poisoned(context)\n--\n\nA lock error for a poisoned lock.")
        .static_method<"create_from_context", &create_from_context, "context">(
            "create_from_context(context)\n--\n\nA lock error for a lock that could not be acquired.")
        .property<"context", &context>("What the lock protects or what was being done.")
        .property<"is_poisoned", &is_poisoned>("True when the lock was found poisoned.")
        .str<&display>()
        .repr<&debug>()
        .create();
}

}  // namespace

bool bind_lock(ClassRegistry& registry) {
    static const ClassMaker kMakers[] = {
        {"ZELKLockError", &create},
    };
    // add_classes fills an empty slot and skips a filled one, so an import tried again after a
    // failure reuses the type instead of making a second one.
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
