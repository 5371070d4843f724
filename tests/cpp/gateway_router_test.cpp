/*
 * Checks the router from path splitting up to lookups racing with registrations. A route goes into
 * the tree of its method and into one flat list, and each registration empties the cache of static
 * matches; the tests look at all three through a peer struct and compare whole trees as text.
 * Locks are poisoned one at a time to show how far an operation gets before it gives up. Since
 * read() still yields the value of a poisoned lock, the helpers can inspect what was left behind.
 */
#include "gateway/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/diagnostics.hpp"

namespace zelk {

// Reaches the router's locks and trees, read-only apart from poisoning.
struct RouterTestPeer {
    static RwLock<ZELKRouter::TreeMap>& trees(ZELKRouter& r) { return r.trees_; }
    static RwLock<std::vector<ZELKRoute>>& routes(ZELKRouter& r) { return r.routes_; }
    static RwLock<ZELKRouter::CacheMap>& cache(ZELKRouter& r) { return r.cache_; }
    // Sorted so that expectations do not depend on the iteration order of the map.
    static std::vector<std::string> methods(ZELKRouter& r) {
        std::vector<std::string> out;
        for (auto& [m, t] : *r.trees_.read()) out.push_back(m);
        std::sort(out.begin(), out.end());
        return out;
    }
    // The read guard ends with this call while the pointer lives on, so use the result only while
    // no other thread changes the map. A method that was never registered gives nullptr.
    static const ZELKRadixTree* tree(ZELKRouter& r, const std::string& method) {
        auto g = r.trees_.read();
        auto it = g->find(method);
        return it == g->end() ? nullptr : &it->second;
    }
    static std::size_t cache_size(ZELKRouter& r) { return r.cache_.read()->size(); }
};

namespace {

// The mark follows the segment text, which keeps its own prefix: a parameter ":id" prints as
// ":idP" and a wildcard "*path" as "*pathW".
const char* kind_mark(PathSegmentKind k) {
    switch (k) {
        case PathSegmentKind::Static:
            return "";
        case PathSegmentKind::Param:
            return "P";
        default:
            return "W";
    }
}

// A node as text: "<segment><kind>[=<route path>]{children}", static
// children by text, then the parameter child, then the wildcard child.
std::string describe(const RwLock<RadixNode>& node) {
    // The guard is held during the recursion, so a node stays read-locked while its children are
    // printed. One call per level means this suits shallow trees only; the deep path test calls it
    // just after a clear.
    auto g = node.read();
    std::string out = g->segment.value + kind_mark(g->segment.kind);
    if (g->route) out += "=" + g->route->path;
    // Going through an ordered map gives the same text whatever order the children are stored in.
    std::map<std::string, const RwLock<RadixNode>*> statics;
    for (auto& [text, child] : g->children) statics[text] = child.get();
    std::vector<std::string> parts;
    for (auto& [text, child] : statics) parts.push_back(describe(*child));
    if (g->param_child) parts.push_back(describe(*g->param_child));
    if (g->wildcard_child) parts.push_back(describe(*g->wildcard_child));
    if (!parts.empty()) {
        out += "{";
        for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
        out += "}";
    }
    return out;
}

std::string describe(ZELKRouter& r, const std::string& method) {
    const ZELKRadixTree* t = RouterTestPeer::tree(r, method);
    return t ? describe(*t->root) : "<none>";
}

// Zero stands both for a missing tree and for one with nothing counted; use describe to tell them
// apart.
std::uint64_t count(ZELKRouter& r, const std::string& method) {
    const ZELKRadixTree* t = RouterTestPeer::tree(r, method);
    return t ? *t->count.read() : 0;
}

// The text is captured by value, so the handler owns it and can answer any number of calls after
// the caller's string is gone.
std::shared_ptr<const ZELKRouteHandler> body_handler(std::string body) {
    return std::make_shared<const ZELKRouteHandler>([body](const ZELKGatewayRequest&) {
        return ZELKAsyncOp<ZELKGatewayResponse>::ready(ZELKGatewayResponse{200, {}, body});
    });
}

// Runs the handler on an empty request, which lets a test tell apart two routes with the same
// method and path by the body they answer. The route must have a handler.
std::string body_of(const ZELKRoute& route) {
    auto r = (*route.handler)(ZELKGatewayRequest{}).await_result();
    return r ? r->body : "<error>";
}

TEST(GatewayPathTest, SplittingTable) {
    struct Case {
        std::string path;
        std::vector<std::pair<std::string, PathSegmentKind>> segments;
    };
    using K = PathSegmentKind;
    // Empty pieces between slashes vanish, and the first character of a piece decides its kind:
    // ":" alone is already a parameter and "*" alone a wildcard, while "a:b" and "y*" are static
    // because the mark is not in front. The value keeps its mark.
    const std::vector<Case> cases = {
        {"/", {}},
        {"", {}},
        {"///", {}},
        {"/users//:id/", {{"users", K::Static}, {":id", K::Param}}},
        {"/files/*path", {{"files", K::Static}, {"*path", K::Wildcard}}},
        {"/a:b", {{"a:b", K::Static}}},
        {"/:", {{":", K::Param}}},
        {"/*", {{"*", K::Wildcard}}},
        {"x/y*", {{"x", K::Static}, {"y*", K::Static}}},
        {"/ünï/😀", {{"ünï", K::Static}, {"😀", K::Static}}},
    };
    for (const Case& c : cases) {
        std::vector<PathSegment> got = split_path(c.path);
        // The sizes must agree before the loop indexes both lists, so a mismatch ends the test
        // here.
        ASSERT_EQ(got.size(), c.segments.size()) << c.path;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].value, c.segments[i].first) << c.path;
            EXPECT_EQ(got[i].kind, c.segments[i].second) << c.path;
        }
    }
}

