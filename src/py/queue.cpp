// The message queue for Python: the module and its manager, the message and
// statistics records, and the configuration records. Queues, producers and
// consumers have no Python face; the module builds the in-process backend.
#include "core/text.hpp"
#include "py/frame.hpp"
#include "py/tree.hpp"
#include "queue/queue_module.hpp"

namespace zelk::py {

// A manager shared with the module that built it.
struct QueueManagerHandle {
    // Each handle holds a share, so the manager stays alive as long as a Python handle to it
    // exists, even if the module object that produced it is collected first.
    std::shared_ptr<ZELKQueueManager> manager;
};

// The backend type's four named values, created once with the class. Values
// the library hands out are these objects themselves, so `is` and `==`
// (identity: the type defines no equality) answer as a reader expects.
// Kept for the life of the process, like the class itself.
inline PyObject* g_backend_types[kQueueBackendCount] = {};

}  // namespace zelk::py

// The macros stand outside the namespace and name their types in full. The backend enum is absent
// from this list because it reaches Python through the ToPy specialisation below and EnumBuilder.
ZELK_PY_CLASS(zelk::ZELKQueueModule);
ZELK_PY_CLASS(zelk::py::QueueManagerHandle);
ZELK_PY_CLASS(zelk::ZELKQueueMessage);
ZELK_PY_CLASS(zelk::ZELKQueueStats);
ZELK_PY_CLASS(zelk::ZELKQueueConfig);
ZELK_PY_CLASS(zelk::ZELKRetryPolicy);
ZELK_PY_CLASS(zelk::ZELKDeadLetterConfig);

// This specialisation has to be declared before anything in the file converts a backend value,
// because C++ does not allow a template to be specialised after its first implicit use. The
// backend_type property of ZELKQueueConfig and from_string both return such values.
template <>
struct zelk::py::ToPy<zelk::ZELKQueueBackendType> {
    static PyObject* convert(zelk::ZELKQueueBackendType t) {
        // The enum value is used directly as an index, so the enumerators must run from 0 to
        // kQueueBackendCount - 1 without gaps.
        PyObject* o = g_backend_types[static_cast<std::size_t>(t)];
        // A slot stays null until create_backend_type_class() has filled it. The check turns a
        // conversion made too early into a reported fault, where Py_NewRef on a null pointer would
        // crash.
        if (!o) {
            raise_fault("ZELKQueueBackendType not initialised");
            return nullptr;
        }
        // The table keeps its own reference and the caller receives a new one. Without the extra
        // count, the caller's release would use up the table's reference and leave a dangling
        // pointer in the slot.
        return Py_NewRef(o);
    }
};

