#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "config/source_readers.hpp"
#include "core/text.hpp"

namespace zelk {

namespace {

// The file name's extension: after its last ".", none for names such as
// ".json", "." and "..".
std::string_view extension_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return {};
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

Result<std::string> read_all(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ZELKError::from_errno(errno));
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(ZELKError::from_errno(err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace

Result<ConfigPairs> file_pairs(const std::string& path) {
    // A NUL cannot be part of a file name: the system would read the name cut
    // short at it ("c.json\0.yaml" is c.json, read as YAML). Such a path names
    // nothing, like one whose metadata cannot be read.
    if (path.find('\0') != std::string::npos) return ConfigPairs{};
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return ConfigPairs{};
    auto data = read_all(path);
    if (!data) return std::unexpected(std::move(data).error());
    // The same text as the platform's own I/O errors get from the conversion.
    if (!text::is_utf8(*data))
        return std::unexpected(ZELKError::from_invalid_utf8());

    std::string ext = text::ascii_lower(extension_of(path));
    std::optional<ConfigPairs> pairs;
    if (ext == "json") {
        pairs = flatten_json_static(*data);
    } else if (ext == "yaml" || ext == "yml") {
        pairs = flatten_yaml_static(*data);
    } else if (ext == "toml") {
        pairs = flatten_toml_static(*data);
    }
    return pairs ? std::move(*pairs) : ConfigPairs{};
}

}  // namespace zelk