TEST(GatewayRouterTest, EmptyPathsStoreAtTheRoot) {
    ZELKRouter r;
    for (const char* p : {"/", "", "///"}) r.add_route(ZELKRoute("GET", p));
    // The root has no segment text, so this reads as "=" followed by the path "///": the last of
    // the three replaced the earlier two. The counts still say 3, as they count registrations and
    // not stored routes.
    EXPECT_EQ(describe(r, "GET"), "=///");
    EXPECT_EQ(count(r, "GET"), 3u);
    EXPECT_EQ(r.get_route_count(), 3u);
}

TEST(GatewayRouterTest, ParameterNodeKeepsFirstNameAndReplacementsCount) {
    ZELKRouter r;
    r.add_route(ZELKRoute("GET", "/users/:id"));
    r.add_route(ZELKRoute("GET", "/users/:name"));
    r.add_route(ZELKRoute("GET", "/users/:name"));
    r.add_route(ZELKRoute("GET", "/files/*path"));
    // Four registrations leave two stored routes. The second and third reuse the parameter node
    // made by the first, so its text stays ":id" while the route on it is the latest,
    // "/users/:name".
    EXPECT_EQ(describe(r, "GET"), "{files{*pathW=/files/*path},users{:idP=/users/:name}}");
    EXPECT_EQ(count(r, "GET"), 4u);
    EXPECT_EQ(r.get_route_count(), 4u);
}

TEST(GatewayRouterTest, MethodsAreCaseSensitiveTrees) {
    ZELKRouter r;
    r.add_route(ZELKRoute("get", "/x"));
    r.add_route(ZELKRoute("GET", "/x"));
    // Upper case sorts before lower case by byte value, which puts "GET" first.
    EXPECT_EQ(RouterTestPeer::methods(r), (std::vector<std::string>{"GET", "get"}));
    EXPECT_EQ(count(r, "get"), 1u);
    EXPECT_EQ(count(r, "GET"), 1u);
    EXPECT_TRUE(r.match("get", "/x"));
    EXPECT_FALSE(r.match("Get", "/x"));
}

