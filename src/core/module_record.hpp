// Module records: the four descriptive values of a module that Python code
// hands to the builder, and the two module implementations built from a
// record, whose lifecycle steps succeed at once without running anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/module.hpp"

namespace zelk {

struct ZELKModuleRecord {
    std::string name;
    std::vector<std::string> dependencies;
    std::int32_t priority = 0;
    bool is_critical = true;
};

class RecordServiceModule : public ServiceModule {
public:
    explicit RecordServiceModule(ZELKModuleRecord r) : r_(std::move(r)) {}
    std::string_view name() const override { return r_.name; }
    bool is_critical() const override { return r_.is_critical; }
    std::int32_t priority() const override { return r_.priority; }
    std::vector<std::string> dependencies() const override { return r_.dependencies; }

private:
    ZELKModuleRecord r_;
};

class RecordAsyncModule : public AsyncServiceModule {
public:
    explicit RecordAsyncModule(ZELKModuleRecord r) : r_(std::move(r)) {}
    std::string_view name() const override { return r_.name; }
    bool is_critical() const override { return r_.is_critical; }
    std::int32_t priority() const override { return r_.priority; }
    std::vector<std::string> dependencies() const override { return r_.dependencies; }

private:
    ZELKModuleRecord r_;
};

}  // namespace zelk
