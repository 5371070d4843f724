// The gRPC classes: the request server's settings, counters, registry and
// server, and the gRPC client. A registry's Python services take the interpreter lock on the
// server thread that serves the request.
#include "grpc/client.hpp"
#include "grpc/grpc_records.hpp"
#include "grpc/server.hpp"
#include "grpc/service_registry.hpp"
#include "core/diagnostics.hpp"
#include "py/frame.hpp"
#include "py/released.hpp"
#include "py/library_call.hpp"
#include "py/tree.hpp"

namespace zelk::py {

namespace {

// Gives Python a gRPC server and client, and lets Python callables answer requests.
// registry_register wraps a callable in a PythonGrpcService, and new_server builds a server over
// copies of the configuration and registry objects. A request then reaches handle_request, which
// enters Python, runs the callable and turns its return value or exception into a Result. In the
// other direction, start, stop, connect, call and disconnect let go of the interpreter lock around
// the C++ call. The small accessors feed the property tables in the create functions, and
// bind_grpc registers the five classes.
constexpr std::string_view kServerTarget = "zelk::grpc::server";

// "<type name>: <str(value)>" of the pending exception, which is cleared;
// the traceback goes to the diagnostics facade at Debug.
std::string take_exception_text() {
    // Fetching takes ownership of the pending exception and clears it, which has to happen before
    // more Python code runs below.
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // The value may still be missing or a bare argument at this point; normalizing makes it a
    // proper exception instance. It can replace all three pointers, so the Refs take ownership
    // only afterwards.
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t(type), v(value), trace(tb);
    // The name comes without its module. ValueError("bad") gives "ValueError: bad", and with no
    // type pending the text is just "Exception".
    std::string text = t ? _PyType_Name(reinterpret_cast<PyTypeObject*>(t.get())) : "Exception";
    if (v) {
        // An exception's __str__ may itself be Python code that raises. In that case s is null,
        // the text stays at the type name, and the clear below drops the second error.
        Ref s(interpreter_exit::python_code([&] { return PyObject_Str(v.get()); }));
        if (s) {
            Py_ssize_t n;
            const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
            if (p) text += ": " + std::string(p, static_cast<std::size_t>(n));
        }
        PyErr_Clear();
    }
    // Importing traceback and formatting are done only when Debug output is enabled. None of it
    // touches text, so a failure here costs the trace and not the message.
    if (trace && diag::enabled(diag::Level::Debug)) {
        Ref mod(interpreter_exit::python_code([] { return PyImport_ImportModule("traceback"); }));
        // The "O" format needs real objects, so a missing type or value is passed as None. A null
        // from one step makes the following steps null as well, and the final clear removes the
        // error.
        Ref lines(mod ? interpreter_exit::python_code([&] {
            return PyObject_CallMethod(mod.get(), "format_exception", "OOO", t ? t.get() : Py_None,
                                       v ? v.get() : Py_None, trace.get());
        })
                      : nullptr);
        Ref empty(PyUnicode_FromString(""));
        Ref joined(lines && empty ? PyUnicode_Join(empty.get(), lines.get()) : nullptr);
        if (joined) {
            Py_ssize_t n;
            const char* p = PyUnicode_AsUTF8AndSize(joined.get(), &n);
            if (p) diag::write(diag::Level::Debug, kServerTarget, std::string_view(p, static_cast<std::size_t>(n)));
        }
        PyErr_Clear();
    }
    return text;
}

// A Python callable as a service: called with (method: str, data: bytes).
class PythonGrpcService final : public ZELKGrpcService {
public:
    PythonGrpcService(std::string name, Ref handler) : name_(std::move(name)), handler_(std::move(handler)) {}

    // May go on a server thread.
    ~PythonGrpcService() override { drop_anywhere(handler_); }

    std::string service_name() const override { return name_; }