TEST(GatewayRouterTest, ClearKeepsTheMethods) {
    ZELKRouter r;
    r.add_route(ZELKRoute("GET", "/a"));
    r.add_route(ZELKRoute("POST", "/b/:c"));
    // This lookup puts an entry into the cache; without it the later check for an empty cache
    // would prove nothing.
    ASSERT_TRUE(r.match("GET", "/a"));
    r.clear_all_routes();
    EXPECT_EQ(r.get_route_count(), 0u);
    EXPECT_EQ(RouterTestPeer::methods(r), (std::vector<std::string>{"GET", "POST"}));
    EXPECT_EQ(describe(r, "GET"), "");
    EXPECT_EQ(count(r, "POST"), 0u);
    EXPECT_EQ(RouterTestPeer::cache_size(r), 0u);
    EXPECT_FALSE(r.match("GET", "/a"));
    // Comparing addresses shows that a clear empties the tree in place and that a new registration
    // reuses it instead of making another.
    const ZELKRadixTree* before = RouterTestPeer::tree(r, "GET");
    r.add_route(ZELKRoute("GET", "/a"));
    EXPECT_EQ(RouterTestPeer::tree(r, "GET"), before);
    EXPECT_EQ(describe(r, "GET"), "{a=/a}");
}

// Each poisoned lock: the log line and what the operation left behind.
TEST(GatewayRouterTest, AddRouteLockFailures) {
    constexpr std::string_view target = "zelk::gateway::routing";
    {
        ZELKRouter r;
        RouterTestPeer::trees(r).poison();
        // The sink is set up just before the call under test, so the setup lines above add nothing
        // to its messages.
        diag::CaptureSink sink;
        r.add_route(ZELKRoute("GET", "/x"));
        EXPECT_EQ(sink.messages(target), std::vector<std::string>{
                                             "Failed to acquire trees write lock: Lock poisoned during acquisition: "
                                             "trees for add_route"});
        EXPECT_EQ(sink.entries().at(0).level, diag::Level::Error);
        // The trees lock is the first one needed, so its failure leaves the list and the trees as
        // they were.
        EXPECT_EQ(r.get_route_count(), 0u);
        EXPECT_TRUE(RouterTestPeer::trees(r).read()->empty());
    }
    {
        ZELKRouter r;
        r.add_route(ZELKRoute("GET", "/cached"));
        ASSERT_TRUE(r.match("GET", "/cached"));
        RouterTestPeer::routes(r).poison();
        diag::CaptureSink sink;
        r.add_route(ZELKRoute("GET", "/x"));
        EXPECT_EQ(sink.messages(target), std::vector<std::string>{
                                             "Failed to acquire routes write lock: Lock poisoned during acquisition: "
                                             "routes for add_route"});
        EXPECT_EQ(describe(r, "GET"), "{cached=/cached,x=/x}");  // in its tree
        EXPECT_EQ(RouterTestPeer::routes(r).read()->size(), 1u);   // not in the list
        EXPECT_EQ(r.get_route_count(), 0u);                        // whose lock fails
        EXPECT_EQ(RouterTestPeer::cache_size(r), 1u);              // cache not emptied
    }
    {
        ZELKRouter r;
        r.add_route(ZELKRoute("GET", "/cached"));
        ASSERT_TRUE(r.match("GET", "/cached"));
        RouterTestPeer::cache(r).poison();
        diag::CaptureSink sink;
        r.add_route(ZELKRoute("GET", "/x"));
        EXPECT_EQ(sink.messages(target), std::vector<std::string>{
                                             "Failed to acquire cache write lock: Lock poisoned during acquisition: "
                                             "cache for add_route"});
        // The cache comes last: by then the route is in its tree and in the list, so the count is
        // 2. The entry for "/cached" stays because it could not be removed.
        EXPECT_EQ(r.get_route_count(), 2u);
        EXPECT_EQ(RouterTestPeer::cache_size(r), 1u);
        // A poisoned cache is passed by: lookups still walk the tree.
        EXPECT_TRUE(r.match("GET", "/x"));
    }
}