namespace zelk::py {

namespace {

// Sets the Python exception from the library error and then leaves by a C++ exception. Because it
// does not return, callers can use the result straight after their `if (!r)` line without an else
// branch or a dummy return value.
[[noreturn]] void raise_with(const ZELKError& e, std::string_view prefix) {
    raise_error(e, prefix);
    throw ErrorAlreadySet{};
}

// ---------------------------------------------------------------------------
// Module and manager

ZELKQueueModule new_module() {
    auto m = ZELKQueueModule::create(ZELKQueueModule::module_config());
    if (!m) raise_with(m.error(), "Failed to create queue module: ");
    // The module is moved out of the result, which is a local about to be destroyed. This is
    // reached only with a value present, since raise_with() has left the function otherwise.
    return std::move(*m);
}

QueueManagerHandle get_manager(const ZELKQueueModule& m) { return {m.manager()}; }

// Manager calls may wait for the registry lock another call holds (and,
// with other backends, for a broker): the interpreter lock is released.
std::string create_queue(const QueueManagerHandle& h, std::string& name) {
    // The lambda runs without the interpreter lock, so it may touch C++ data only; `name` is a
    // std::string already converted from the Python argument. Raising the error needs the lock and
    // therefore stays outside the lambda.
    auto r = without_gil([&] { return h.manager->create_queue(name); });
    if (!r) raise_with(r.error(), "Failed to create queue: ");
    // The argument string is handed back as the result without a copy. The move has to come last,
    // because the manager call above still reads the name.
    return std::move(name);
}

Ref get_queue(const QueueManagerHandle& h, std::string& name) {
    // Only a bool leaves the unlocked section. The queue pointer is compared and dropped there, so
    // nothing here depends on how long the queue stays registered afterwards.
    bool found = without_gil([&] { return h.manager->get_queue(name) != nullptr; });
    // Both arms yield a new reference, which Ref then owns; None needs Py_NewRef for that. The
    // tuple is created here, outside the lambda, because Python objects may be made only with the
    // interpreter lock held.
    return Ref(found ? PyTuple_New(0) : Py_NewRef(Py_None));
}

std::vector<std::string> list_queues(const QueueManagerHandle& h) {
    // The names are gathered into a C++ vector while the lock is released, and become Python
    // objects after it is held again. The result is a snapshot: queues created or deleted later do
    // not change it.
    return without_gil([&] { return h.manager->list_queues(); });
}

void delete_queue(const QueueManagerHandle& h, std::string& name) {
    auto r = without_gil([&] { return h.manager->delete_queue(name); });
    if (!r) raise_with(r.error(), "Failed to delete queue: ");
}

// The class offers no way to reach queues directly; Python code goes through get_manager(), which
// wraps the module's manager in a QueueManagerHandle.
PyTypeObject* create_module_class() {
    return ClassBuilder<ZELKQueueModule>("ZELKQueueModule")
        .doc("ZELKQueueModule()\n--\n\nMessage queues on the in-process backend, kept by one queue manager.")
        .init<&new_module>()
        .method<"get_manager", &get_manager>(
            "get_manager($self)\n--\n\nThe module's queue manager; every manager it hands out shares one registry.")
        .create();
}

// No init is bound here, as a handle needs a manager from an existing module. The Python name is
// ZELKQueueManager although the C++ type behind it is QueueManagerHandle.
PyTypeObject* create_manager_class() {
    return ClassBuilder<QueueManagerHandle>("ZELKQueueManager")
        .doc("The named queues of a queue module; obtained from ZELKQueueModule.get_manager().")
        .method<"create_queue", &create_queue, "name">(
            "create_queue($self, name)\n--\n\nCreates the queue (a registered name is kept as it is) and returns "
            "its name.")
        .method<"get_queue", &get_queue, "name">(
            "get_queue($self, name)\n--\n\nAn empty tuple when the queue is registered, else None. The tuple is "
            "falsy: test the result with `is not None`.")
        .method<"list_queues", &list_queues>("list_queues($self)\n--\n\nThe names of the registered queues.")
        .method<"delete_queue", &delete_queue, "name">(
            "delete_queue($self, name)\n--\n\nUnregisters the queue and deletes its messages; an unknown name is "
            "not an error.")
        .create();
}

// ---------------------------------------------------------------------------
// Message and statistics

ZELKQueueMessage new_message(Bytes& payload) { return ZELKQueueMessage::create(std::move(payload.data)); }
// Copies the bytes, since the view only borrows the text. Each char becomes an unsigned byte, also
// where char is signed: "é" arrives as two chars and is stored as 195 and 169.
ZELKQueueMessage message_from_string(std::string_view payload) {
    return ZELKQueueMessage::create(std::vector<std::uint8_t>(payload.begin(), payload.end()));
}
// The view points into the message, so it must be converted to a Python string while the message
// is still alive.
std::string_view message_id(const ZELKQueueMessage& m) { return m.id; }
// The size is passed explicitly, so zero bytes inside the payload are kept and an empty payload
// gives an empty string. For example, the bytes 0x41 0xFF come back as "A" followed by U+FFFD.
std::string payload_string(const ZELKQueueMessage& m) {
    return text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(m.payload.data()), m.payload.size()));
}

// Only the name is supplied. The class documentation promises counts of 0, so the defaults of the
// remaining members have to stay zero.
ZELKQueueStats new_stats(std::string& queue_name) { return ZELKQueueStats{std::move(queue_name)}; }

// The constructor takes raw bytes and the static method takes text, so the caller states which is
// meant. No setter is bound: Python code reads the id and payload through methods and cannot
// replace them.
PyTypeObject* create_message_class() {
    return ClassBuilder<ZELKQueueMessage>("ZELKQueueMessage")
        .doc("ZELKQueueMessage(payload)\n--\n\nA queue message with a fresh id, the payload bytes (bytes, "
             "bytearray or a sequence of ints 0..255), no headers and the current time.")
        .init<&new_message, "payload">()
        .static_method<"py_new_with_string", &message_from_string, "payload">(
            "py_new_with_string(payload)\n--\n\nA message whose payload is the UTF-8 encoding of the text.")
        .method<"get_id", &message_id>("get_id($self)\n--\n\nThe message id.")
        .method<"get_payload_string", &payload_string>(
            "get_payload_string($self)\n--\n\nThe payload decoded as UTF-8, each invalid sequence replaced by "
            "U+FFFD.")
        .create();
}

PyTypeObject* create_stats_class() {
    return ClassBuilder<ZELKQueueStats>("ZELKQueueStats")
        .doc("ZELKQueueStats(queue_name)\n--\n\nQueue statistics for the named queue, every count 0.")
        .init<&new_stats, "queue_name">()
        .create();
}

