// ZELKLogLevel, ZELKLogConfig and ZELKLogger for Python.
#include "py/log.hpp"

#include "log/log_writer.hpp"
#include "py/fs.hpp"
#include "py/tree.hpp"

namespace zelk::py {

// Gives Python the log level, the logger settings and the logger. A level is an enum class with
// its own equality and hash; a config is a mutable value whose properties read and write the C++
// members; a logger is made from a config and a file system, and its four methods differ only in
// the level they pass to log_message. The logger has its own dealloc because giving up the last
// handle can block: the handle leaves the box while the interpreter lock is held and is destroyed
// with the lock let go, before the memory is freed.
template <>
void dealloc_box<ZELKLogger>(PyObject* o) {
    // Read before tp_free: the object's header is gone afterwards, and the type is still needed
    // for the last Py_DECREF.
    PyTypeObject* tp = Py_TYPE(o);
    auto* b = box_of<ZELKLogger>(o);
    // A box whose logger was never built has nothing to move or destroy, only memory to free.
    if (b->constructed) {
        // The box is emptied while the interpreter lock is still held: the handle is moved out,
        // the moved-from value destroyed and the flag cleared, so the wait below no longer
        // involves the box.
        ZELKLogger released = std::move(b->value);
        b->value.~ZELKLogger();
        b->constructed = false;
        // When this is the last handle, its release waits for the writer's
        // final flush, and the writer's console lines may go to a sink that
        // needs this interpreter lock.
        GilRelease release;
        // Locals die in reverse order: this handle goes first, with the lock let go, and only then
        // does the guard above take the lock back. Left in `released`, which outlives the guard,
        // the handle would be dropped with the lock held, and a writer needing that lock could
        // never finish.
        ZELKLogger last = std::move(released);
    }
    tp->tp_free(o);
    // An instance of a heap type owns a reference to its type. It is given up last, since it may
    // be the one that keeps the type alive.
    Py_DECREF(tp);
}

namespace {

// --- ZELKLogLevel ----------------------------------------------------------

long level_value(PyObject* o) { return static_cast<long>(box_of<ZELKLogLevel>(o)->value); }

// The one class with value equality: a level equals a level of the same
// value and the int of its value; there is no ordering.
PyObject* level_richcompare(PyObject* self, PyObject* other, int op) {
    // For <, <=, > and >= Python then tries the other operand and raises TypeError if that
    // declines too.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    bool equal;
    if (is_instance<ZELKLogLevel>(other)) {
        equal = level_value(self) == level_value(other);
    } else if (PyLong_Check(other)) {
        int overflow = 0;
        // An int too large for long long sets overflow and returns -1 without an exception. For
        // 2**70 the overflow flag makes `equal` false, whatever the level's value; -1 with an
        // exception set is a real failure and is passed on.
        long long v = PyLong_AsLongLongAndOverflow(other, &overflow);
        if (v == -1 && PyErr_Occurred()) return nullptr;
        equal = !overflow && v == level_value(self);
    } else {
        // Python falls back to identity when both sides decline, so comparing a level with a str
        // by == gives False, not an error.
        Py_RETURN_NOTIMPLEMENTED;
    }
    // Turns one equality result into the answer for either operator: with equal false, == gives
    // (true == false), so False, and != gives (false == false), so True.
    return PyBool_FromLong((op == Py_EQ) == equal);
}

// hash(int) of the value, so equal objects hash alike.
Py_hash_t level_hash(PyObject* self) { return static_cast<Py_hash_t>(level_value(self)); }

PyTypeObject* create_level_class() {
    EnumBuilder<ZELKLogLevel> level("ZELKLogLevel", {{ZELKLogLevel::Debug, "Debug"},
                                                     {ZELKLogLevel::Info, "Info"},
                                                     {ZELKLogLevel::Warn, "Warn"},
                                                     {ZELKLogLevel::Error, "Error"}});
    // Both slots go in together: a Python type that defines comparison without a hash becomes
    // unhashable, and levels could then not be dict keys or set members.
    level.cls()
        .doc("Severity of a log record and threshold of a logger: Debug, Info, Warn, Error.")
        .slot(Py_tp_richcompare, reinterpret_cast<void*>(&level_richcompare))
        .slot(Py_tp_hash, reinterpret_cast<void*>(&level_hash));
    return level.create();
}

// --- ZELKLogConfig ---------------------------------------------------------

ZELKLogConfig make_config() { return ZELKLogConfig::default_config(); }

ZELKLogConfig create_config(std::optional<std::string_view> level, std::optional<bool> console_enabled,
                            std::optional<bool> file_enabled, std::optional<std::string> file_name,
                            std::optional<bool> json_format, std::optional<std::uint64_t> max_bytes,
                            std::optional<bool> color_blocks) {
    // An absent argument arrives as an empty optional and takes its default here. The docstring in
    // create_config_class spells out the same defaults by hand, so the two must change together.
    return ZELKLogConfig::create(level.value_or("info"), console_enabled.value_or(true), file_enabled.value_or(false),
                                 std::move(file_name).value_or("zelk.log"), json_format.value_or(false),
                                 max_bytes.value_or(ZELKLogConfig::kDefaultMaxBytes), color_blocks.value_or(true));
}

// The plain auto return type drops the reference, so the caller gets a copy of the member and
// changing that copy leaves the config as it was.
template <auto Member>
auto get_field(const ZELKLogConfig& c) {
    return c.*Member;
}

template <auto Member, class V>
void set_field(ZELKLogConfig& c, V v) {
    c.*Member = std::move(v);
}

// Names a set_field instance as a constant that can be a template argument of property; V is
// spelled out there because no call exists to deduce it from.
template <auto Member, class V>
constexpr auto setter = &set_field<Member, V>;

PyTypeObject* create_config_class() {
    using C = ZELKLogConfig;
    return ClassBuilder<C>("ZELKLogConfig")
        .doc("ZELKLogConfig()\n--\n\nLogger settings; the constructor gives the built-in default.")
        .init<&make_config>()
        .static_method<"default", &make_config>("default()\n--\n\nThe built-in default settings.")
        .static_method<"create", &create_config, "level=", "console_enabled=", "file_enabled=", "file_name=",
                       "json_format=", "max_bytes=", "color_blocks=">(
            "create(level='info', console_enabled=True, file_enabled=False, file_name='zelk.log', "
            "json_format=False, max_bytes=10485760, color_blocks=True)\n--\n\n"
            "Settings from a level name (unknown names give Info) and the given values.")
        .property<"level", &get_field<&C::level>, setter<&C::level, ZELKLogLevel>>()
        .property<"console_enabled", &get_field<&C::console_enabled>, setter<&C::console_enabled, bool>>()
        .property<"file_enabled", &get_field<&C::file_enabled>, setter<&C::file_enabled, bool>>()
        .property<"sampling_default", &get_field<&C::sampling_default>, setter<&C::sampling_default, float>>()
        .property<"file_name", &get_field<&C::file_name>, setter<&C::file_name, std::string>>()
        .property<"json_format", &get_field<&C::json_format>, setter<&C::json_format, bool>>()
        .property<"rotate_when", &get_field<&C::rotate_when>, setter<&C::rotate_when, std::string>>()
        .property<"max_bytes", &get_field<&C::max_bytes>, setter<&C::max_bytes, std::uint64_t>>()
        .property<"color_blocks", &get_field<&C::color_blocks>, setter<&C::color_blocks, bool>>()
        .create();
}

// --- ZELKLogger ------------------------------------------------------------

Result<ZELKLogger> make_logger(const ZELKLogConfig& config, const ZELKFileSystem& fs) {
    return ZELKLogger::create(config, fs);
}

// The level is a template argument, so each instance is a separate function with the same
// signature, which can be bound by its address.
template <ZELKLogLevel L>
Result<void> record(const ZELKLogger& logger, std::string_view target, std::string_view message) {
    return logger.log_message(L, target, message);
}

PyTypeObject* create_logger_class() {
    return ClassBuilder<ZELKLogger>("ZELKLogger")
        .doc("ZELKLogger(config, fs)\n--\n\nThe application logger; each one writes from its own thread.")
        .init<&make_logger, "config", "fs">()
        .method<"debug", &record<ZELKLogLevel::Debug>, "target", "message">(
            "debug($self, target, message)\n--\n\nRecords at Debug.")
        .method<"info", &record<ZELKLogLevel::Info>, "target", "message">(
            "info($self, target, message)\n--\n\nRecords at Info.")
        .method<"warn", &record<ZELKLogLevel::Warn>, "target", "message">(
            "warn($self, target, message)\n--\n\nRecords at Warn.")
        .method<"error", &record<ZELKLogLevel::Error>, "target", "message">(
            "error($self, target, message)\n--\n\nRecords at Error.")
        .create();
}

}  // namespace

bool bind_log(ClassRegistry& registry) {
    static const ClassMaker kMakers[] = {
        {"ZELKLogLevel", &create_level_class},
        {"ZELKLogConfig", &create_config_class},
        {"ZELKLogger", &create_logger_class},
    };
    // Static, so types made before a failed import survive it; each attempt passes a fresh
    // registry, into which add_classes enters them again.
    static PyTypeObject* made[std::size(kMakers)] = {};
    // An interpreter that ends while the host goes on still gets every
    // record written; this runs after finalisation and touches no Python.
    static bool exit_hook = (Py_AtExit(&sync_all_log_writers), true);
    (void)exit_hook;
    // Runs on each attempt to build the module, while the static above registers the exit hook on
    // the first one only.
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