TEST(GatewayRouterTest, ClearLockFailures) {
    constexpr std::string_view target = "zelk::gateway::routing";
    // Leaves two routes and one cached match, so each block below can see which of the three
    // stores was emptied. The lambda returns nothing, as ASSERT_TRUE requires.
    auto filled = [](ZELKRouter& r) {
        r.add_route(ZELKRoute("GET", "/a"));
        r.add_route(ZELKRoute("GET", "/b"));
        ASSERT_TRUE(r.match("GET", "/a"));
    };
    {
        ZELKRouter r;
        filled(r);
        RouterTestPeer::trees(r).poison();
        diag::CaptureSink sink;
        r.clear_all_routes();
        EXPECT_EQ(sink.messages(target),
                  std::vector<std::string>{
                      "Failed to acquire trees write lock: Lock poisoned during acquisition: trees for clear"});
        EXPECT_EQ(describe(r, "GET"), "{a=/a,b=/b}");
        EXPECT_EQ(r.get_route_count(), 2u);
        EXPECT_EQ(RouterTestPeer::cache_size(r), 1u);
    }
    {
        ZELKRouter r;
        filled(r);
        RouterTestPeer::routes(r).poison();
        diag::CaptureSink sink;
        r.clear_all_routes();
        EXPECT_EQ(sink.messages(target),
                  std::vector<std::string>{
                      "Failed to acquire routes write lock: Lock poisoned during acquisition: routes for clear"});
        EXPECT_EQ(describe(r, "GET"), "");
        // Read through the peer, because get_route_count answers 0 once this lock is poisoned.
        EXPECT_EQ(RouterTestPeer::routes(r).read()->size(), 2u);
        EXPECT_EQ(RouterTestPeer::cache_size(r), 1u);
    }
    {
        ZELKRouter r;
        filled(r);
        RouterTestPeer::cache(r).poison();
        diag::CaptureSink sink;
        r.clear_all_routes();
        EXPECT_EQ(sink.messages(target),
                  std::vector<std::string>{
                      "Failed to acquire cache write lock: Lock poisoned during acquisition: cache for clear"});
        EXPECT_EQ(describe(r, "GET"), "");
        // The list keeps its 2 routes although only the cache lock failed, just as the cache kept
        // its entry when the list's lock failed. The trees are emptied before either, but list and
        // cache are emptied together or not at all.
        EXPECT_EQ(r.get_route_count(), 2u);
        EXPECT_EQ(RouterTestPeer::cache_size(r), 1u);
    }
}

TEST(GatewayRouterTest, TreeLockFailuresEndSilently) {
    {
        // A poisoned node stops the insertion there; the nodes made stay.
        ZELKRadixTree t;
        t.insert(ZELKRoute("GET", "/a/b"));
        // The guard from read() is gone at the end of this statement, and the copied pointer keeps
        // the node reachable for poisoning.
        auto a = t.root->read()->children.at("a");
        a->poison();
        t.insert(ZELKRoute("GET", "/a/c/d"));
        EXPECT_EQ(*t.count.read(), 1u);
        EXPECT_EQ(describe(*t.root), "{a{b=/a/b}}");
        // This path branches off at the root and never meets the poisoned node, so it is stored as
        // usual.
        t.insert(ZELKRoute("GET", "/e/f"));
        EXPECT_EQ(describe(*t.root), "{a{b=/a/b},e{f=/e/f}}");
    }
    {
        // A poisoned count keeps the stored route uncounted.
        ZELKRadixTree t;
        t.count.poison();
        t.insert(ZELKRoute("GET", "/a"));
        t.insert(ZELKRoute("GET", "/"));
        EXPECT_EQ(describe(*t.root), "=/{a=/a}");
        EXPECT_EQ(*t.count.read(), 0u);
        t.clear();  // the root is emptied, the count stays as it was
        EXPECT_EQ(describe(*t.root), "");
    }
    {
        ZELKRadixTree t;
        t.insert(ZELKRoute("GET", "/a"));
        t.root->poison();
        // With the root poisoned neither the clear nor the insertion gets in: "/a" stays, "/b" is
        // not added, and the count remains 1.
        t.clear();
        t.insert(ZELKRoute("GET", "/b"));
        EXPECT_EQ(describe(*t.root), "{a=/a}");
        EXPECT_EQ(*t.count.read(), 1u);
    }
}

TEST(GatewayRouterTest, RouteCountIsZeroWhenItsLockFails) {
    ZELKRouter r;
    r.add_route(ZELKRoute("GET", "/a"));
    RouterTestPeer::routes(r).poison();
    // One route is in the list, yet the answer is 0, so a caller cannot tell a failed lock from an
    // empty router.
    EXPECT_EQ(r.get_route_count(), 0u);
}