// ---------------------------------------------------------------------------
// Configuration records: every field a property of the same name.

template <class M>
struct MemberOf;
// Splits a member pointer type into its two parts: for `double ZELKRetryPolicy::*`, Class is
// ZELKRetryPolicy and Value is double. The primary template has no definition, so passing anything
// but a member pointer fails to compile.
template <class C, class V>
struct MemberOf<V C::*> {
    using Class = C;
    using Value = V;
};

// The plain `auto` return type makes this a copy, which matters for nested records.
// `cfg.retry_policy.max_retries = 5` changes a temporary policy and leaves cfg as it was; to
// change cfg, take the policy out, edit it and assign it back to cfg.retry_policy.
template <auto Member>
auto get_field(const typename MemberOf<decltype(Member)>::Class& c) {
    return c.*Member;
}

// The value arrives by copy and is moved into place, which spares strings and nested records a
// second copy. No range or consistency check is made here, so the type conversion is the only
// filter on what Python assigns.
template <auto Member>
void set_field(typename MemberOf<decltype(Member)>::Class& c, typename MemberOf<decltype(Member)>::Value v) {
    c.*Member = std::move(v);
}

// Derives getter and setter from one member pointer, so a property cannot read one member and
// write another. The builder type is a template parameter, hence the `template` keyword in the
// call.
template <Name PName, auto Member, class B>
void field(B& b, const char* doc) {
    b.template property<PName, &get_field<Member>, &set_field<Member>>(doc);
}

// Serves both the constructor and py_new_with_memory_backend, so the two give identical objects.
// The documentation of the latter holds as long as the default backend is Memory.
ZELKQueueConfig new_config() { return ZELKQueueConfig{}; }
ZELKQueueConfig redis_config(std::string& connection_string) {
    return ZELKQueueConfig::with_redis_backend(std::move(connection_string));
}

PyTypeObject* create_config_class() {
    using C = ZELKQueueConfig;
    // The builder is a named variable because field() takes it by reference and returns nothing,
    // so the properties cannot be chained. They all have to be added before create().
    ClassBuilder<C> b("ZELKQueueConfig");
    b.doc("ZELKQueueConfig()\n--\n\nMessage queue settings with their defaults (in-process backend).")
        .init<&new_config>()
        .static_method<"py_new_with_memory_backend", &new_config>(
            "py_new_with_memory_backend()\n--\n\nThe defaults, on the in-process backend.")
        .static_method<"py_new_with_redis_backend", &redis_config, "connection_string">(
            "py_new_with_redis_backend(connection_string)\n--\n\nThe defaults on the Redis backend, with the "
            "connection string as given.");
    field<"enabled", &C::enabled>(b, "Whether the queue system is enabled");
    field<"backend_type", &C::backend_type>(b, "The type of queue backend to use");
    field<"connection_string", &C::connection_string>(b, "Connection string for the queue backend");
    field<"max_connections", &C::max_connections>(b, "Maximum number of connections to the queue backend");
    field<"message_max_size", &C::message_max_size>(b, "Maximum size of messages in bytes");
    field<"consumer_timeout_ms", &C::consumer_timeout_ms>(b, "Timeout for consumer operations in milliseconds");
    field<"producer_timeout_ms", &C::producer_timeout_ms>(b, "Timeout for producer operations in milliseconds");
    field<"retry_policy", &C::retry_policy>(b, "Configuration for message retry behavior");
    field<"dead_letter_config", &C::dead_letter_config>(b, "Configuration for dead letter queue functionality");
    return b.create();
}

ZELKRetryPolicy new_policy() { return ZELKRetryPolicy{}; }
// The values are passed by position, so their order must follow the record's own. The two delays
// share a type, and swapping them would compile unnoticed. policy_with(3, 100, 5000, 2.0) means 3
// retries, a first delay of 100 ms, a limit of 5000 ms and doubling.
ZELKRetryPolicy policy_with(std::uint32_t max_retries, std::uint64_t initial_delay_ms, std::uint64_t max_delay_ms,
                            double backoff_multiplier) {
    return ZELKRetryPolicy{max_retries, initial_delay_ms, max_delay_ms, backoff_multiplier};
}

