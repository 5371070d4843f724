/*
 * Builds error values and renders them as text in two ways. The factories fill a kind plus up to
 * two strings or a list of module names, and the converters turn an I/O error code or AMQP text
 * into such a value. display() picks a sentence by kind and falls back on a prefix plus the first
 * string, while debug() takes names and layout from a constant table by shape. A new kind
 * therefore needs a table row, and either a prefix or a display() case of its own.
 */
#include "core/error.hpp"

#include "core/debug_quote.hpp"

#include <array>
#include <cstring>

namespace zelk {

namespace {

using K = ZELKError::Kind;
using S = ZELKError::Shape;

// Row order must follow the enumerator values, because info() finds a row by position and ignores
// the kind stored in it. A swapped row would give debug() the wrong name and layout. Too few rows
// still compile, leaving empty ones at the end.
constexpr std::array<ZELKError::KindInfo, ZELKError::kKindCount> kInfo{{
    {K::Io, "Io", S::Text, {"_0", {}}},
    {K::Serde, "Serde", S::Text, {"_0", {}}},
    {K::Config, "Config", S::Text, {"_0", {}}},
    {K::Hook, "Hook", S::Text, {"_0", {}}},
    {K::Prometheus, "Prometheus", S::Text, {"_0", {}}},
    {K::ServiceMesh, "ServiceMesh", S::Text, {"_0", {}}},
    {K::InvalidState, "InvalidState", S::Text, {"_0", {}}},
    {K::InvalidInput, "InvalidInput", S::Text, {"_0", {}}},
    {K::SecurityViolation, "SecurityViolation", S::Text, {"_0", {}}},
    {K::DeviceNotFound, "DeviceNotFound", S::OneField, {"device_id", {}}},
    {K::DeviceAllocationFailed, "DeviceAllocationFailed", S::TwoFields, {"device_id", "reason"}},
    {K::AllocationNotFound, "AllocationNotFound", S::OneField, {"allocation_id", {}}},
    {K::ModuleNotFound, "ModuleNotFound", S::OneField, {"module_name", {}}},
    {K::ModuleInitFailed, "ModuleInitFailed", S::TwoFields, {"module_name", "reason"}},
    {K::ModuleStartFailed, "ModuleStartFailed", S::TwoFields, {"module_name", "reason"}},
    {K::ModuleShutdownFailed, "ModuleShutdownFailed", S::TwoFields, {"module_name", "reason"}},
    {K::CircularDependency, "CircularDependency", S::List, {"modules", {}}},
    {K::MissingDependency, "MissingDependency", S::TwoFields, {"module_name", "dependency"}},
    {K::Other, "Other", S::Text, {"_0", {}}},
    {K::ExternalError, "ExternalError", S::Text, {"_0", {}}},
    {K::PoolError, "PoolError", S::Text, {"_0", {}}},
    {K::DeviceError, "DeviceError", S::Text, {"_0", {}}},
    {K::RedisError, "RedisError", S::Text, {"_0", {}}},
    {K::HttpClientError, "HttpClientError", S::Text, {"_0", {}}},
    {K::TomlError, "TomlError", S::Text, {"_0", {}}},
    {K::YamlError, "YamlError", S::Text, {"_0", {}}},
    {K::Queue, "Queue", S::Text, {"_0", {}}},
    {K::FrameError, "FrameError", S::Text, {"_0", {}}},
    {K::Database, "Database", S::Text, {"_0", {}}},
}};

// Fixed text before the single payload text of each one-text variant.
std::string_view text_prefix(K k) {
    // The default covers kinds that display() words itself. It also means that a new one-text kind
    // left out here prints its payload with no prefix, and the compiler need not warn.
    switch (k) {
        case K::Io: return "IO error: ";
        case K::Serde: return "Serialization error: ";
        case K::Config: return "Configuration error: ";
        case K::Hook: return "Hook error: ";
        case K::Prometheus: return "Prometheus error: ";
        case K::ServiceMesh: return "Service mesh error: ";
        case K::InvalidState: return "Invalid state: ";
        case K::InvalidInput: return "Invalid input: ";
        case K::SecurityViolation: return "Security violation: ";
        case K::Other: return "";
        case K::ExternalError: return "External error: ";
        case K::PoolError: return "Pool error: ";
        case K::DeviceError: return "Device error: ";
        case K::RedisError: return "Redis error: ";
        case K::HttpClientError: return "HTTP client error: ";
        case K::TomlError: return "TOML error: ";
        case K::YamlError: return "YAML error: ";
        case K::Queue: return "Queue error: ";
        case K::FrameError: return "Frame error: ";
        case K::Database: return "Database error: ";
        default: return "";
    }
}

// Sums the sizes first so that appending needs no further allocation: "Device not found: " and
// "gpu0" reserve 18 + 4 = 22 characters. The views need to last only for the call, so temporaries
// in the argument list are fine.
std::string concat(std::initializer_list<std::string_view> parts) {
    std::size_t n = 0;
    for (auto p : parts) n += p.size();
    std::string out;
    out.reserve(n);
    for (auto p : parts) out.append(p);
    return out;
}

}  // namespace

// There is no range check: a value cast from outside the enumeration would read beyond the table.
const ZELKError::KindInfo& ZELKError::info(Kind k) noexcept {
    return kInfo[static_cast<std::size_t>(k)];
}

ZELKError ZELKError::text(Kind k, std::string m) { return ZELKError(k, std::move(m), {}, {}); }

// Nothing checks that the kind suits two strings. For a one-field kind, display() and debug() both
// ignore the second.
ZELKError ZELKError::fields(Kind k, std::string first, std::string second) {
    return ZELKError(k, std::move(first), std::move(second), {});
}

// The order given is the order printed. The loop is not closed here, so the caller repeats the
// first module if the text should show it: a, b, a prints as "a -> b -> a".
ZELKError ZELKError::circular_dependency(std::vector<std::string> modules) {
    return ZELKError(Kind::CircularDependency, {}, {}, std::move(modules));
}

ZELKError ZELKError::from_io(std::error_code ec) {
    // Values of the generic and system categories are treated as errno numbers, so the text
    // carries the number too. Other categories number their errors their own way, so only their
    // own message makes sense.
    return io(concat({"I/O operation failed: ", ec.category() == std::generic_category() ||
                                                        ec.category() == std::system_category()
                                                    ? os_error_text(ec.value())
                                                    : ec.message()}));
}

ZELKError ZELKError::from_amqp(std::string_view amqp_error_text) {
    // The source is named in the payload because the Other kind adds no prefix when displayed.
    return other(concat({"RabbitMQ error: ", amqp_error_text}));
}

std::string ZELKError::display() const {
    switch (kind_) {
        case K::DeviceNotFound: return concat({"Device not found: ", a_});
        case K::DeviceAllocationFailed:
            return concat({"Device allocation failed for ", a_, ": ", b_});
        case K::AllocationNotFound: return concat({"Allocation not found: ", a_});
        case K::ModuleNotFound: return concat({"Module not found: ", a_});
        case K::ModuleInitFailed:
            return concat({"Module initialization failed for ", a_, ": ", b_});
        case K::ModuleStartFailed: return concat({"Module start failed for ", a_, ": ", b_});
        case K::ModuleShutdownFailed:
            return concat({"Module shutdown failed for ", a_, ": ", b_});
        case K::CircularDependency: {
            std::string out = "Circular dependency detected: ";
            for (std::size_t i = 0; i < modules_.size(); ++i) {
                // The separator goes before each name but the first, so one module prints no arrow
                // and an empty list leaves just the heading.
                if (i) out += " -> ";
                out += modules_[i];
            }
            return out;
        }
        case K::MissingDependency:
            return concat({"Module ", a_, " depends on missing module: ", b_});
        default: return concat({text_prefix(kind_), a_});
    }
}

std::string ZELKError::debug() const {
    const KindInfo& ki = info();
    std::string out(ki.name);
    // Layout depends on shape alone, so a new kind with an existing shape needs no change here. A
    // two-field kind comes out as DeviceAllocationFailed { device_id: ..., reason: ... }, with
    // payloads passed through append_debug_quoted.
    switch (ki.shape) {
        case Shape::Text:
            out += '(';
            append_debug_quoted(out, a_);
            out += ')';
            break;
        case Shape::List:
            // The field name is spelled out here, not read from the table, so renaming it means
            // changing both places.
            out += " { modules: [";
            for (std::size_t i = 0; i < modules_.size(); ++i) {
                if (i) out += ", ";
                append_debug_quoted(out, modules_[i]);
            }
            out += "] }";
            break;
        case Shape::OneField:
        case Shape::TwoFields:
            out += " { ";
            out += ki.fields[0];
            out += ": ";
            append_debug_quoted(out, a_);
            if (ki.shape == Shape::TwoFields) {
                out += ", ";
                out += ki.fields[1];
                out += ": ";
                append_debug_quoted(out, b_);
            }
            out += " }";
            break;
    }
    return out;
}

std::string os_error_text(int err) {
    // strerror_r (GNU form) may return a static text instead of filling buf.
    char buf[256];
    const char* msg = strerror_r(err, buf, sizeof buf);
    // The text must be copied into the result before returning, since msg may point into the local
    // buffer.
    return concat({msg, " (os error ", std::to_string(err), ")"});
}

}  // namespace zelk