// A 200,000-deep chain is released without recursion, by a clear and by
// dropping the router; matching it runs on an explicit stack.
TEST(GatewayRouterTest, DeepPathsAreBuiltMatchedAndReleased) {
    std::string path;
    for (int i = 0; i < 200000; ++i) path += "/s";
    std::string deep_param = path + "/:last";
    auto r = std::make_unique<ZELKRouter>();
    r->add_route(ZELKRoute("GET", path));
    r->add_route(ZELKRoute("GET", deep_param));
    // The parameter sits below 200,000 static nodes, so the match has to walk the whole chain
    // before it binds "last" to "v".
    auto m = r->match("GET", path + "/v");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->params, (std::vector<std::pair<std::string, std::string>>{{"last", "v"}}));
    // One piece more than the longest pattern: the search reaches the bottom, finds nothing there
    // and has to give up all the way back.
    EXPECT_FALSE(r->match("GET", path + "/v/w"));
    r->clear_all_routes();
    EXPECT_EQ(describe(*r, "GET"), "");
    // Builds the chain again so that reset() destroys a full tree, not one already emptied by the
    // clear.
    r->add_route(ZELKRoute("GET", path));
    r.reset();
}

// A pattern of nullopt means that no route may match. Params are compared as a list, so their
// order counts too: they follow the pattern from left to right.
struct MatchCase {
    std::string method;
    std::string path;
    std::optional<std::string> pattern;
    std::vector<std::pair<std::string, std::string>> params;
};

TEST(GatewayRouterTest, MatchingTable) {
    ZELKRouter r;
    for (const char* p : {"/", "/users", "/users/me", "/users/:id", "/users/:name/posts", "/users/:id/posts/:post",
                          "/files/*path", "/files/readme", "/a/:x/c", "/a/b/d", "/mixed/:p/*rest", "/w/*",
                          "/only/*tail/unreachable", "/ünï/:ç", "/a:b"})
        r.add_route(ZELKRoute("GET", p));
    r.add_route(ZELKRoute("POST", "/users/:id"));
    using P = std::vector<std::pair<std::string, std::string>>;
    const std::vector<MatchCase> cases = {
        {"GET", "/", "/", {}},
        {"GET", "", "/", {}},
        {"GET", "//users//", "/users", {}},
        {"GET", "/users/me", "/users/me", {}},               // static before parameter
        {"GET", "/users/42", "/users/:id", P{{"id", "42"}}},
        // the node keeps ":id"; the name comes from the route's own pattern
        {"GET", "/users/7/posts", "/users/:name/posts", P{{"name", "7"}}},
        {"GET", "/users/me/posts", "/users/:name/posts", P{{"name", "me"}}},  // backtracks from static "me"
        {"GET", "/users/7/posts/9", "/users/:id/posts/:post", P{{"id", "7"}, {"post", "9"}}},
        {"GET", "/files/readme", "/files/readme", {}},
        {"GET", "/files/a/b%20c/d", "/files/*path", P{{"path", "a/b%20c/d"}}},  // raw values
        {"GET", "/files", std::nullopt, {}},                                    // a wildcard takes one at least
        {"GET", "/a/b/c", "/a/:x/c", P{{"x", "b"}}},  // static "b" fails deeper; parameter takes over
        {"GET", "/a/b/d", "/a/b/d", {}},
        {"GET", "/mixed/1/2/3", "/mixed/:p/*rest", P{{"p", "1"}, {"rest", "2/3"}}},
        {"GET", "/w/x", "/w/*", P{{"", "x"}}},
        {"GET", "/only/x/unreachable", std::nullopt, {}},
        {"GET", "/ünï/é", "/ünï/:ç", P{{"ç", "é"}}},
        {"GET", "/a:b", "/a:b", {}},
        {"GET", "/nope", std::nullopt, {}},
        {"GET", "/users/1/2", std::nullopt, {}},
        {"POST", "/users/5", "/users/:id", P{{"id", "5"}}},
        {"POST", "/users", std::nullopt, {}},
        {"PUT", "/", std::nullopt, {}},
    };
    // Matches with parameters walk the tree in both rounds. The static ones leave six cache
    // entries: "/", "/users", "/users/me", "/files/readme", "/a/b/d" and "/a:b". The empty path
    // shares the entry of "/", and "//users//" is kept as "/users".
    for (int round = 0; round < 2; ++round) {  // the second round reads the cache
        for (const MatchCase& c : cases) {
            auto m = r.match(c.method, c.path);
            ASSERT_EQ(m.has_value(), c.pattern.has_value()) << c.method << " " << c.path;
            if (!m) continue;
            EXPECT_EQ(m->route->path, *c.pattern) << c.path;
            EXPECT_EQ(m->route->method, c.method);
            EXPECT_EQ(m->params, c.params) << c.path;
        }
    }
    // Only the fully static matches were cached, once per normalised path.
    EXPECT_EQ(RouterTestPeer::cache_size(r), 6u);
}