    // Runs on the server's thread. Exceptions from the handler do not leave this method: they are
    // converted to error text while the interpreter lock is still held.
    Result<std::vector<std::uint8_t>> handle_request(std::string_view method,
                                                     std::span<const std::uint8_t> data) override {
        // call_python reports only whether the lambda ran, so the reply itself is carried out
        // through this variable.
        Result<std::vector<std::uint8_t>> out = std::vector<std::uint8_t>{};
        bool called = call_python([&] {
            // bytes even for a request without a body: "y#" would give None.
            Ref payload(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                                  static_cast<Py_ssize_t>(data.size())));
            // "s#" takes the method name with its length, since a string_view need not end in a
            // null character. The name is decoded as UTF-8; if that fails, the error ends up in
            // the same branch as an exception from the handler.
            Ref result(payload ? interpreter_exit::python_code([&] {
                return PyObject_CallFunction(handler_.get(), "s#O", method.data(),
                                             static_cast<Py_ssize_t>(method.size()), payload.get());
            })
                               : nullptr);
            // Also reached when the payload could not be allocated, because the error is then
            // still pending.
            if (!result) {
                out = std::unexpected(ZELKError::other("Python handler error: " + take_exception_text()));
            } else {
                Bytes bytes;
                // A failed conversion leaves a Python error pending. take_exception_text both
                // reports and clears it, so it cannot leak into whatever runs next on this thread.
                if (Arg<Bytes>::convert(result.get(), bytes)) {
                    out = std::move(bytes.data);
                } else {
                    out = std::unexpected(ZELKError::other("Failed to extract response bytes: " + take_exception_text()));
                }
            }
        });
        // Needed because out still holds an empty successful reply when the lambda never ran.
        if (!called) return std::unexpected(ZELKError::other("Python handler error: interpreter is shutting down"));
        return out;
    }

private:
    std::string name_;
    // An owned reference that keeps the callable alive for as long as the service exists.
    Ref handler_;
};

struct PyGrpcRegistry {
    ZELKGrpcServiceRegistry registry;
};

// The inherited constructors accept the unique_ptr that new_server makes, and the arrow operator
// reaches the server.
struct PyGrpcServer : Released<ZELKGrpcServer> {
    using Released::Released;
};
// Release disconnects a held connection first and ends the I/O thread.
struct PyGrpcClient : Released<ZELKGrpcClient> {
    using Released::Released;
};

}  // namespace

}  // namespace zelk::py

ZELK_PY_CLASS(zelk::ZELKGrpcConfig);
ZELK_PY_CLASS(zelk::ZELKGrpcStats);
// The three wrapper structs sit in an unnamed namespace inside zelk::py, whose members can be
// named from the enclosing namespace. That is why this qualified form works.
ZELK_PY_CLASS(zelk::py::PyGrpcRegistry);
ZELK_PY_CLASS(zelk::py::PyGrpcServer);
ZELK_PY_CLASS(zelk::py::PyGrpcClient);

