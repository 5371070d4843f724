// The application runtime for Python: hook vocabulary, service context,
// module records, the builder and the runtime with py_run, and the two
// built-in modules.
#include "runtime/app_builder.hpp"
#include "runtime/app_runtime.hpp"
#include "runtime/lifecycle_observer.hpp"
#include "runtime/log_analytics.hpp"
#include "runtime/module_record.hpp"
#include "runtime/service_context.hpp"
#include "py/config.hpp"
#include "py/frame.hpp"
#include "py/fs.hpp"
#include "py/log.hpp"
#include "py/observability.hpp"
#include "py/tree.hpp"

namespace zelk::py {

// The four record classes share one layout; a tag gives each its own class.
enum class RecordKind { Plain, Service, Adapter, AsyncService };
// The tag makes four unrelated C++ types out of one layout, so the binding can tell them apart. A
// function taking PyRecord<RecordKind::Service> does not accept an Adapter record, although both
// hold the same data.
template <RecordKind K>
struct PyRecord {
    // Held by value. The builder methods that take a single module copy this record, so changing
    // the Python object afterwards does not alter a module already added.
    ZELKModuleRecord r;
};

}  // namespace zelk::py

// The two enums, ZELKHookKind and ZELKModulePhase, are not in this list, as they are bound through
// EnumBuilder. The four PyRecord instances each need their own line because they are separate
// types.
ZELK_PY_CLASS(zelk::ZELKHookBus);
ZELK_PY_CLASS(zelk::ZELKHookEvent);
ZELK_PY_CLASS(zelk::ZELKServiceContext);
ZELK_PY_CLASS(zelk::ZELKLifecycleObserver);
ZELK_PY_CLASS(zelk::ZELKLogAnalyticsModule);
ZELK_PY_CLASS(zelk::ZELKAppBuilder);
ZELK_PY_CLASS(zelk::ZELKAppRuntime);
ZELK_PY_CLASS(zelk::py::PyRecord<zelk::py::RecordKind::Plain>);
ZELK_PY_CLASS(zelk::py::PyRecord<zelk::py::RecordKind::Service>);
ZELK_PY_CLASS(zelk::py::PyRecord<zelk::py::RecordKind::Adapter>);
ZELK_PY_CLASS(zelk::py::PyRecord<zelk::py::RecordKind::AsyncService>);