TEST(GatewayRouterTest, RegistrationInvalidatesTheCache) {
    ZELKRouter r;
    r.add_route(ZELKRoute("GET", "/x", body_handler("one"), {}));
    ASSERT_EQ(body_of(*r.match("GET", "/x")->route), "one");
    // Makes sure there is a cached answer for the second registration to throw out.
    ASSERT_EQ(RouterTestPeer::cache_size(r), 1u);
    r.add_route(ZELKRoute("GET", "/x", body_handler("two"), {}));
    EXPECT_EQ(RouterTestPeer::cache_size(r), 0u);
    EXPECT_EQ(body_of(*r.match("GET", "/x")->route), "two");
    // Extra slashes are normalised away, so this spelling must find the new handler as well.
    EXPECT_EQ(body_of(*r.match("GET", "//x/")->route), "two");
    // The default handler answers as documented.
    auto resp = (*default_route_handler())(ZELKGatewayRequest{}).await_result();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_TRUE(resp->headers.empty());
    EXPECT_EQ(resp->body, "Hello from ZELK Python!");
}

// Writers replace one static route while readers match it; once all are
// done the route matched must be the last one registered, so no lookup that
// began before a registration left its stale answer in the cache.
TEST(GatewayRouterTest, ConcurrentRegistrationAndMatching) {
    ZELKRouter r;
    constexpr int kVersions = 300;
    r.add_route(ZELKRoute("GET", "/hot", body_handler("0"), {}));
    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // Replacing a route never takes it away, not even for a moment, so each miss on
                // "/hot" is an error. The result for "/p/1" is ignored because the readers may run
                // before the first "/p/:n1" is registered.
                if (!r.match("GET", "/hot")) misses.fetch_add(1);
                r.match("GET", "/p/1");
            }
        });
    }
    std::thread writer([&] {
        for (int v = 1; v <= kVersions; ++v) {
            r.add_route(ZELKRoute("GET", "/hot", body_handler(std::to_string(v)), {}));
            r.add_route(ZELKRoute("GET", "/p/:n" + std::to_string(v)));
        }
    });
    writer.join();
    // Set only after the writer has finished, so the readers keep looking up during all the
    // registrations. Joining them next means the checks below run alone.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(body_of(*r.match("GET", "/hot")->route), std::to_string(kVersions));
    // The node was made as ":n1", but the name reported must be "n300", from the last route stored
    // on it.
    EXPECT_EQ(r.match("GET", "/p/1")->params.at(0).first, "n" + std::to_string(kVersions));
    // One first "/hot" plus 300 rounds of two registrations: 601.
    EXPECT_EQ(r.get_route_count(), 2u * kVersions + 1);
}

TEST(GatewayRouterTest, HostileTextsAreStoredAndMatched) {
    ZELKRouter r;
    std::string long_path;
    for (int i = 0; i < 100000; ++i) long_path += "/" + std::to_string(i % 7);
    // The explicit lengths keep the zero byte inside the text; without them the string would end
    // at "/x".
    for (const std::string& p : {std::string("/x\0y", 4), std::string("/:a:b/*c*"), std::string("/ /\t"), long_path})
        r.add_route(ZELKRoute(std::string("M E\0T", 5), p));
    EXPECT_EQ(r.get_route_count(), 4u);
    EXPECT_TRUE(r.match(std::string("M E\0T", 5), std::string("/x\0y", 4)));
    auto m = r.match(std::string("M E\0T", 5), "/v/w/z");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->params, (std::vector<std::pair<std::string, std::string>>{{"a:b", "v"}, {"c*", "w/z"}}));
    EXPECT_TRUE(r.match(std::string("M E\0T", 5), long_path));
}

}  // namespace
}  // namespace zelk
