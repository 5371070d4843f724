// The WebSocket classes: server and client with their settings and counters,
// the session registry's face, the event record and the Python handler.
//
// Servers and clients run on threads of their own. Calls that wait for them
// release the interpreter lock; a Python handler runs on a server thread
// after taking it. Their release stops those threads with the lock released
// (a thread may be waiting for it to run a handler), and the process's exit
// halts them (released.hpp).
#include "py/frame.hpp"
#include "py/released.hpp"
#include "py/library_call.hpp"
#include "py/tree.hpp"
#include "ws/client.hpp"
#include "ws/server.hpp"
#include "ws/session_manager.hpp"
#include "ws/ws_records.hpp"

namespace zelk::py {

namespace {

// ---------------------------------------------------------------------------
// The Python handler: four callables, called on a server thread. Once the
// process is exiting, calls are dropped (interpreter_exit.hpp).

class PythonSessionHandler final : public ZELKWSSessionHandler {
public:
    PythonSessionHandler(Ref on_connect, Ref on_disconnect, Ref on_message, Ref on_error)
        : on_connect_(std::move(on_connect)),
          on_disconnect_(std::move(on_disconnect)),
          on_message_(std::move(on_message)),
          on_error_(std::move(on_error)) {}

    // May go on any thread.
    ~PythonSessionHandler() override { drop_anywhere(on_connect_, on_disconnect_, on_message_, on_error_); }

    // The null message selects the call with the session id alone. The callable's return value is
    // dropped.
    void on_connect(const std::string& session_id) override { call_plain(on_connect_, session_id, nullptr); }

    // The result is the same whatever the callable did: call_plain has already reported an
    // exception, and the server is not told of it.
    Result<void> on_disconnect(const std::string& session_id) override {
        call_plain(on_disconnect_, session_id, nullptr);
        return {};
    }

    // The address of the message selects the two-argument call. Passing a pointer is enough,
    // because call_plain is done with it before it returns.
    void on_error(const std::string& session_id, const std::string& message) override {
        call_plain(on_error_, session_id, &message);
    }

    // Gives the callable's bytes as the reply. The optional stays empty when the slot is unset,
    // the call is dropped at exit, the callable returns None or anything fails. An empty bytes
    // object is still a reply: it gives a present vector of length 0.
    Result<std::optional<std::vector<std::uint8_t>>> on_message(const std::string& session_id,
                                                                 std::span<const std::uint8_t> data) override {
        // Declared outside the lambda so that it outlives the call and is plain C++ data by the
        // time the interpreter lock is given back.
        std::optional<std::vector<std::uint8_t>> reply;
        // Tested before call_python, so an unset slot never costs a wait for the interpreter lock.
        // The test compares pointers and touches no Python object.
        if (!usable(on_message_)) return reply;
        call_python([&] {
            // bytes even when empty: "y#" would give None for an empty message.
            Ref payload(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                                  static_cast<Py_ssize_t>(data.size())));
            // If the payload could not be allocated, the callable is skipped and the pending
            // exception is reported below. "s#" takes a pointer and a length, so a session id may
            // hold zero bytes, and decodes it as UTF-8. "O" adds a reference of its own, so
            // payload keeps the one it owns.
            Ref result(payload ? interpreter_exit::python_code([&] {
                return PyObject_CallFunction(on_message_.get(), "s#O", session_id.data(),
                                             static_cast<Py_ssize_t>(session_id.size()), payload.get());
            })
                               : nullptr);
            // A null result means an exception is pending; None is the callable's way of giving no
            // reply.
            if (result && result.get() != Py_None) {
                Bytes bytes;
                // The bytes are converted into storage of their own, because result is released at
                // the end of this lambda while the reply goes on to the server.
                if (Arg<Bytes>::convert(result.get(), bytes)) {
                    reply = std::move(bytes.data);
                }
            }
            // One check covers three failures: the payload's allocation, the call and the
            // conversion of its result. The exception must be dealt with here, since this thread
            // has no Python caller to raise it to and a pending one would leak into later Python
            // calls.
            if (PyErr_Occurred()) unraisable(on_message_);
        });
        return reply;
    }

private:
    // A slot counts as unset when it is null or holds None, so both are skipped alike.
    static bool usable(const Ref& slot) { return slot && slot.get() != Py_None; }

