// The protocol manager with its records and enumerations, and the module
// RPC records. Results of the manager's sends are bytes holding JSON text.
#include "module_rpc/module_rpc.hpp"
#include "protocol/protocol_manager.hpp"
#include "protocol/protocol_types.hpp"
#include "py/frame.hpp"
#include "py/tree.hpp"

namespace zelk::py {
namespace {

// Binds the protocol manager, its records and enumerations, and the module RPC records to Python.
// The manager sits behind a unique_ptr, so the wrapper can be moved while the manager stays at one
// address and has one owner. Scripts pass bytes in, the helpers below view them without copying,
// and the manager's answers go back as new bytes objects. Classes are listed in one table of
// makers, which bind_protocol hands to add_classes. Several types are bound with a name and
// docstring only, so that scripts can refer to them.
struct PyProtocolManager {
    std::unique_ptr<ZELKProtocolManager> manager;
};

}  // namespace
}  // namespace zelk::py

// These marks stand at global scope with full names, which is why the namespaces are closed above
// and reopened below. The enumerations are absent because they are bound through EnumBuilder.
ZELK_PY_CLASS(zelk::ZELKFrameHeader);
ZELK_PY_CLASS(zelk::ZELKFrame);
ZELK_PY_CLASS(zelk::ZELKProtocolConfig);
ZELK_PY_CLASS(zelk::ZELKProtocolStats);
ZELK_PY_CLASS(zelk::ZELKConnectionInfo);
ZELK_PY_CLASS(zelk::ZELKMessageFlags);
ZELK_PY_CLASS(zelk::ZELKConnectionStats);
ZELK_PY_CLASS(zelk::ZELKFrameParser);
ZELK_PY_CLASS(zelk::ZELKFrameBuilder);
ZELK_PY_CLASS(zelk::py::PyProtocolManager);
ZELK_PY_CLASS(zelk::ZELKModuleRPC);
ZELK_PY_CLASS(zelk::ZELKModuleEndpoint);
ZELK_PY_CLASS(zelk::ZELKMethodCall);
ZELK_PY_CLASS(zelk::ZELKMethodResponse);
ZELK_PY_CLASS(zelk::ZELKModuleClient);

