// The one error value of the library. Every fallible operation at a public
// face returns `Result<T>`: the value, or a ZELKError whose display text is
// the only thing a host ever sees of it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zelk {

class ZELKError {
public:
    // Tag order is part of the Python face (class attributes stand in this
    // order); never reorder.
    enum class Kind : std::uint8_t {
        Io,
        Serde,
        Config,
        Hook,
        Prometheus,
        ServiceMesh,
        InvalidState,
        InvalidInput,
        SecurityViolation,
        DeviceNotFound,
        DeviceAllocationFailed,
        AllocationNotFound,
        ModuleNotFound,
        ModuleInitFailed,
        ModuleStartFailed,
        ModuleShutdownFailed,
        CircularDependency,
        MissingDependency,
        Other,
        ExternalError,
        PoolError,
        DeviceError,
        RedisError,
        HttpClientError,
        TomlError,
        YamlError,
        Queue,
        FrameError,
        Database,
    };
    static constexpr int kKindCount = 29;

    // How a variant carries its payload.
    enum class Shape : std::uint8_t { Text, OneField, TwoFields, List };

    struct KindInfo {
        Kind kind;
        std::string_view name;         // "DeviceAllocationFailed"
        Shape shape;
        std::string_view fields[2];    // field names; "_0" for the text shape
    };
    static const KindInfo& info(Kind k) noexcept;

    // Builders, one per variant.
    static ZELKError io(std::string m) { return text(Kind::Io, std::move(m)); }
    static ZELKError serde(std::string m) { return text(Kind::Serde, std::move(m)); }
    static ZELKError config(std::string m) { return text(Kind::Config, std::move(m)); }
    static ZELKError hook(std::string m) { return text(Kind::Hook, std::move(m)); }
    static ZELKError prometheus(std::string m) { return text(Kind::Prometheus, std::move(m)); }
    static ZELKError service_mesh(std::string m) { return text(Kind::ServiceMesh, std::move(m)); }
    static ZELKError invalid_state(std::string m) { return text(Kind::InvalidState, std::move(m)); }
    static ZELKError invalid_input(std::string m) { return text(Kind::InvalidInput, std::move(m)); }
    static ZELKError security_violation(std::string m) {
        return text(Kind::SecurityViolation, std::move(m));
    }
    static ZELKError device_not_found(std::string device_id) {
        return fields(Kind::DeviceNotFound, std::move(device_id));
    }
    static ZELKError device_allocation_failed(std::string device_id, std::string reason) {
        return fields(Kind::DeviceAllocationFailed, std::move(device_id), std::move(reason));
    }
    static ZELKError allocation_not_found(std::string allocation_id) {
        return fields(Kind::AllocationNotFound, std::move(allocation_id));
    }
    static ZELKError module_not_found(std::string module_name) {
        return fields(Kind::ModuleNotFound, std::move(module_name));
    }
    static ZELKError module_init_failed(std::string module_name, std::string reason) {
        return fields(Kind::ModuleInitFailed, std::move(module_name), std::move(reason));
    }
    static ZELKError module_start_failed(std::string module_name, std::string reason) {
        return fields(Kind::ModuleStartFailed, std::move(module_name), std::move(reason));
    }
    static ZELKError module_shutdown_failed(std::string module_name, std::string reason) {
        return fields(Kind::ModuleShutdownFailed, std::move(module_name), std::move(reason));
    }
    static ZELKError circular_dependency(std::vector<std::string> modules);
    static ZELKError missing_dependency(std::string module_name, std::string dependency) {
        return fields(Kind::MissingDependency, std::move(module_name), std::move(dependency));
    }
    static ZELKError other(std::string m) { return text(Kind::Other, std::move(m)); }
    static ZELKError external(std::string m) { return text(Kind::ExternalError, std::move(m)); }
    static ZELKError pool(std::string m) { return text(Kind::PoolError, std::move(m)); }
    static ZELKError device(std::string m) { return text(Kind::DeviceError, std::move(m)); }
    static ZELKError redis(std::string m) { return text(Kind::RedisError, std::move(m)); }
    static ZELKError http_client(std::string m) { return text(Kind::HttpClientError, std::move(m)); }
    static ZELKError toml(std::string m) { return text(Kind::TomlError, std::move(m)); }
    static ZELKError yaml(std::string m) { return text(Kind::YamlError, std::move(m)); }
    static ZELKError queue(std::string m) { return text(Kind::Queue, std::move(m)); }
    static ZELKError frame(std::string m) { return text(Kind::FrameError, std::move(m)); }
    static ZELKError database(std::string m) { return text(Kind::Database, std::move(m)); }

    // Generic builders: `text` for the one-text variants, `fields` for the
    // variants with named texts. The shape must match the kind.
    static ZELKError text(Kind k, std::string m);
    static ZELKError fields(Kind k, std::string first, std::string second = {});

    // Conversions from the errors of outside components.
    static ZELKError from_io(std::error_code ec);
    static ZELKError from_errno(int err) { return from_io(std::error_code(err, std::generic_category())); }
    static ZELKError from_json_text(std::string json_error_text) {
        return serde(std::move(json_error_text));
    }
    static ZELKError from_redis(std::string redis_error_text) { return redis(std::move(redis_error_text)); }
    static ZELKError from_amqp(std::string_view amqp_error_text);
    // The I/O error of reading text that is not UTF-8.
    static ZELKError from_invalid_utf8() { return io("I/O operation failed: " + std::string(kInvalidUtf8Text)); }
    static constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

    Kind kind() const noexcept { return kind_; }
    const KindInfo& info() const noexcept { return info(kind_); }

    // Payload access. `field(0)` is the single text (`_0`) or the first named
    // field; `field(1)` the second named field. `modules()` is the list of
    // CircularDependency and empty for every other variant.
    const std::string& field(int i) const noexcept { return i == 0 ? a_ : b_; }
    const std::vector<std::string>& modules() const noexcept { return modules_; }

    // The text a host sees: fixed pieces and payload, values inserted as-is.
    std::string display() const;

    // The debug form: `Io("x")`, `MissingDependency { module_name: "a", dependency: "b" }`,
    // `CircularDependency { modules: ["a", "b"] }`.
    std::string debug() const;

private:
    ZELKError(Kind k, std::string a, std::string b, std::vector<std::string> m)
        : kind_(k), a_(std::move(a)), b_(std::move(b)), modules_(std::move(m)) {}

    Kind kind_;
    std::string a_;
    std::string b_;
    std::vector<std::string> modules_;
};

template <class T>
using Result = std::expected<T, ZELKError>;

using Unexpected = std::unexpected<ZELKError>;

// The operating system's text for an error number: "<message> (os error N)".
std::string os_error_text(int err);

}  // namespace zelk