    // sys.unraisablehook is Python code.
    static void unraisable(const Ref& slot) {
        // The callable is passed so that the report can name it. PyErr_WriteUnraisable also clears
        // the exception.
        interpreter_exit::python_code([&] { PyErr_WriteUnraisable(slot.get()); });
    }

    // Shared by the three events whose return value does not matter. A null message means the
    // callable takes the session id alone.
    static void call_plain(const Ref& slot, const std::string& session_id, const std::string* message) {
        if (!usable(slot)) return;
        call_python([&] {
            // Each "s#" consumes a pointer and a Py_ssize_t, hence the casts; a length of another
            // width would misread the variable arguments. The result is held in a Ref local to the
            // lambda, so it is released while the interpreter lock is still held.
            Ref result(interpreter_exit::python_code([&] {
                return message ? PyObject_CallFunction(slot.get(), "s#s#", session_id.data(),
                                                       static_cast<Py_ssize_t>(session_id.size()),
                                                       message->data(), static_cast<Py_ssize_t>(message->size()))
                               : PyObject_CallFunction(slot.get(), "s#", session_id.data(),
                                                       static_cast<Py_ssize_t>(session_id.size()));
            }));
            // Null means the call raised. Any other result, None included, is ignored.
            if (!result) unraisable(slot);
        });
    }

    // Set by the constructor and not changed until destruction, which lets server threads test a
    // slot before they hold the interpreter lock. Dropping the references does need the
    // interpreter, hence drop_anywhere in the destructor.
    Ref on_connect_, on_disconnect_, on_message_, on_error_;
};

// What the Python object boxes. The handler is shared, so a server can keep using it after the
// Python object is gone, and one handler can serve several servers.
struct PyWSHandler {
    std::shared_ptr<PythonSessionHandler> handler;
};

// A type of its own, so that it gets its own Python class. The inherited constructors take the
// unique_ptr that new_server builds, and Released brings the stopping of threads described at the
// top.
struct PyWSServer : Released<ZELKWSServer> {
    using Released::Released;
};
// The same arrangement for clients, as they run threads too.
struct PyWSClient : Released<ZELKWSClient> {
    using Released::Released;
};
// Made by new_manager from a connection limit alone. Servers do not take one as an argument, so
// its sessions are counted apart from theirs.
struct PyWSSessionManager {
    std::shared_ptr<ZELKWSSessionManager> manager;
};

}  // namespace

}  // namespace zelk::py

// The registrations stand at global scope, so the namespaces are closed around them. The Py
// wrappers are in an unnamed namespace but can still be named as zelk::py members within this
// translation unit. ZELKWSEvent is registered further down, after its ClassFor specialization.
ZELK_PY_CLASS(zelk::ZELKWSServerConfig);
ZELK_PY_CLASS(zelk::ZELKWSServerStats);
ZELK_PY_CLASS(zelk::ZELKWSSessionInfo);
ZELK_PY_CLASS(zelk::ZELKWSClientConfig);
ZELK_PY_CLASS(zelk::ZELKWSClientStats);
ZELK_PY_CLASS(zelk::py::PyWSHandler);
ZELK_PY_CLASS(zelk::py::PyWSServer);
ZELK_PY_CLASS(zelk::py::PyWSClient);
ZELK_PY_CLASS(zelk::py::PyWSSessionManager);

