// Where a configuration manager reads its pairs from.
#pragma once

#include <string>
#include <utility>

namespace zelk {

class ZELKConfigSource {
public:
    enum class Kind { File, Environment };

    // A configuration file; the path is kept as given and a relative one
    // resolves against the current directory at each load.
    static ZELKConfigSource file(std::string path) { return ZELKConfigSource(Kind::File, std::move(path)); }
    // The process environment (variables beginning with "ZELK_").
    static ZELKConfigSource environment() { return ZELKConfigSource(Kind::Environment, {}); }

    Kind kind() const noexcept { return kind_; }
    // The file's path; empty for the environment.
    const std::string& path() const noexcept { return path_; }

    bool operator==(const ZELKConfigSource&) const = default;

private:
    ZELKConfigSource(Kind k, std::string path) : kind_(k), path_(std::move(path)) {}

    Kind kind_;
    std::string path_;
};

}  // namespace zelk