PyTypeObject* create_policy_class() {
    using C = ZELKRetryPolicy;
    ClassBuilder<C> b("ZELKRetryPolicy");
    b.doc("ZELKRetryPolicy()\n--\n\nRetry settings with their defaults.")
        .init<&new_policy>()
        .static_method<"py_new_with_values", &policy_with, "max_retries", "initial_delay_ms", "max_delay_ms",
                       "backoff_multiplier">(
            "py_new_with_values(max_retries, initial_delay_ms, max_delay_ms, backoff_multiplier)\n--\n\n"
            "A policy holding exactly the given values.");
    field<"max_retries", &C::max_retries>(b, "Maximum number of retry attempts for a failed message");
    field<"initial_delay_ms", &C::initial_delay_ms>(b, "Initial delay in milliseconds before the first retry");
    field<"max_delay_ms", &C::max_delay_ms>(b, "Maximum delay in milliseconds between retries");
    field<"backoff_multiplier", &C::backoff_multiplier>(
        b, "Multiplier for exponential backoff (e.g., 2.0 for doubling delay each retry)");
    return b.create();
}

ZELKDeadLetterConfig new_dead_letter() { return ZELKDeadLetterConfig{}; }
// The retry count is not a parameter: enabled_with() chooses it, and a caller who wants another
// value sets max_retry_count on the returned object.
ZELKDeadLetterConfig dead_letter_enabled(std::string& dead_letter_queue_name, std::uint32_t ttl_hours) {
    return ZELKDeadLetterConfig::enabled_with(std::move(dead_letter_queue_name), ttl_hours);
}

PyTypeObject* create_dead_letter_class() {
    using C = ZELKDeadLetterConfig;
    ClassBuilder<C> b("ZELKDeadLetterConfig");
    b.doc("ZELKDeadLetterConfig()\n--\n\nDead-letter settings with their defaults (disabled).")
        .init<&new_dead_letter>()
        .static_method<"py_new_enabled", &dead_letter_enabled, "dead_letter_queue_name", "ttl_hours">(
            "py_new_enabled(dead_letter_queue_name, ttl_hours)\n--\n\nEnabled settings with the given queue name "
            "and time to live, and 3 retries.");
    field<"enabled", &C::enabled>(b, "Whether dead letter queue functionality is enabled");
    field<"max_retry_count", &C::max_retry_count>(
        b, "Maximum number of retry attempts before a message is sent to the dead letter queue");
    field<"dead_letter_queue_name", &C::dead_letter_queue_name>(b, "Name of the dead letter queue");
    field<"ttl_hours", &C::ttl_hours>(b, "Time-to-live for messages in the dead letter queue in hours");
    return b.create();
}

// There is no error path, so a misspelt name is not reported. "REDIS" gives Redis, while "reddis"
// or " redis" with a leading space gives Memory.
ZELKQueueBackendType backend_from_string(std::string_view s) { return queue_backend_from_string(s); }

PyTypeObject* create_backend_type_class() {
    using T = ZELKQueueBackendType;
    // A new backend has to be added to this table, to the loop below and to kQueueBackendCount. If
    // the loop misses it, its slot stays null and converting the value raises the fault in ToPy.
    EnumBuilder<T> e("ZELKQueueBackendType",
                     {{T::Memory, "Memory"}, {T::RabbitMQ, "RabbitMQ"}, {T::Kafka, "Kafka"}, {T::Redis, "Redis"}});
    e.cls()
        .doc("The queue backend: Memory, RabbitMQ, Kafka or Redis.")
        .static_method<"from_string", &backend_from_string, "s">(
            "from_string(s)\n--\n\nThe backend named by the text in any letter case (Unicode lower-casing, no "
            "trimming); any other text gives Memory.");
    PyTypeObject* t = e.create();
    if (!t) return nullptr;
    for (T v : {T::Memory, T::RabbitMQ, T::Kafka, T::Redis}) {
        // Looks the value up on the finished class, so the table holds the very object Python sees
        // as the attribute. For this, queue_backend_name() must give the same spelling as the
        // table above and be null-terminated, as PyObject_GetAttrString expects a C string.
        Ref o(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), queue_backend_name(v).data()));
        if (!o) return nullptr;
        // release() passes the reference from the local Ref to the table, so the object outlives
        // this function.
        g_backend_types[static_cast<std::size_t>(v)] = o.release();
    }
    return t;
}

}  // namespace

bool bind_queue(ClassRegistry& registry) {
    // Pairs each Python class name with the function that creates it; the name here must agree
    // with the one given to the builder inside that function.
    static const ClassMaker kMakers[] = {
        {"ZELKQueueModule", &create_module_class},
        {"ZELKQueueConfig", &create_config_class},
        {"ZELKQueueManager", &create_manager_class},
        {"ZELKQueueMessage", &create_message_class},
        {"ZELKQueueStats", &create_stats_class},
        {"ZELKQueueBackendType", &create_backend_type_class},
        {"ZELKRetryPolicy", &create_policy_class},
        {"ZELKDeadLetterConfig", &create_dead_letter_class},
    };
    // One slot per maker, sized from the table so that a new row needs no second edit. Being
    // static, the slots start as null and keep their contents between calls.
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