namespace zelk::py {

namespace {

ZELKGrpcConfig new_config() { return ZELKGrpcConfig(); }
std::string c_addr(const ZELKGrpcConfig& c) { return c.addr; }
void c_set_addr(ZELKGrpcConfig& c, std::string& v) { c.addr = std::move(v); }
std::uint16_t c_port(const ZELKGrpcConfig& c) { return c.port; }
void c_set_port(ZELKGrpcConfig& c, std::uint16_t v) { c.port = v; }
std::uint32_t c_max(const ZELKGrpcConfig& c) { return c.max_concurrent_requests; }
void c_set_max(ZELKGrpcConfig& c, std::uint32_t v) { c.max_concurrent_requests = v; }
bool c_tls(const ZELKGrpcConfig& c) { return c.enable_tls; }
void c_set_tls(ZELKGrpcConfig& c, bool v) { c.enable_tls = v; }
// A path that is not set is an empty optional, which is distinct from an empty string.
std::optional<std::string> c_cert(const ZELKGrpcConfig& c) { return c.cert_path; }
void c_set_cert(ZELKGrpcConfig& c, std::optional<std::string> v) { c.cert_path = std::move(v); }
std::optional<std::string> c_key(const ZELKGrpcConfig& c) { return c.key_path; }
void c_set_key(ZELKGrpcConfig& c, std::optional<std::string> v) { c.key_path = std::move(v); }

// Defines one getter per counter: ZELK_STAT(bytes_sent) becomes s_bytes_sent, which returns
// s.bytes_sent. The field name must therefore match the struct exactly.
#define ZELK_STAT(name) \
    std::uint64_t s_##name(const ZELKGrpcStats& s) { return s.name; }
ZELK_STAT(requests_received)
ZELK_STAT(requests_completed)
ZELK_STAT(requests_failed)
ZELK_STAT(bytes_received)
ZELK_STAT(bytes_sent)
ZELK_STAT(active_connections)
#undef ZELK_STAT

PyGrpcRegistry new_registry() { return PyGrpcRegistry{}; }
// The handler arrives as a borrowed reference, so the service takes one of its own to outlive this
// call. The object is not called here, so one that is not callable shows up as a handler error
// when a request arrives.
void registry_register(PyGrpcRegistry& r, std::string& service_name, PyObject* handler) {
    r.registry.register_service(std::make_shared<PythonGrpcService>(std::move(service_name), Ref::borrow(handler)));
}
std::vector<std::string> registry_list(const PyGrpcRegistry& r) { return r.registry.list_services(); }

// An omitted argument and an explicit None both mean the default. The parameters are raw objects
// so that None can be told from an instance before the type check.
PyGrpcServer new_server(std::optional<PyObject*> config, std::optional<PyObject*> registry) {
    ZELKGrpcConfig c;
    if (config && *config != Py_None) {
        // The check has to come before box_of, which treats the object as a box of exactly this
        // type.
        if (!is_instance<ZELKGrpcConfig>(*config)) {
            type_error_for(*config, "ZELKGrpcConfig");
            // Works on the error that type_error_for has just set, so the order of these calls
            // matters.
            wrap_arg_error("config");
            throw ErrorAlreadySet{};
        }
        // The server gets a copy, so changing the Python configuration object later has no effect
        // on a server already built.
        c = box_of<ZELKGrpcConfig>(*config)->value;
    }
    ZELKGrpcServiceRegistry reg;
    if (registry && *registry != Py_None) {
        if (!is_instance<PyGrpcRegistry>(*registry)) {
            type_error_for(*registry, "ZELKGrpcServiceRegistryPy");
            wrap_arg_error("registry");
            throw ErrorAlreadySet{};
        }
        reg = box_of<PyGrpcRegistry>(*registry)->value.registry;
    }
    return PyGrpcServer(std::make_unique<ZELKGrpcServer>(std::move(c), std::move(reg)));
}
// Other Python threads can run during the call. The Result is looked at only after the lock has
// been taken back, when raising an exception is possible again.
Result<void> server_start(PyGrpcServer& s) { return without_gil([&] { return s->start(); }); }
Result<void> server_stop(PyGrpcServer& s) { return without_gil([&] { return s->stop(); }); }
bool server_running(const PyGrpcServer& s) { return s->is_running(); }
ZELKGrpcStats server_stats(const PyGrpcServer& s) { return s->get_stats(); }
std::vector<std::string> server_list(const PyGrpcServer& s) { return s->list_services(); }

PyGrpcClient new_client(std::string& endpoint) { return PyGrpcClient(std::make_unique<ZELKGrpcClient>(std::move(endpoint))); }
// The waits run with the interpreter lock let go: the peer may be a server
// of this very process.
Result<void> client_connect(PyGrpcClient& c) { return without_gil([&] { return c->connect(); }); }
// Only the exchange itself runs without the lock. The reply is held as plain C++ data until the
// lock is back, because creating a bytes object needs it.
Result<Ref> client_call(PyGrpcClient& c, std::string_view service_name, std::string_view method, Bytes& data) {
    auto reply = without_gil([&] { return c->call(service_name, method, data.data); });
    if (!reply) return std::unexpected(std::move(reply.error()));
    // An empty reply becomes b"". If the allocation fails, the Ref is null and the Python error is
    // pending.
    return Ref(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(reply->data()),
                                         static_cast<Py_ssize_t>(reply->size())));
}
void client_disconnect(PyGrpcClient& c) { without_gil([&] { c->disconnect(); }); }
bool client_connected(const PyGrpcClient& c) { return c->is_connected(); }
std::string client_endpoint(const PyGrpcClient& c) { return c->get_endpoint(); }
ZELKGrpcStats client_stats(const PyGrpcClient& c) { return c->get_stats(); }
void client_with_retry(PyGrpcClient& c, std::optional<std::uint32_t> count, std::optional<std::uint64_t> delay_ms) {
    std::uint64_t ms = delay_ms.value_or(100);
    // Splits milliseconds into whole seconds and nanoseconds: 2500 gives 2 s and 500,000,000 ns,
    // and the default of 100 gives 0 s and 100,000,000 ns. The remainder is at most 999, so the
    // product stays below one billion and fits in 32 bits.
    c->with_retry(count.value_or(3), Duration{ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u});
}
void client_with_timeout(PyGrpcClient& c, std::optional<std::uint64_t> timeout_secs) {
    // Accepts whole seconds only, with 30 used when the argument is left out.
    c->with_timeout(Duration::from_secs(timeout_secs.value_or(30)));
}

PyTypeObject* create_config() {
    return ClassBuilder<ZELKGrpcConfig>("ZELKGrpcConfig")
        .init<&new_config>()
        .property<"addr", &c_addr, &c_set_addr>()
        .property<"port", &c_port, &c_set_port>()
        .property<"max_concurrent_requests", &c_max, &c_set_max>()
        .property<"enable_tls", &c_tls, &c_set_tls>()
        .property<"cert_path", &c_cert, &c_set_cert>()
        .property<"key_path", &c_key, &c_set_key>()
        .create();
}

// Has getters but neither setters nor a constructor; Python obtains these objects from the
// get_stats methods of the server and the client.
PyTypeObject* create_stats() {
    return ClassBuilder<ZELKGrpcStats>("ZELKGrpcStats")
        .property<"requests_received", &s_requests_received>()
        .property<"requests_completed", &s_requests_completed>()
        .property<"requests_failed", &s_requests_failed>()
        .property<"bytes_received", &s_bytes_received>()
        .property<"bytes_sent", &s_bytes_sent>()
        .property<"active_connections", &s_active_connections>()
        .create();
}

// A nullptr in place of the text registers the method without a docstring.
PyTypeObject* create_registry() {
    return ClassBuilder<PyGrpcRegistry>("ZELKGrpcServiceRegistryPy")
        .init<&new_registry>()
        .method<"register", &registry_register, "service_name", "handler">(nullptr)
        .method<"list_services", &registry_list>(nullptr)
        .create();
}

// The trailing "=" in "config=" marks an argument that may be left out, and it goes with a
// std::optional parameter in new_server. The names follow the order of that function's parameters.
PyTypeObject* create_server() {
    return ClassBuilder<PyGrpcServer>("ZELKGrpcServerPy")
        .doc("ZELKGrpcServerPy(config=None, registry=None)\n--\n\n"
             "A request server over a copy of the settings (default 127.0.0.1:50051),\n"
             "answering from the given registry, which it shares, or an empty one of its own.")
        .init<&new_server, "config=", "registry=">()
        .method<"start", &server_start>("start($self)\n--\n\nBinds the address and starts accepting.")
        .method<"stop", &server_stop>("stop($self)\n--\n\nStops accepting; open connections go on.")
        .method<"is_running", &server_running>("is_running($self)\n--\n\nWhether the server accepts.")
        .method<"get_stats", &server_stats>("get_stats($self)\n--\n\nA snapshot of the counters.")
        .method<"list_services", &server_list>("list_services($self)\n--\n\nThe registered service names.")
        .create();
}

// "endpoint" has no "=", so it is required, while the retry and timeout arguments may be omitted
// and then take the values chosen in client_with_retry and client_with_timeout.
PyTypeObject* create_client() {
    return ClassBuilder<PyGrpcClient>("ZELKGrpcClientPy")
        .init<&new_client, "endpoint">()
        .method<"connect", &client_connect>(nullptr)
        .method<"call", &client_call, "service_name", "method", "data">(nullptr)
        .method<"disconnect", &client_disconnect>(nullptr)
        .method<"is_connected", &client_connected>(nullptr)
        .method<"get_endpoint", &client_endpoint>(nullptr)
        .method<"get_stats", &client_stats>(nullptr)
        .method<"with_retry", &client_with_retry, "count=", "delay_ms=">(nullptr)
        .method<"with_timeout", &client_with_timeout, "timeout_secs=">(nullptr)
        .create();
}

}  // namespace

bool bind_grpc(ClassRegistry& registry) {
    static const ClassMaker kMakers[] = {
        {"ZELKGrpcConfig", &create_config},
        {"ZELKGrpcStats", &create_stats},
        {"ZELKGrpcServiceRegistryPy", &create_registry},
        {"ZELKGrpcServerPy", &create_server},
        {"ZELKGrpcClientPy", &create_client},
    };
    // Holds one type pointer per maker, in static storage so the pointers stay in place after
    // binding is done.
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
