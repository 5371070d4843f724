// Layered configuration: ordered sources read into a fresh map at each load,
// published whole so readers see the old map or the new one, never a mix.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/config_source.hpp"
#include "core/error.hpp"

namespace zelk {

class ZELKConfigManager {
public:
    // No sources and an empty configuration.
    ZELKConfigManager();

    // "config/zel.yaml", "zel.yml", "zel.toml", "zel.json" under the current
    // directory (when it can be read), then the environment; already loaded.
    // A failed load leaves the configuration empty.
    static ZELKConfigManager new_default();

    // Sources take effect at the next load; adding one needs exclusive access.
    void add_file_source(std::string path);
    void add_environment_source();
    // "zel.yaml", "zel.yml", "zel.toml", "zel.json" in "config" under the
    // current directory, in this order; nothing when that cannot be read.
    void add_default_file_sources();
    const std::vector<ZELKConfigSource>& sources() const noexcept { return sources_; }

    // Rebuilds the configuration from the sources, in order, a later pair
    // overriding an earlier one. Only a file that exists but cannot be read
    // as UTF-8 text fails; the configuration then keeps its content.
    Result<void> load() const;

    // The current configuration. The copy shares the published map (a pointer
    // copy) and is not changed by later loads.
    ZELKConfig config() const;

    // Copies share the published configuration: a load through any copy is
    // seen through all of them. The source list is each copy's own. There is
    // no separate move: a moved-from manager stays a working one.
    ZELKConfigManager(const ZELKConfigManager&) = default;
    ZELKConfigManager& operator=(const ZELKConfigManager&) = default;

private:
    struct Shared {
        mutable std::shared_mutex lock;
        ZELKConfig current;
    };

    std::vector<ZELKConfigSource> sources_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace zelk
