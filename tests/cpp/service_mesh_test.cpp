/*
 * Exercises the service mesh, its traffic manager and the discovery records through their public
 * calls, comparing exact error texts as well as values. The discovery tests register endpoints,
 * set their health by hand and then look them up, so no real server has to answer. Lookup results
 * are cached, which makes the order of health updates, lookups and clock steps part of what is
 * tested. The traffic tests need no mesh and build their manager directly, switched on or off.
 */
#include "service_mesh/service_mesh.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// Health checks are off by default, so registering starts no probe and health changes only when a
// test sets it. A failed create throws because GoogleTest's ASSERT macros cannot be used in a
// function that returns a value.
ZELKServiceMesh make_mesh(bool discovery = true, bool health = false) {
    ZELKServiceMeshConfig c;
    c.enable_service_discovery = discovery;
    c.enable_health_check = health;
    auto m = ZELKServiceMesh::create(c);
    if (!m) throw std::runtime_error(m.error().display());
    return std::move(*m);
}

// The result must hold a value, as it is dereferenced unchecked; order and duplicates are
// preserved.
std::vector<std::string> endpoints(const Result<std::vector<ZELKServiceEndpoint>>& r) {
    std::vector<std::string> out;
    for (auto& e : *r) out.push_back(e.endpoint);
    return out;
}

TEST(ServiceMeshTest, RegistrationChecksInOrder) {
    auto m = make_mesh();
    struct Case {
        std::string name, endpoint;
        std::uint32_t weight;
        std::string error;
    };
    // Each row leaves the later fields invalid too, so the message shows which check ran first:
    // the first row breaks all three rules yet must report the name.
    for (const Case& c : {Case{"", "", 0, "Service mesh error: Service name cannot be empty"},
                          Case{"s", "", 0, "Service mesh error: Endpoint cannot be empty"},
                          Case{"s", "e", 0, "Service mesh error: Weight must be greater than zero"}}) {
        auto r = m.register_service(c.name, c.endpoint, c.weight);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), c.error);
    }
    // "Not found", rather than "No healthy endpoints", shows that the refused registrations left
    // no entry behind.
    EXPECT_EQ(m.discover_service("s").error().display(), "Service mesh error: Service 's' not found");
}

TEST(ServiceMeshTest, DiscoveryServesHealthyEndpointsThroughTheCache) {
    clock::FakeClock fake;
    auto m = make_mesh();
    ASSERT_TRUE(m.register_service("api", "10.0.0.1:80", 5));
    ASSERT_TRUE(m.register_service("api", "10.0.0.2:80", 1));
    ASSERT_TRUE(m.register_service("api", "10.0.0.1:80", 1));  // a duplicate is kept
    // A new endpoint does not count as healthy until an update says so.
    EXPECT_EQ(m.discover_service("api").error().display(),
              "Service mesh error: No healthy endpoints for service 'api'");
    m.update_service_health("api", "10.0.0.2:80", true);
    m.update_service_health("api", "10.0.0.1:80", true);  // the first of the two only
    // An unknown service or endpoint is ignored: neither this update nor the next adds anything to
    // the list below.
    m.update_service_health("nope", "10.0.0.1:80", true);
    m.update_service_health("api", "10.0.0.9:80", true);
    auto found = m.discover_service("api");
    ASSERT_TRUE(found);
    EXPECT_EQ(endpoints(found), (std::vector<std::string>{"10.0.0.1:80", "10.0.0.2:80"}));
    // Weight 5 identifies the first registration of this address; the duplicate has weight 1.
    EXPECT_EQ((*found)[0].weight, 5u);
    EXPECT_EQ((*found)[0].health_status, ZELKServiceHealthStatus::Healthy);

    // Served from the cache until 30 s have passed, strictly before.
    m.update_service_health("api", "10.0.0.1:80", false);
    m.update_service_health("api", "10.0.0.2:80", false);
    // At 29.999999999 s the old list still shows both endpoints, though both are now unhealthy;
    // one more nanosecond makes its age exactly 30 s and forces a fresh lookup.
    fake.advance(30s - 1ns);
    EXPECT_EQ(endpoints(m.discover_service("api")).size(), 2u);
    fake.advance(1ns);
    EXPECT_EQ(m.discover_service("api").error().display(),
              "Service mesh error: No healthy endpoints for service 'api'");
    // A failure caches nothing: the next success is seen at once.
    m.update_service_health("api", "10.0.0.2:80", true);
    EXPECT_EQ(endpoints(m.discover_service("api")), (std::vector<std::string>{"10.0.0.2:80"}));
}

