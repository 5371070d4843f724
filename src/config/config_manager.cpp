#include "config/config_manager.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "config/source_readers.hpp"

extern char** environ;

namespace zelk {

ZELKConfigManager::ZELKConfigManager() : shared_(std::make_shared<Shared>()) {}

void ZELKConfigManager::add_default_file_sources() {
    // getcwd allocates a buffer of the needed size with a null buffer (glibc).
    if (char* cwd = ::getcwd(nullptr, 0)) {
        std::string dir(cwd);
        std::free(cwd);
        if (dir.empty() || dir.back() != '/') dir += '/';
        dir += "config/";
        for (const char* name : {"zel.yaml", "zel.yml", "zel.toml", "zel.json"}) add_file_source(dir + name);
    }
}

ZELKConfigManager ZELKConfigManager::new_default() {
    ZELKConfigManager m;
    m.add_default_file_sources();
    m.add_environment_source();
    (void)m.load();
    return m;
}

void ZELKConfigManager::add_file_source(std::string path) {
    sources_.push_back(ZELKConfigSource::file(std::move(path)));
}

void ZELKConfigManager::add_environment_source() { sources_.push_back(ZELKConfigSource::environment()); }

Result<void> ZELKConfigManager::load() const {
    // Built with no lock held: readers are never held up by file reading.
    ZELKConfig::Map fresh;
    auto absorb = [&fresh](ConfigPairs&& pairs) {
        for (auto& [k, v] : pairs) fresh.insert_or_assign(std::move(k), std::move(v));
    };
    for (const auto& src : sources_) {
        if (src.kind() == ZELKConfigSource::Kind::Environment) {
            absorb(environment_pairs(environ));
            continue;
        }
        auto pairs = file_pairs(src.path());
        if (!pairs) return std::unexpected(std::move(pairs).error());
        absorb(std::move(*pairs));
    }
    ZELKConfig next(std::move(fresh));
    {
        std::unique_lock guard(shared_->lock);
        std::swap(shared_->current, next);
    }
    // `next` now holds the old map, released here outside the lock.
    return {};
}

ZELKConfig ZELKConfigManager::config() const {
    std::shared_lock guard(shared_->lock);
    return shared_->current;
}

}  // namespace zelk
