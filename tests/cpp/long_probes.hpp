// A probe provider whose probes are allowed far longer than the checker's
// own limit (5 s): a case that checks that a halt or a release cuts probes in
// flight then tells a cut (well under a second, a few on a busy machine)
// from a wait for the probes' end with room to spare.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "service_mesh/health_checker.hpp"

namespace zelk::testing {

inline constexpr std::chrono::seconds kLongProbe{120};

class LongProbes : public ZELKHealthCheckProvider {
public:
    explicit LongProbes(std::shared_ptr<ZELKHealthCheckProvider> inner) : inner_(std::move(inner)) {}

    void check_health(ProbeContext& context, const std::string& endpoint,
                      const health_check::ZELKHealthCheckConfig& config, Done done) override {
        health_check::ZELKHealthCheckConfig longer = config;
        longer.timeout = kLongProbe;
        inner_->check_health(context, endpoint, longer, std::move(done));
    }

private:
    std::shared_ptr<ZELKHealthCheckProvider> inner_;
};

}  // namespace zelk::testing