namespace zelk::py {

namespace {

// Empty until create_event_classes fills it. The position is the index of the alternative in
// ZELKWSEvent's variant, so the class list there has to keep the variant's order.
std::vector<PyTypeObject*> g_event_variants;  // by variant index

}  // namespace

// Chooses the Python class from the value held and not just from the C++ type, so an event holding
// a Message becomes an instance of ZELKWSEvent.Message.
template <>
struct ClassFor<ZELKWSEvent> {
    static PyTypeObject* of(const ZELKWSEvent& e) noexcept {
        // The bound check covers two cases: the variant classes have not been made yet, so the
        // size is 0, and a valueless variant, whose index is the largest size_t. Both fall back to
        // the base class.
        auto i = e.value.index();
        return i < g_event_variants.size() ? g_event_variants[i] : TypeSlot<ZELKWSEvent>::type;
    }
};

}  // namespace zelk::py

// Kept below the specialization, because C++ requires an explicit specialization to be declared
// before any use that would instantiate the general template.
ZELK_PY_CLASS(zelk::ZELKWSEvent);

namespace zelk::py {

namespace {

// Copies the bytes into a new Python object, which the caller owns; null with an exception set if
// that fails. An empty span gives b"".
PyObject* bytes_to_py(std::span<const std::uint8_t> b) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

// ---------------------------------------------------------------------------
// ZELKWSServerConfig

ZELKWSServerConfig new_server_config() { return ZELKWSServerConfig(); }
std::string sc_addr(const ZELKWSServerConfig& c) { return c.addr; }
// Just stores the text; the address is not checked here. A server works on a copy of its settings,
// so a change made after the server was created does not reach it.
void sc_set_addr(ZELKWSServerConfig& c, std::string& v) { c.addr = std::move(v); }
std::uint16_t sc_port(const ZELKWSServerConfig& c) { return c.port; }
// The type limits the port to 0 to 65535.
void sc_set_port(ZELKWSServerConfig& c, std::uint16_t v) { c.port = v; }

// ZELKWSServerStats
#define ZELK_FIELD(Type, name) \
    std::uint64_t name(const Type& v) { return v.name; }
// The getter has the same name as the field, with no prefix. That works because the two structs
// share no field name listed here. Client stats repeat names such as total_connections, and a
// second overload would make &total_connections ambiguous as a template argument, so those getters
// carry the prefix cs_.
ZELK_FIELD(ZELKWSServerStats, total_connections)
ZELK_FIELD(ZELKWSServerStats, active_connections)
ZELK_FIELD(ZELKWSServerStats, total_messages_sent)
ZELK_FIELD(ZELKWSServerStats, total_messages_received)
ZELK_FIELD(ZELKWSServerStats, total_bytes_sent)
ZELK_FIELD(ZELKWSServerStats, total_bytes_received)
ZELK_FIELD(ZELKWSServerStats, connection_errors)
ZELK_FIELD(ZELKWSServerStats, message_errors)
ZELK_FIELD(ZELKWSSessionInfo, connected_at)
ZELK_FIELD(ZELKWSSessionInfo, messages_sent)
ZELK_FIELD(ZELKWSSessionInfo, messages_received)
ZELK_FIELD(ZELKWSSessionInfo, bytes_sent)
ZELK_FIELD(ZELKWSSessionInfo, bytes_received)
ZELK_FIELD(ZELKWSSessionInfo, last_heartbeat)
#undef ZELK_FIELD
std::string si_session_id(const ZELKWSSessionInfo& i) { return i.session_id; }
std::string si_remote_addr(const ZELKWSSessionInfo& i) { return i.remote_addr; }
bool si_is_active(const ZELKWSSessionInfo& i) { return i.is_active; }

// ZELKWSClientConfig
ZELKWSClientConfig new_client_config() { return ZELKWSClientConfig(); }
// Makes a getter and a setter for one integer setting: heartbeat_interval gives
// cc_heartbeat_interval and cc_set_heartbeat_interval, which create_client_config pairs up in a
// property. Values are stored as given, without a range check.
#define ZELK_RW(name)                                                              \
    std::uint64_t cc_##name(const ZELKWSClientConfig& c) { return c.name; }       \
    void cc_set_##name(ZELKWSClientConfig& c, std::uint64_t v) { c.name = v; }
ZELK_RW(heartbeat_interval)
ZELK_RW(heartbeat_timeout)
ZELK_RW(max_message_size)
ZELK_RW(connect_timeout)
ZELK_RW(reconnect_interval)
#undef ZELK_RW
bool cc_auto_reconnect(const ZELKWSClientConfig& c) { return c.auto_reconnect; }
// Written out because the macro fixes the type to std::uint64_t and this setting is a bool.
void cc_set_auto_reconnect(ZELKWSClientConfig& c, bool v) { c.auto_reconnect = v; }

// ZELKWSClientStats
#define ZELK_CS(name) \
    std::uint64_t cs_##name(const ZELKWSClientStats& s) { return s.name; }
// Covers the plain counters. last_connected_at has its own getter below, as it is optional and its
// absence must stay distinct from 0.
ZELK_CS(total_connections)
ZELK_CS(total_messages_sent)
ZELK_CS(total_messages_received)
ZELK_CS(total_bytes_sent)
ZELK_CS(total_bytes_received)
ZELK_CS(connection_errors)
ZELK_CS(message_errors)
#undef ZELK_CS
std::optional<std::uint64_t> cs_last_connected_at(const ZELKWSClientStats& s) { return s.last_connected_at; }

// ZELKWSPythonHandler
PyWSHandler new_handler(PyObject* on_connect, PyObject* on_disconnect, PyObject* on_message, PyObject* on_error) {
    // The arguments belong to the running call, so each is wrapped with Ref::borrow for the
    // handler to hold on to. Nothing checks that they are callable: passing 5 as on_connect is
    // accepted, and the TypeError is reported as unraisable when the first session connects.
    return PyWSHandler{std::make_shared<PythonSessionHandler>(Ref::borrow(on_connect), Ref::borrow(on_disconnect),
                                                              Ref::borrow(on_message), Ref::borrow(on_error))};
}

// ZELKWSSessionManagerPy
PyWSSessionManager new_manager(std::uint64_t max_connections) {
    return PyWSSessionManager{std::make_shared<ZELKWSSessionManager>(max_connections)};
}
// The deadline is a point on the steady clock, so changes of the wall clock do not stretch or cut
// the wait. It is computed after the interpreter lock is released. The lambda must touch no Python
// object; data is already a C++ value.
std::uint64_t manager_broadcast(const PyWSSessionManager& m, Bytes& data) {
    return without_gil([&] {
        return m.manager->broadcast(data.data, std::chrono::steady_clock::now() + ZELKWSServer::kBroadcastWait);
    });
}
// The entries are returned by value, so Python gets a snapshot that does not follow the sessions
// afterwards.
std::vector<ZELKWSSessionInfo> manager_sessions(const PyWSSessionManager& m) { return m.manager->get_all_sessions(); }
std::uint64_t manager_count(const PyWSSessionManager& m) { return m.manager->get_session_count(); }

// ZELKWSServerPy
PyWSServer new_server(const ZELKWSServerConfig& config, std::optional<PyObject*> handler) {
    // Stays null when the handler is omitted or None, and the server then runs without Python
    // callables.
    std::shared_ptr<ZELKWSSessionHandler> h;
    if (handler && *handler != Py_None) {
        // The parameter is a raw object, so its type is tested by hand, and before box_of reads it
        // as a PyWSHandler box.
        if (!is_instance<PyWSHandler>(*handler)) {
            type_error_for(*handler, "ZELKWSPythonHandler");
            wrap_arg_error("handler");
            // The Python exception is already set and names the argument; the C++ exception just
            // unwinds to the wrapper that called this function.
            throw ErrorAlreadySet{};
        }
        // Copies the shared_ptr, so the server holds the handler itself and not the Python object
        // around it.
        h = box_of<PyWSHandler>(*handler)->value.handler;
    }
    return PyWSServer(std::make_unique<ZELKWSServer>(config, std::move(h)));
}
Result<void> server_start(PyWSServer& s) { return without_gil([&] { return s->start(); }); }
// Must not hold the interpreter lock. If stop waits for a session thread while that thread waits
// for the lock to run on_disconnect, neither could go on.
Result<void> server_stop(PyWSServer& s) { return without_gil([&] { return s->stop(); }); }
std::uint64_t server_broadcast(const PyWSServer& s, Bytes& data) {
    // Other Python threads, and handlers on server threads, can run while the bytes are being
    // sent. No deadline is passed here, unlike in manager_broadcast.
    return without_gil([&] { return s->broadcast(data.data); });
}
// Returned by value, so a stats object keeps its numbers; a fresh view needs another call.
ZELKWSServerStats server_stats(const PyWSServer& s) { return s->get_stats(); }
bool server_running(const PyWSServer& s) { return s->is_running(); }
std::uint64_t server_count(const PyWSServer& s) { return s->get_active_session_count(); }

// ZELKWSClientPy
PyWSClient new_client(std::string& url) { return PyWSClient(std::make_unique<ZELKWSClient>(std::move(url))); }
// Backs a static method, since the Python constructor takes the URL alone. The returned wrapper
// becomes a new Python object that owns the client.
PyWSClient client_with_config(std::string& url, const ZELKWSClientConfig& config) {
    return PyWSClient(std::make_unique<ZELKWSClient>(std::move(url), config));
}
// Connecting may block, so the interpreter lock is released and other Python threads keep running.
Result<void> client_connect(PyWSClient& c) { return without_gil([&] { return c->connect(); }); }
Result<void> client_send(const PyWSClient& c, Bytes& data) { return without_gil([&] { return c->send(data.data); }); }
// The view is read while the interpreter lock is released, so the text behind it has to stay in
// place until send_text returns.
Result<void> client_send_text(const PyWSClient& c, std::string_view text) {
    return without_gil([&] { return c->send_text(text); });
}
Result<void> client_close(PyWSClient& c) { return without_gil([&] { return c->close(); }); }
bool client_connected(const PyWSClient& c) { return c->is_connected(); }
ZELKWSClientStats client_stats(const PyWSClient& c) { return c->get_stats(); }

// ZELKWSEvent variants
PyObject* construct_event(PyTypeObject* type, int index, PyObject* const* args) {
    // The body can throw, for instance when a string or vector allocation fails, and a C++
    // exception must not travel through the interpreter's C frames; guarded stands between them.
    return guarded([&]() -> PyObject* {
        std::string id;
        // Every variant has session_id as its first field, so it is converted once, ahead of the
        // switch. On failure the null return passes on the exception convert_param has set.
        if (!convert_param<std::string>(args[0], id, "session_id")) return nullptr;
        ZELKWSEvent e;
        // The index is the position in the specs of create_event_classes. args holds as many
        // entries as that variant has fields, so args[1] may be read for Message and Error but not
        // for the first two.
        switch (index) {
            case 0:
                e.value = ZELKWSEvent::Connected{std::move(id)};
                break;
            case 1:
                e.value = ZELKWSEvent::Disconnected{std::move(id)};
                break;
            case 2: {
                Bytes data;
                if (!convert_param<Bytes>(args[1], data, "data")) return nullptr;
                e.value = ZELKWSEvent::Message{std::move(id), std::move(data.data)};
                break;
            }
            // Index 3, Error. A variant added to the specs needs a case of its own above, or it
            // would be built as an Error.
            default: {
                std::string message;
                if (!convert_param<std::string>(args[1], message, "message")) return nullptr;
                e.value = ZELKWSEvent::Error{std::move(id), std::move(message)};
                break;
            }
        }
        // Boxes the event in the class being constructed, so the choice made by ClassFor is not
        // needed here.
        return make_box_in<ZELKWSEvent>(type, std::move(e));
    });
}

// Reads one attribute of a variant; field is its position in the variant's field list. Field 0 is
// session_id throughout, and field 1 is bytes for a Message and str for an Error.
PyObject* event_field(PyObject* self, int field) {
    const ZELKWSEvent& e = box_of<ZELKWSEvent>(self)->value;
    return std::visit(
        [&](const auto& v) -> PyObject* {
            using V = std::decay_t<decltype(v)>;
            // A run-time test, as each alternative has this member. The two below use if constexpr
            // because data and message exist in one alternative each and would not compile for the
            // others.
            if (field == 0) return str_to_py(v.session_id);
            if constexpr (std::is_same_v<V, ZELKWSEvent::Message>) return bytes_to_py(v.data);
            if constexpr (std::is_same_v<V, ZELKWSEvent::Error>) return str_to_py(v.message);
            Py_RETURN_NONE;
        },
        e.value);
}

// Makes the base class first and then one subclass for each variant. The base alone is returned
// and filed; Python reaches the variants as its attributes.
PyTypeObject* create_event_classes() {
    // subclassable() is required, because CPython refuses to derive the variant classes from a
    // type without the base-type flag.
    PyTypeObject* base = ClassBuilder<ZELKWSEvent>("ZELKWSEvent")
                             .doc("What happened on a WebSocket session. Each variant is a class reached as\n"
                                  "an attribute of ZELKWSEvent (ZELKWSEvent.Message).")
                             .subclassable()
                             .create();
    if (!base) return nullptr;
    // The order counts twice: construct_event switches on the position, and ClassFor looks classes
    // up by variant index. The field names likewise follow the order in which args and event_field
    // number them.
    std::vector<VariantSpec> specs = {
        {"Connected", {"session_id"}, false, "ZELKWSEvent_Connected(session_id)\n--\n\nA session was opened."},
        {"Disconnected", {"session_id"}, false, "ZELKWSEvent_Disconnected(session_id)\n--\n\nA session ended."},
        {"Message", {"session_id", "data"}, false, "ZELKWSEvent_Message(session_id, data)\n--\n\nData arrived."},
        {"Error", {"session_id", "message"}, false, "ZELKWSEvent_Error(session_id, message)\n--\n\nAn error."},
    };
    // The variants add no C++ data of their own, so they share the base's box size and
    // deallocator. Assigning replaces the whole vector, so a retry after a failure leaves no old
    // entries behind.
    g_event_variants = make_variant_classes(base, sizeof(Box<ZELKWSEvent>), &dealloc_box<ZELKWSEvent>, specs,
                                            VariantHooks{&construct_event, &event_field});
    // A short vector means that a variant class could not be made. Returning null keeps the base
    // from being filed without all its variants.
    if (g_event_variants.size() != specs.size()) return nullptr;
    return base;
}

// A property takes its getter first and its setter second; leaving out the setter, as the stats
// classes do, makes it read-only.
PyTypeObject* create_server_config() {
    return ClassBuilder<ZELKWSServerConfig>("ZELKWSServerConfig")
        .doc("ZELKWSServerConfig()\n--\n\nThe WebSocket server's settings: listening address and port.")
        .init<&new_server_config>()
        .property<"addr", &sc_addr, &sc_set_addr>("The IP address to listen on (IPv6 in brackets).")
        .property<"port", &sc_port, &sc_set_port>("The port to listen on (0: any free port).")
        .create();
}

// Has neither a constructor nor setters, as objects come from get_stats. The getters are the
// unprefixed functions made by ZELK_FIELD.
PyTypeObject* create_server_stats() {
    return ClassBuilder<ZELKWSServerStats>("ZELKWSServerStats")
        .doc("A snapshot of a WebSocket server's counters.")
        .property<"total_connections", &total_connections>()
        .property<"active_connections", &active_connections>()
        .property<"total_messages_sent", &total_messages_sent>()
        .property<"total_messages_received", &total_messages_received>()
        .property<"total_bytes_sent", &total_bytes_sent>()
        .property<"total_bytes_received", &total_bytes_received>()
        .property<"connection_errors", &connection_errors>()
        .property<"message_errors", &message_errors>()
        .create();
}

// Objects come from the session manager's get_all_sessions. The si_ getters serve the fields that
// are not integer counters or times.
PyTypeObject* create_session_info() {
    return ClassBuilder<ZELKWSSessionInfo>("ZELKWSSessionInfo")
        .doc("The statistics of one WebSocket session.")
        .property<"session_id", &si_session_id>()
        .property<"remote_addr", &si_remote_addr>()
        .property<"connected_at", &connected_at>()
        .property<"messages_sent", &messages_sent>()
        .property<"messages_received", &messages_received>()
        .property<"bytes_sent", &bytes_sent>()
        .property<"bytes_received", &bytes_received>()
        .property<"is_active", &si_is_active>()
        .property<"last_heartbeat", &last_heartbeat>()
        .create();
}

// The names must stay in the order of new_handler's parameters. All four are required, so a caller
// passes None for an event it does not want.
PyTypeObject* create_handler() {
    return ClassBuilder<PyWSHandler>("ZELKWSPythonHandler")
        .doc("ZELKWSPythonHandler(on_connect, on_disconnect, on_message, on_error)\n--\n\n"
             "Callables a ZELKWSServerPy calls on its own threads: on_connect(session_id),\n"
             "on_disconnect(session_id), on_message(session_id, data) returning the reply\n"
             "bytes or None, on_error(session_id, message). A None slot is skipped.")
        .init<&new_handler, "on_connect", "on_disconnect", "on_message", "on_error">()
        .create();
}

PyTypeObject* create_manager() {
    return ClassBuilder<PyWSSessionManager>("ZELKWSSessionManagerPy")
        .doc("ZELKWSSessionManagerPy(max_connections)\n--\n\nA registry of WebSocket sessions with a limit.")
        .init<&new_manager, "max_connections">()
        .method<"broadcast", &manager_broadcast, "data">(
            "broadcast($self, data)\n--\n\nSends the bytes to every session; returns how many took them.")
        .method<"get_all_sessions", &manager_sessions>(
            "get_all_sessions($self)\n--\n\nThe statistics of every registered session.")
        .method<"get_session_count", &manager_count>(
            "get_session_count($self)\n--\n\nThe number of registered sessions.")
        .create();
}

// The "=" at the end of "handler=" marks the parameter as optional, which is why new_server takes
// it as a std::optional.
PyTypeObject* create_server() {
    return ClassBuilder<PyWSServer>("ZELKWSServerPy")
        .doc("ZELKWSServerPy(config, handler=None)\n--\n\n"
             "A WebSocket server over a copy of the settings; binary messages are echoed\n"
             "unless a ZELKWSPythonHandler answers them.")
        .init<&new_server, "config", "handler=">()
        .method<"start", &server_start>("start($self)\n--\n\nBinds the address and starts accepting.")
        .method<"stop", &server_stop>("stop($self)\n--\n\nCloses every session and stops accepting.")
        .method<"broadcast", &server_broadcast, "data">(
            "broadcast($self, data)\n--\n\nSends the bytes to every session; returns how many took them.")
        .method<"get_stats", &server_stats>("get_stats($self)\n--\n\nA snapshot of the counters.")
        .method<"is_running", &server_running>("is_running($self)\n--\n\nWhether the server runs.")
        .method<"get_active_session_count", &server_count>(
            "get_active_session_count($self)\n--\n\nThe number of registered sessions.")
        .create();
}

PyTypeObject* create_client_config() {
    return ClassBuilder<ZELKWSClientConfig>("ZELKWSClientConfig")
        .doc("ZELKWSClientConfig()\n--\n\nThe WebSocket client's settings.")
        .init<&new_client_config>()
        .property<"heartbeat_interval", &cc_heartbeat_interval, &cc_set_heartbeat_interval>()
        .property<"heartbeat_timeout", &cc_heartbeat_timeout, &cc_set_heartbeat_timeout>()
        .property<"max_message_size", &cc_max_message_size, &cc_set_max_message_size>()
        .property<"connect_timeout", &cc_connect_timeout, &cc_set_connect_timeout>()
        .property<"reconnect_interval", &cc_reconnect_interval, &cc_set_reconnect_interval>()
        .property<"auto_reconnect", &cc_auto_reconnect, &cc_set_auto_reconnect>()
        .create();
}

// Read-only like the server's counters. last_connected_at gives None while the optional is empty.
PyTypeObject* create_client_stats() {
    return ClassBuilder<ZELKWSClientStats>("ZELKWSClientStats")
        .doc("A snapshot of a WebSocket client's counters.")
        .property<"total_connections", &cs_total_connections>()
        .property<"total_messages_sent", &cs_total_messages_sent>()
        .property<"total_messages_received", &cs_total_messages_received>()
        .property<"total_bytes_sent", &cs_total_bytes_sent>()
        .property<"total_bytes_received", &cs_total_bytes_received>()
        .property<"connection_errors", &cs_connection_errors>()
        .property<"message_errors", &cs_message_errors>()
        .property<"last_connected_at", &cs_last_connected_at>()
        .create();
}

// There are two ways to make a client: the constructor with default settings, and with_config.
// Neither connects; that takes a call to connect.
PyTypeObject* create_client() {
    return ClassBuilder<PyWSClient>("ZELKWSClientPy")
        .doc("ZELKWSClientPy(server_url)\n--\n\nA WebSocket client for a ws:// or wss:// URL.")
        .init<&new_client, "server_url">()
        .static_method<"with_config", &client_with_config, "server_url", "config">(
            "with_config(server_url, config)\n--\n\nA client over a copy of the settings.")
        .method<"connect", &client_connect>("connect($self)\n--\n\nOpens the connection.")
        .method<"send", &client_send, "data">("send($self, data)\n--\n\nSends the bytes as a binary message.")
        .method<"send_text", &client_send_text, "text">("send_text($self, text)\n--\n\nSends a text message.")
        .method<"close", &client_close>("close($self)\n--\n\nCloses the connection.")
        .method<"is_connected", &client_connected>("is_connected($self)\n--\n\nWhether the client is connected.")
        .method<"get_stats", &client_stats>("get_stats($self)\n--\n\nA snapshot of the counters.")
        .create();
}

}  // namespace

// Files ten classes. The event variants are not among them, since create_event_classes attaches
// them to ZELKWSEvent.
bool bind_ws(ClassRegistry& registry) {
    static const ClassMaker kMakers[] = {
        {"ZELKWSServerConfig", &create_server_config},
        {"ZELKWSEvent", &create_event_classes},
        {"ZELKWSSessionInfo", &create_session_info},
        {"ZELKWSServerStats", &create_server_stats},
        {"ZELKWSPythonHandler", &create_handler},
        {"ZELKWSSessionManagerPy", &create_manager},
        {"ZELKWSServerPy", &create_server},
        {"ZELKWSClientConfig", &create_client_config},
        {"ZELKWSClientStats", &create_client_stats},
        {"ZELKWSClientPy", &create_client},
    };
    // One null slot for each maker, kept for the life of the process. If the variants fail, the
    // slot of ZELKWSEvent stays null, so a retry builds the base and its variants again while
    // ZELKWSServerConfig is reused.
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