TEST(ServiceMeshTest, DisabledDiscoveryStillRegisters) {
    auto m = make_mesh(false);
    ASSERT_TRUE(m.register_service("api", "e", 1));
    m.update_service_health("api", "e", true);
    // The endpoint is healthy, so only the switch can cause this error.
    EXPECT_EQ(m.discover_service("api").error().display(), "Service mesh error: Service discovery is disabled");
    EXPECT_EQ(m.health_checker().task_count(), 0u);
}

TEST(ServiceMeshTest, RegistrationStartsAProbeWhenHealthChecksAreOn) {
    auto m = make_mesh(true, true);
    ASSERT_TRUE(m.register_service("api", "127.0.0.1:1", 1));
    ASSERT_TRUE(m.register_service("api", "127.0.0.1:1", 1));
    // Probes are counted per registration, so the duplicate gets its own.
    EXPECT_EQ(m.health_checker().task_count(), 2u);
    // Halted (the host exits), the mesh ends its probes; registering goes
    // on without starting any.
    m.halt();
    EXPECT_EQ(m.health_checker().task_count(), 0u);
    ASSERT_TRUE(m.register_service("api", "127.0.0.1:2", 1));
    EXPECT_EQ(m.health_checker().task_count(), 0u);
    // Health set by hand still reaches discovery after the halt.
    m.update_service_health("api", "127.0.0.1:2", true);
    EXPECT_EQ(m.discover_service("api")->size(), 1u);
    // Halting twice must be harmless.
    m.halt();
    ZELKServiceMeshConfig zero;
    zero.health_check_interval = 0s;
    EXPECT_EQ(ZELKServiceMesh::create(zero).error().display(),
              "Invalid input: check interval must be greater than zero");
}

TEST(TrafficManagerTest, DisabledManagerRefusesEverything) {
    ZELKTrafficManager t(false);
    const std::string text = "Service mesh error: Traffic management is disabled";
    EXPECT_EQ(t.add_traffic_route(ZELKTrafficRoute("r", "a", "b")).error().display(), text);
    EXPECT_EQ(t.get_traffic_routes("a").error().display(), text);
    EXPECT_EQ(t.remove_traffic_route("a", "r").error().display(), text);
    EXPECT_EQ(t.set_rate_limit_config("a", {}).error().display(), text);
    EXPECT_EQ(t.set_circuit_breaker_config("a", {}).error().display(), text);
}

TEST(TrafficManagerTest, RoutesByNameUnderTheirSource) {
    ZELKTrafficManager t(true);
    ASSERT_TRUE(t.add_traffic_route(ZELKTrafficRoute("r", "a", "x")));
    ASSERT_TRUE(t.add_traffic_route(ZELKTrafficRoute("q", "a", "y")));
    // Same name and source as the first route: it is appended as a third entry, not swapped in.
    ASSERT_TRUE(t.add_traffic_route(ZELKTrafficRoute("r", "a", "z")));
    ASSERT_TRUE(t.add_traffic_route(ZELKTrafficRoute("r", "b", "x")));
    auto listed = t.get_traffic_routes("a");
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[2].destination_service, "z");
    const auto& route = (*listed)[0];
    EXPECT_TRUE(std::holds_alternative<ZELKRouteAction::Route>(route.action.value));
    EXPECT_FALSE(route.retry_policy || route.fault_injection || route.timeout || route.match_criteria.method);
    // Removes both routes named "r" under "a", taking the list from 3 to 1, while the "r" under
    // "b" stays.
    ASSERT_TRUE(t.remove_traffic_route("a", "r"));
    EXPECT_EQ(t.get_traffic_routes("a")->size(), 1u);
    EXPECT_EQ(t.get_traffic_routes("b")->size(), 1u);
    ASSERT_TRUE(t.remove_traffic_route("a", "q"));
    // Removal succeeds even when nothing matches, be it a repeated call or an unknown source.
    ASSERT_TRUE(t.remove_traffic_route("a", "q"));
    ASSERT_TRUE(t.remove_traffic_route("none", "q"));
    EXPECT_TRUE(t.get_traffic_routes("a")->empty());
    ASSERT_TRUE(t.set_rate_limit_config("a", {5, 10}));
    ASSERT_TRUE(t.set_circuit_breaker_config("a", {5, 10s, 30s, 10.0}));
}

TEST(ServiceDiscoveryTest, RecordsStartAsSpecified) {
    ZELKServiceDiscovery d(true);
    EXPECT_EQ(d.registry->key_prefix, "/zel/services");
    EXPECT_TRUE(d.registry->instances->read()->empty());
    EXPECT_FALSE(d.etcd_config);
    EXPECT_EQ(d.refresh_interval, 60s);
    // 65535 is the highest port number a 16-bit field can hold.
    ZELKServiceInstance i("id", "svc", "h", 65535);
    EXPECT_EQ(i.status, ZELKServiceStatus::Starting);
    EXPECT_EQ(i.registered_at, i.last_heartbeat);
}

}  // namespace
}  // namespace zelk