namespace zelk::py {
namespace {

// Copies the text with its explicit length, so zero bytes inside it are kept and an empty view
// gives an empty bytes object. On failure the result is null with a Python error set, which
// callers pass straight on.
PyObject* bytes_of(std::string_view s) { return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

std::span<const std::uint8_t> span_of(std::string_view s) {
    // Only reinterprets the pointer; nothing is copied. The span is valid no longer than the
    // storage behind s.
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Manager
PyProtocolManager new_manager() { return PyProtocolManager{std::make_unique<ZELKProtocolManager>()}; }
void initialize(PyProtocolManager& m, const ZELKProtocolConfig& config) {
    // The manager reports failure only as false, so the exception text is fixed here.
    if (!m.manager->initialize(config)) throw_py(PyExc_RuntimeError, "Failed to acquire write lock on initialized state");
}
PyObject* send_message(const PyProtocolManager& m, std::string_view target, BytesObject& data) {
    // The input is viewed in place for the length of the call. The manager's result lives until
    // the end of this expression, long enough for bytes_of to copy it.
    return bytes_of(m.manager->send_message(target, span_of(data.data)));
}
PyObject* send_with_flags(const PyProtocolManager& m, std::string_view target, BytesObject& data,
                          const ZELKMessageFlags&) {
    return bytes_of(m.manager->send_message(target, span_of(data.data)));
}
// Unlike send_message, this takes the sequence number and timestamp from the caller, so the result
// can be built for chosen values.
PyObject* build_response_data(const PyProtocolManager& m, std::string_view target, const ZELKFrame& frame,
                              std::uint64_t sequence, std::uint64_t timestamp) {
    return bytes_of(m.manager->build_response_data(target, frame, sequence, timestamp));
}
// An empty optional means there is no information to return for this id, which is not treated as
// an error.
std::optional<ZELKConnectionInfo> connection_info(const PyProtocolManager& m, std::string& id) {
    return m.manager->get_connection_info(id);
}
bool close_connection(PyProtocolManager& m, std::string& id) { return m.manager->close_connection(id); }
// Returns the statistics by value: a script holds the figures of that moment and must read the
// property again for newer ones.
ZELKProtocolStats stats_py(const PyProtocolManager& m) { return m.manager->stats(); }
ZELKProtocolType default_protocol_py(const PyProtocolManager& m) { return m.manager->default_protocol(); }

// Records
ZELKProtocolConfig new_config(std::optional<bool> use_private) {
    ZELKProtocolConfig c;
    // Leaving the argument out or passing None both give false, the default shown in the class's
    // signature text.
    c.use_private_protocol = use_private.value_or(false);
    return c;
}
bool get_private(const ZELKProtocolConfig& c) { return c.use_private_protocol; }
void set_private(ZELKProtocolConfig& c, bool v) { c.use_private_protocol = v; }
ZELKMessageFlags new_flags() { return {}; }
ZELKFrame new_frame(const ZELKFrameType& type, Bytes& payload, std::string& source_id, std::string& target_id) {
    ZELKFrame f;
    f.header.frame_type = type;
    // The length must be read before the payload is moved on the next line, since a moved-from
    // container no longer has a dependable size. It counts the payload alone: 12 bytes of payload
    // give 12, whatever the ids hold.
    f.header.length = static_cast<std::uint32_t>(payload.data.size());
    // Takes over the buffer without copying it, so the argument is spent after this line. Header
    // fields not set in this function keep the defaults of ZELKFrame.
    f.payload = std::move(payload.data);
    f.source_id = std::move(source_id);
    f.target_id = std::move(target_id);
    return f;
}
// Each use defines one getter whose name and member come from the same word: ZELK_STAT(errors)
// defines st_errors, which returns s.errors. The word must therefore be a member of
// ZELKProtocolStats.
#define ZELK_STAT(name) \
    std::uint64_t st_##name(const ZELKProtocolStats& s) { return s.name; }
// A new counter needs a line in this list and a matching property in the ZELKProtocolStats entry
// of the table; without the second, scripts cannot see it.
ZELK_STAT(messages_sent)
ZELK_STAT(messages_received)
ZELK_STAT(bytes_sent)
ZELK_STAT(bytes_received)
ZELK_STAT(errors)
ZELK_STAT(reserved)
#undef ZELK_STAT

// Module RPC
ZELKModuleEndpoint new_endpoint(std::string& module_name) { return ZELKModuleEndpoint(std::move(module_name)); }
std::string endpoint_name(const ZELKModuleEndpoint& e) { return e.get_module_name(); }
std::vector<std::string> endpoint_methods(const ZELKModuleEndpoint& e) { return e.list_methods(); }
ZELKMethodCall new_call(std::string& method_name, Bytes& params) {
    // The third value is fixed at 5000, as the Python constructor has no argument for it. Name and
    // parameters are moved out of the arguments.
    return ZELKMethodCall{std::move(method_name), std::move(params.data), 5000};
}
// The empty braces value-initialise the response, so a script starts from the type's defaults.
ZELKMethodResponse new_response() { return {}; }

// Callers must name E explicitly, as in make_enum<P>, because the compiler cannot deduce it from
// nested braces. The docstring is set through cls() before create builds the type.
template <class E>
PyTypeObject* make_enum(const char* name, const char* text, std::initializer_list<std::pair<E, const char*>> values) {
    EnumBuilder<E> b(name, values);
    b.cls().doc(text);
    return b.create();
}

// Binds a type with only a name and a docstring. With no init, scripts cannot construct it, and T
// must be given explicitly since no parameter mentions it.
template <class T>
PyTypeObject* plain(const char* name, const char* text) {
    return ClassBuilder<T>(name).doc(text).create();
}

constexpr const char* kParserText =
    "Frame parser. This type has no operations: the library neither parses nor checks frames; "
    "frames exist only inside the protocol manager, which encodes them to measure them.";
constexpr const char* kBuilderText =
    "Frame builder. This type has no operations: frames are built only by the protocol "
    "manager's sends, which number them themselves.";


using F = ZELKFrameType;
using P = ZELKProtocolType;
using S = ZELKSecurityLevel;
using H = ZELKProtocolHealth;
using St = ZELKProtocolStatus;
using C = ZELKConnectionState;

// Each entry holds the class name and a function that builds the type when called, so defining the
// table creates no Python objects. The name is written both as the key and inside the maker; keep
// the two the same.
const ClassMaker kMakers[] = {
    {"ZELKProtocolManager",
     [] {
         // The names in quotes are the Python interface, including the _py endings of the two
         // properties, so renaming the C++ functions leaves scripts unaffected. A nullptr in place
         // of the text leaves build_response_data without a docstring.
         return ClassBuilder<PyProtocolManager>("ZELKProtocolManager")
             .doc("ZELKProtocolManager()\n--\n\nProtocol manager")
             .init<&new_manager>()
             .method<"initialize", &initialize, "config">("initialize($self, config)\n--\n\nInitialize manager")
             .method<"send_message", &send_message, "target", "data">(
                 "send_message($self, target, data)\n--\n\nSend message (sync version for Python)")
             .method<"send_message_with_flags", &send_with_flags, "target", "data", "_flags">(
                 "send_message_with_flags($self, target, data, _flags)\n--\n\n"
                 "Send message with flags (sync version for Python)")
             .method<"build_response_data", &build_response_data, "target", "frame", "sequence", "timestamp">(nullptr)
             .method<"get_connection_info", &connection_info, "connection_id">(
                 "get_connection_info($self, connection_id)\n--\n\nGet connection info (sync version for Python)")
             .method<"close_connection", &close_connection, "connection_id">(
                 "close_connection($self, connection_id)\n--\n\nClose connection (sync version for Python)")
             .property<"stats_py", &stats_py>()
             .property<"default_protocol_py", &default_protocol_py>()
             .create();
     }},
    {"ZELKProtocolType",
     [] {
         return make_enum<P>("ZELKProtocolType", "Protocol type enumeration",
                             {{P::Global, "Global"}, {P::Private, "Private"}});
     }},
    {"ZELKProtocolConfig",
     [] {
         // The only property in this table with a setter as its second function, which makes it
         // writable; the others can only be read.
         return ClassBuilder<ZELKProtocolConfig>("ZELKProtocolConfig")
             .doc("ZELKProtocolConfig(use_private_protocol=False)\n--\n\nProtocol configuration")
             .init<&new_config, "use_private_protocol=">()
             .property<"use_private_protocol", &get_private, &set_private>()
             .create();
     }},
    {"ZELKProtocolStatus",
     [] {
         return make_enum<St>("ZELKProtocolStatus", "Protocol status",
                              {{St::Inactive, "Inactive"},
                               {St::Initializing, "Initializing"},
                               {St::Ready, "Ready"},
                               {St::Error, "Error"}});
     }},
    {"ZELKProtocolStats",
     [] {
         // These property names carry no st_ prefix: that belongs to the C++ getters made by
         // ZELK_STAT above.
         return ClassBuilder<ZELKProtocolStats>("ZELKProtocolStats")
             .doc("Protocol statistics")
             .property<"messages_sent", &st_messages_sent>()
             .property<"messages_received", &st_messages_received>()
             .property<"bytes_sent", &st_bytes_sent>()
             .property<"bytes_received", &st_bytes_received>()
             .property<"errors", &st_errors>()
             .property<"reserved", &st_reserved>()
             .create();
     }},
    {"ZELKConnectionState",
     [] {
         return make_enum<C>("ZELKConnectionState", "Connection state",
                             {{C::Disconnected, "Disconnected"},
                              {C::Connecting, "Connecting"},
                              {C::Connected, "Connected"},
                              {C::Disconnecting, "Disconnecting"}});
     }},
    {"ZELKConnectionStats", [] { return plain<ZELKConnectionStats>("ZELKConnectionStats", "Connection statistics"); }},
    {"ZELKProtocolHealth",
     [] {
         return make_enum<H>("ZELKProtocolHealth", "Protocol health status",
                             {{H::Healthy, "Healthy"},
                              {H::Degraded, "Degraded"},
                              {H::Unhealthy, "Unhealthy"},
                              {H::Unknown, "Unknown"}});
     }},
    {"ZELKFrame",
     [] {
         // Scripts can create a frame and pass it to build_response_data, but no properties are
         // bound, so they cannot read its fields back.
         return ClassBuilder<ZELKFrame>("ZELKFrame")
             .doc("ZELKFrame(frame_type, payload, source_id, target_id)\n--\n\nProtocol frame")
             .init<&new_frame, "frame_type", "payload", "source_id", "target_id">()
             .create();
     }},
    {"ZELKFrameHeader", [] { return plain<ZELKFrameHeader>("ZELKFrameHeader", "Frame header"); }},
    {"ZELKFrameType",
     [] {
         // These values serve as the first argument of ZELKFrame, whose constructor stores them in
         // the header.
         return make_enum<F>("ZELKFrameType", "Frame type enumeration",
                             {{F::Data, "Data"},
                              {F::Control, "Control"},
                              {F::Heartbeat, "Heartbeat"},
                              {F::Ack, "Ack"},
                              {F::Error, "Error"}});
     }},
    {"ZELKConnectionInfo", [] { return plain<ZELKConnectionInfo>("ZELKConnectionInfo", "Connection information"); }},
    {"ZELKMessageFlags",
     [] {
         return ClassBuilder<ZELKMessageFlags>("ZELKMessageFlags")
             .doc("ZELKMessageFlags()\n--\n\nMessage flags for protocol messages")
             .init<&new_flags>()
             .create();
     }},
    {"ZELKSecurityLevel",
     [] {
         return make_enum<S>(
             "ZELKSecurityLevel", "Security level",
             {{S::None, "None"}, {S::Standard, "Standard"}, {S::High, "High"}, {S::Military, "Military"}});
     }},
    {"ZELKFrameParser", [] { return plain<ZELKFrameParser>("ZELKFrameParser", kParserText); }},
    {"ZELKFrameBuilder", [] { return plain<ZELKFrameBuilder>("ZELKFrameBuilder", kBuilderText); }},
    {"ZELKModuleRPC", [] { return ClassBuilder<ZELKModuleRPC>("ZELKModuleRPC").create(); }},
    {"ZELKModuleClient", [] { return ClassBuilder<ZELKModuleClient>("ZELKModuleClient").create(); }},
    {"ZELKModuleEndpoint",
     [] {
         // The endpoint is constructed from its name alone. The two methods only read from it, and
         // this binding offers none to add a method.
         return ClassBuilder<ZELKModuleEndpoint>("ZELKModuleEndpoint")
             .doc("ZELKModuleEndpoint(module_name)\n--\n\n")
             .init<&new_endpoint, "module_name">()
             .method<"get_module_name", &endpoint_name>(nullptr)
             .method<"list_methods", &endpoint_methods>(nullptr)
             .create();
     }},
    {"ZELKMethodCall",
     [] {
         // The keywords match new_call's two parameters; its fixed third value is deliberately
         // absent from the signature.
         return ClassBuilder<ZELKMethodCall>("ZELKMethodCall")
             .doc("ZELKMethodCall(method_name, params)\n--\n\n")
             .init<&new_call, "method_name", "params">()
             .create();
     }},
    {"ZELKMethodResponse",
     [] {
         return ClassBuilder<ZELKMethodResponse>("ZELKMethodResponse")
             .doc("ZELKMethodResponse()\n--\n\n")
             .init<&new_response>()
             .create();
     }},
};

}  // namespace

bool bind_protocol(ClassRegistry& registry) {
    // Static, and sized from the namespace-level table, so adding an entry there needs no change
    // here.
    static PyTypeObject* made[std::size(kMakers)] = {};
    // The bool goes back to the caller unchanged, so whoever runs the binders must check it.
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
