// Module records: the four descriptive values of a module that Python code
// hands to the builder, and the two module implementations built from a
// record, whose lifecycle steps succeed at once without running anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/module.hpp"

namespace zelk {

struct ZELKModuleRecord {
    std::string name;
    std::vector<std::string> dependencies;
    std::int32_t priority = 0;
    bool is_critical = true;
};

// A module described by a record, behind either interface; every lifecycle
// step keeps the interface's default (success at once).
template <class Interface>
class RecordModule : public Interface {
public:
    explicit RecordModule(ZELKModuleRecord r) : r_(std::move(r)) {}
    std::string_view name() const override { return r_.name; }
    bool is_critical() const override { return r_.is_critical; }
    std::int32_t priority() const override { return r_.priority; }
    std::vector<std::string> dependencies() const override { return r_.dependencies; }

private:
    ZELKModuleRecord r_;
};

using RecordServiceModule = RecordModule<ServiceModule>;
using RecordAsyncModule = RecordModule<AsyncServiceModule>;

}  // namespace zelk