namespace zelk::py {

namespace {

// ---------------------------------------------------------------------------
// Hooks

ZELKHookBus new_bus() { return ZELKHookBus(); }

// ---------------------------------------------------------------------------
// Service context

ZELKServiceContext new_context() {
    // Creating the default context can fail. The error is then set as a Python exception with a
    // prefix, and ErrorAlreadySet carries control out without a return value.
    auto c = ZELKServiceContext::new_default();
    if (!c) {
        raise_error(c.error(), "Failed to create service context: ");
        throw ErrorAlreadySet{};
    }
    return std::move(*c);
}
ZELKFileSystem ctx_fs(const ZELKServiceContext& c) { return c.fs; }
// Dereferences without a check, so a context must hold a logger; the same goes for the
// configuration manager in the next function. Only the metrics registry is treated as optional.
ZELKLogger ctx_logger(const ZELKServiceContext& c) { return *c.logger; }
ZELKConfigManager ctx_config(const ZELKServiceContext& c) { return *c.config; }
// The context argument is ignored. Two calls return two unrelated buses, so a caller who wants to
// register several handlers together has to keep the bus from one call.
ZELKHookBus ctx_hooks(const ZELKServiceContext&) { return ZELKHookBus(); }
// A missing registry becomes an empty optional, which Python sees as None. Otherwise the registry
// object is copied out, and the pointer itself does not leave the context.
std::optional<ZELKMetricsRegistry> ctx_registry(const ZELKServiceContext& c) {
    if (!c.metrics_registry) return std::nullopt;
    return *c.metrics_registry;
}

// ---------------------------------------------------------------------------
// Built-in modules

ZELKLifecycleObserver new_observer() { return ZELKLifecycleObserver(); }
std::string_view observer_name(const ZELKLifecycleObserver& o) { return o.name(); }
bool observer_critical(const ZELKLifecycleObserver& o) { return o.is_critical(); }
// Returns a string literal, which lives for the whole program, so the raw pointer stays valid
// after the call.
const char* observer_repr(const ZELKLifecycleObserver&) { return "ZELKLifecycleObserver"; }

// ---------------------------------------------------------------------------
// Module records

template <RecordKind K>
PyRecord<K> new_record(std::string& name) {
    // The initialisers follow the record's order: name, dependencies, priority, critical flag. A
    // new record therefore depends on nothing, has priority 0 and counts as critical; a module
    // whose failure should not end the run needs is_critical set to False.
    return PyRecord<K>{ZELKModuleRecord{std::move(name), {}, 0, true}};
}
template <RecordKind K>
std::string get_name(const PyRecord<K>& p) {
    return p.r.name;
}
template <RecordKind K>
void set_name(PyRecord<K>& p, std::string& v) {
    // The argument string belongs to this call, so it can be moved from. Neither this setter nor
    // the constructor checks the name, so an empty or duplicate one is stored as given.
    p.r.name = std::move(v);
}
template <RecordKind K>
std::int32_t get_priority(const PyRecord<K>& p) {
    return p.r.priority;
}
// The priority is a signed 32-bit value, so a module can be placed behind the default of 0 with a
// negative number. Within one wave, priorities 10, 0 and -5 start in that order.
template <RecordKind K>
void set_priority(PyRecord<K>& p, std::int32_t v) {
    p.r.priority = v;
}
template <RecordKind K>
bool get_critical(const PyRecord<K>& p) {
    return p.r.is_critical;
}
template <RecordKind K>
void set_critical(PyRecord<K>& p, bool v) {
    p.r.is_critical = v;
}
// Returns a copy, so `m.dependencies.append("db")` changes a temporary list and leaves the record
// as it was. To add a name, assign a whole list: `m.dependencies = m.dependencies + ["db"]`.
template <RecordKind K>
std::vector<std::string> get_deps(const PyRecord<K>& p) {
    return p.r.dependencies;
}
// Replaces the whole list. Names are stored in the given order without being looked up, so a
// dependency can be named before its module has been added to a builder.
template <RecordKind K>
void set_deps(PyRecord<K>& p, std::vector<std::string>& v) {
    p.r.dependencies = std::move(v);
}

// Builds one Python class per record kind from the same accessors, so a property added here
// appears on all four. The `template` keywords are needed because the builder's type depends on K.
template <RecordKind K>
PyTypeObject* create_record_class(const char* name, const char* doc, bool subclassable) {
    ClassBuilder<PyRecord<K>> b(name);
    b.doc(doc)
        .template init<&new_record<K>, "name">()
        .template property<"name", &get_name<K>, &set_name<K>>("The module's name.")
        .template property<"priority", &get_priority<K>, &set_priority<K>>(
            "Start priority within a dependency wave; higher starts first.")
        .template property<"is_critical", &get_critical<K>, &set_critical<K>>(
            "Whether a failing step of the module ends the run.")
        .template property<"dependencies", &get_deps<K>, &set_deps<K>>(
            "Names of the modules that must start before this one.");
    // Has to come before create(). The two service kinds pass true, since Python code derives from
    // them to write lifecycle methods; the plain and adapter kinds pass false.
    if (subclassable) b.subclassable();
    return b.create();
}

// ---------------------------------------------------------------------------
// Builder: every method moves the collected state into a new builder and
// leaves the one it was called on empty.

using ServiceRecord = PyRecord<RecordKind::Service>;
using AdapterRecord = PyRecord<RecordKind::Adapter>;
using AsyncRecord = PyRecord<RecordKind::AsyncService>;

ZELKAppBuilder new_builder() { return ZELKAppBuilder(); }

// Moves the state out and then assigns a fresh builder, because a moved-from object is not in
// general guaranteed to be empty. After `b = a.py_with_config("app.toml")`, b holds the path and a
// is empty, so further calls must go through b.
ZELKAppBuilder take(ZELKAppBuilder& b) {
    ZELKAppBuilder state = std::move(b);
    b = ZELKAppBuilder();
    return state;
}

ZELKAppBuilder with_config(ZELKAppBuilder& b, std::string& config_path) {
    ZELKAppBuilder s = take(b);
    // The path is added to the state already collected, in contrast to the logging and
    // observability settings below, which are overwritten.
    s.add_config_path(std::move(config_path));
    return s;
}
ZELKAppBuilder with_logging(ZELKAppBuilder& b, const ZELKLogConfig& logging_config) {
    ZELKAppBuilder s = take(b);
    // Plain assignment, so the last call wins: a second py_with_logging replaces the first
    // configuration and does not merge with it.
    s.logging_config = logging_config;
    return s;
}
ZELKAppBuilder with_observability(ZELKAppBuilder& b, const ZELKObservabilityConfig& observability_config) {
    ZELKAppBuilder s = take(b);
    // Copies the configuration into the builder, so later edits to the Python object have no
    // effect on it. As with logging, a repeated call replaces the earlier value.
    s.observability_config = observability_config;
    return s;
}
ZELKAppBuilder with_module(ZELKAppBuilder& b, const ServiceRecord& module) {
    ZELKAppBuilder s = take(b);
    // The record is copied because `module` refers to the one inside the caller's Python object,
    // which must stay usable and can be added to another builder. The builder takes ownership of
    // the new module.
    s.add_module(std::make_unique<RecordServiceModule>(module.r));
    return s;
}
ZELKAppBuilder with_modules(ZELKAppBuilder& b, std::vector<ServiceRecord>& modules) {
    ZELKAppBuilder s = take(b);
    // The vector was filled for this call, so its records can be moved instead of copied. Modules
    // are added in list order, and an empty list merely passes the state on to the new builder.
    for (auto& m : modules) s.add_module(std::make_unique<RecordServiceModule>(std::move(m.r)));
    return s;
}
// Shared by the adapter and asynchronous service kinds. Both end up as a RecordAsyncModule, so
// from here on the builder treats them alike; the template parameter only decides which Python
// class is accepted.
template <class Record>
ZELKAppBuilder with_async(ZELKAppBuilder& b, const Record& module) {
    ZELKAppBuilder s = take(b);
    s.add_async_module(std::make_unique<RecordAsyncModule>(module.r));
    return s;
}
template <class Record>
ZELKAppBuilder with_asyncs(ZELKAppBuilder& b, std::vector<Record>& modules) {
    ZELKAppBuilder s = take(b);
    // Works like with_modules(), but adds to the asynchronous modules. One call takes records of a
    // single kind; to mix adapters and asynchronous services, chain two calls.
    for (auto& m : modules) s.add_async_module(std::make_unique<RecordAsyncModule>(std::move(m.r)));
    return s;
}
// The builder is emptied before its build() runs, so this holds when building fails too. A second
// py_build on the same object starts from an empty application, and a retry has to collect the
// settings and modules again.
Result<ZELKAppRuntime> build(ZELKAppBuilder& b) { return take(b).build(); }

// ---------------------------------------------------------------------------
// Runtime

// The thread currently inside py_run: the lifecycle cannot be driven twice
// at once on one thread.
thread_local bool t_running = false;

// Calls the callback once, then runs the application lifecycle to its end. A failing callback does
// not stop the lifecycle; an error from the lifecycle itself is raised to the caller.
void py_run(const ZELKAppRuntime& rt, PyObject* callback) {
    // The check comes before the flag is set and before `reset` exists. A nested call, for
    // instance from the callback, therefore throws without clearing the flag of the outer run. The
    // flag is per thread, so it does not stop another thread from calling py_run.
    if (t_running)
        throw_py(PyExc_RuntimeError, "Cannot start a runtime from within a runtime: this thread is already running one");
    t_running = true;
    // Clears the flag on every way out, including the exceptions thrown below. Otherwise one
    // failed run would leave this thread refusing all later ones.
    struct Reset {
        ~Reset() { t_running = false; }
    } reset;
    // The condition tests whether the call gave an object, not whether that object is true: a
    // callback returning None or False has succeeded. The empty body is intended, as the result is
    // not used and Ref releases it.
    if (Ref r{interpreter_exit::python_code([callback] { return PyObject_CallNoArgs(callback); })}) {
    } else if (PyCallable_Check(callback)) {
        // The lifecycle runs whatever the callback did; its exception is
        // reported, not raised, so it is not lost either.
        interpreter_exit::python_code([callback] { PyErr_WriteUnraisable(callback); });
    } else {
        // Reached when the argument is not callable, as with py_run(None): the TypeError from the
        // attempted call is dropped and the lifecycle runs without a callback. Leaving the
        // exception set would make Python report an error for a call that succeeded.
        PyErr_Clear();
    }
    // run() is called on an rvalue and may use up the object, while `rt` is const and belongs to
    // the Python object. Running a copy leaves the original intact.
    ZELKAppRuntime copy = rt;
    // The step passed is empty because the callback has already been called above; passing it here
    // as well would run it twice.
    auto result = std::move(copy).run(ZELKAppRuntime::empty_step());
    if (!result) {
        raise_error(result.error());
        throw ErrorAlreadySet{};
    }
}
ZELKServiceContext rt_context(const ZELKAppRuntime& rt) { return rt.context(); }
// The logger is copied within the same expression, so the result is good even if context() returns
// a temporary. The context must hold a logger, as no null check is made.
ZELKLogger rt_logger(const ZELKAppRuntime& rt) { return *rt.context().logger; }

// ---------------------------------------------------------------------------

PyTypeObject* kind_class() {
    // The strings become the attribute names Python code uses, so renaming one breaks callers even
    // though the C++ enumerator is unchanged. The documentation is set through cls() before
    // create() finishes the class.
    EnumBuilder<ZELKHookKind> kind("ZELKHookKind", {{ZELKHookKind::Startup, "Startup"},
                                                    {ZELKHookKind::Shutdown, "Shutdown"},
                                                    {ZELKHookKind::BeforeModulesInit, "BeforeModulesInit"},
                                                    {ZELKHookKind::AfterModulesInit, "AfterModulesInit"},
                                                    {ZELKHookKind::BeforeModulesStart, "BeforeModulesStart"},
                                                    {ZELKHookKind::AfterModulesStart, "AfterModulesStart"},
                                                    {ZELKHookKind::BeforeModulesShutdown, "BeforeModulesShutdown"},
                                                    {ZELKHookKind::AfterModulesShutdown, "AfterModulesShutdown"},
                                                    {ZELKHookKind::ConfigReload, "ConfigReload"}});
    kind.cls().doc("The types of hooks emitted during the application lifecycle.");
    return kind.create();
}

PyTypeObject* phase_class() {
    using P = ZELKModulePhase;
    // Each of the seven synchronous steps has a counterpart with the Async prefix, so an event
    // tells which family of module it concerns. A new step needs a row here to be visible by name
    // in Python.
    EnumBuilder<P> phase("ZELKModulePhase",
                         {{P::Init, "Init"},
                          {P::BeforeStart, "BeforeStart"},
                          {P::Start, "Start"},
                          {P::AfterStart, "AfterStart"},
                          {P::BeforeShutdown, "BeforeShutdown"},
                          {P::Shutdown, "Shutdown"},
                          {P::AfterShutdown, "AfterShutdown"},
                          {P::AsyncInit, "AsyncInit"},
                          {P::AsyncBeforeStart, "AsyncBeforeStart"},
                          {P::AsyncStart, "AsyncStart"},
                          {P::AsyncAfterStart, "AsyncAfterStart"},
                          {P::AsyncBeforeShutdown, "AsyncBeforeShutdown"},
                          {P::AsyncShutdown, "AsyncShutdown"},
                          {P::AsyncAfterShutdown, "AsyncAfterShutdown"}});
    phase.cls().doc("The module step a hook event concerns.");
    return phase.create();
}

// Binds the type without init, methods or properties, so this class gives Python no accessor for
// the parts of an event.
PyTypeObject* event_class() {
    return ClassBuilder<ZELKHookEvent>("ZELKHookEvent")
                  .doc("One hook announcement: its kind, the module if any and the phase if any.")
                  .create();
}

PyTypeObject* bus_class() {
    return ClassBuilder<ZELKHookBus>("ZELKHookBus")
                .doc("ZELKHookBus()\n--\n\nWhere hook handlers are registered and hook events emitted, several "
                     "handlers per kind.")
                .init<&new_bus>()
                .create();
}

// The services are bound as methods, not properties: Python writes `ctx.logger()`, and each call
// makes a new object. Assigning a service on the context is not offered.
PyTypeObject* context_class() {
    return ClassBuilder<ZELKServiceContext>("ZELKServiceContext")
                    .doc("ZELKServiceContext()\n--\n\nThe central access point to the core services: file "
                         "helper, logger, configuration, hook bus and metrics registry.")
                    .init<&new_context>()
                    .method<"fs", &ctx_fs>("fs($self)\n--\n\nThe context's file helper (a copy).")
                    .method<"logger", &ctx_logger>(
                        "logger($self)\n--\n\nThe context's logger (a copy sharing its writer thread).")
                    .method<"config", &ctx_config>(
                        "config($self)\n--\n\nThe context's configuration manager, sharing its loaded "
                        "configuration.")
                    .method<"hooks", &ctx_hooks>("hooks($self)\n--\n\nA new, empty hook bus.")
                    .method<"metrics_registry", &ctx_registry>(
                        "metrics_registry($self)\n--\n\nThe context's metrics registry, or None.")
                    .create();
}

PyTypeObject* observer_class() {
    return ClassBuilder<ZELKLifecycleObserver>("ZELKLifecycleObserver")
                     .doc("ZELKLifecycleObserver()\n--\n\nLogs every hook event of the application.")
                     .init<&new_observer>()
                     .method<"name", &observer_name>("name($self)\n--\n\n")
                     .method<"is_critical", &observer_critical>("is_critical($self)\n--\n\n")
                     .repr<&observer_repr>()
                     .create();
}

PyTypeObject* analytics_class() {
    // No init is bound, in contrast to ZELKLifecycleObserver above, which Python code can create
    // itself.
    return ClassBuilder<ZELKLogAnalyticsModule>("ZELKLogAnalyticsModule")
                      .doc("Listens to hook events and reports on them; the builder adds it to every "
                           "application, and `analytics.enabled` in the configuration switches it.")
                      .create();
}

// None of the builder methods bound below takes the Plain kind, so a record of this class serves
// as a description and cannot be added to an application.
PyTypeObject* record_plain_class() {
    return create_record_class<RecordKind::Plain>(
        "ZELKPythonModule", "ZELKPythonModule(name)\n--\n\nA Python module description: name, priority, "
                            "critical flag and dependencies.", false);
}

PyTypeObject* record_service_class() {
    return create_record_class<RecordKind::Service>(
        "ZELKPythonServiceModule",
        "ZELKPythonServiceModule(name)\n--\n\nA synchronous module of the application, with lifecycle methods "
        "written in Python.",
        true);
}

// Instances go to py_with_zel_module, py_with_zel_modules or py_with_python_module. They have the
// same properties as the other records, but the class cannot be subclassed.
PyTypeObject* record_adapter_class() {
    return create_record_class<RecordKind::Adapter>(
        "ZELKPythonModuleAdapter",
        "ZELKPythonModuleAdapter(name)\n--\n\nAn asynchronous module of the application, adapted from Python.",
        false);
}

PyTypeObject* record_async_class() {
    return create_record_class<RecordKind::AsyncService>(
        "ZELKPythonAsyncServiceModule",
        "ZELKPythonAsyncServiceModule(name)\n--\n\nAn asynchronous module of the application, with lifecycle "
        "methods written in Python.",
        true);
}

// py_with_zel_module and py_with_python_module are two names for the same function, so a change to
// with_async() affects both. As each method returns the new builder, calls are meant to be
// chained: `ZELKAppBuilder().py_with_config(p).py_with_module(m).py_build()`.
PyTypeObject* builder_class() {
    return ClassBuilder<ZELKAppBuilder>("ZELKAppBuilder")
            .doc("ZELKAppBuilder()\n--\n\nThe public-facing application builder: a fluent interface for "
                 "configuring an application before building its runtime. Each method returns a new builder "
                 "holding the collected state and leaves the one it was called on empty.")
            .init<&new_builder>()
            .method<"py_with_config", &with_config, "config_path">("py_with_config($self, config_path)\n--\n\n")
            .method<"py_with_logging", &with_logging, "logging_config">(
                "py_with_logging($self, logging_config)\n--\n\n")
            .method<"py_with_observability", &with_observability, "observability_config">(
                "py_with_observability($self, observability_config)\n--\n\n")
            .method<"py_with_module", &with_module, "module">("py_with_module($self, module)\n--\n\n")
            .method<"py_with_modules", &with_modules, "modules">("py_with_modules($self, modules)\n--\n\n")
            .method<"py_with_zel_module", &with_async<AdapterRecord>, "module">(
                "py_with_zel_module($self, module)\n--\n\n")
            .method<"py_with_zel_modules", &with_asyncs<AdapterRecord>, "modules">(
                "py_with_zel_modules($self, modules)\n--\n\n")
            .method<"py_with_python_module", &with_async<AdapterRecord>, "module">(
                "py_with_python_module($self, module)\n--\n\n")
            .method<"py_with_async_module", &with_async<AsyncRecord>, "module">(
                "py_with_async_module($self, module)\n--\n\n")
            .method<"py_with_async_modules", &with_asyncs<AsyncRecord>, "modules">(
                "py_with_async_modules($self, modules)\n--\n\n")
            .method<"py_build", &build>("py_build($self)\n--\n\n")
            .create();
}

// No init is bound; Python obtains a runtime from py_build, which reports a failed build as an
// error and gives no runtime in that case.
PyTypeObject* runtime_class() {
    return ClassBuilder<ZELKAppRuntime>("ZELKAppRuntime")
                    .doc("The public-facing application runtime: it manages module initialisation, start-up "
                         "and shutdown for synchronous and asynchronous modules.")
                    .method<"py_run", &py_run, "callback">("py_run($self, callback)\n--\n\n")
                    .method<"get_context", &rt_context>("get_context($self)\n--\n\n")
                    .method<"logger", &rt_logger>("logger($self)\n--\n\n")
                    .create();
}

}  // namespace

// Registers the classes of this module from one table. The names must match those given to the
// builders, including the four passed on through create_record_class().
bool bind_runtime(ClassRegistry& registry) {
    static const ClassMaker kMakers[] = {
        {"ZELKHookKind", &kind_class},
        {"ZELKModulePhase", &phase_class},
        {"ZELKHookEvent", &event_class},
        {"ZELKHookBus", &bus_class},
        {"ZELKServiceContext", &context_class},
        {"ZELKLifecycleObserver", &observer_class},
        {"ZELKLogAnalyticsModule", &analytics_class},
        {"ZELKPythonModule", &record_plain_class},
        {"ZELKPythonServiceModule", &record_service_class},
        {"ZELKPythonModuleAdapter", &record_adapter_class},
        {"ZELKPythonAsyncServiceModule", &record_async_class},
        {"ZELKAppBuilder", &builder_class},
        {"ZELKAppRuntime", &runtime_class},
    };
    // Static, so the created types stay recorded after the function returns; the size follows the
    // table above.
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
