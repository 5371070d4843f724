// A bench-only module (not part of zelk): the Redis cache backend's get and
// set from Python, with the interpreter lock released for the round trip,
// so bench/redis_cache_bench.py can compare it with redis-py.
#include "cache/backends/redis_backend.hpp"
#include "py/frame.hpp"

namespace redis_probe {
struct Backend {
    std::shared_ptr<zelk::ZELKRedisCache> cache;
};
}  // namespace redis_probe

ZELK_PY_CLASS(redis_probe::Backend);

namespace redis_probe {
namespace {

namespace zp = zelk::py;

zelk::Result<Backend> make(std::string& url) {
    auto c = zelk::ZELKRedisCache::create(url);
    if (!c) return std::unexpected(std::move(c.error()));
    return Backend{std::move(*c)};
}

zelk::Result<std::optional<std::string>> get(const Backend& b, std::string_view key) {
    return zp::without_gil([&] { return b.cache->get(key); });
}

zelk::Result<void> set(const Backend& b, std::string_view key, std::string_view value) {
    return zp::without_gil([&] { return b.cache->set(key, value, std::nullopt); });
}

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_zelk_redis_probe", nullptr, -1, nullptr, nullptr, nullptr, nullptr,
                     nullptr};

}  // namespace
}  // namespace redis_probe

PyMODINIT_FUNC PyInit__zelk_redis_probe(void) {
    using namespace redis_probe;
    PyTypeObject* t = zp::ClassBuilder<Backend>("RedisBackend")
                          .doc("RedisBackend(url)\n--\n\nThe Redis cache backend, for benchmarks.")
                          .init<&make, "url">()
                          .method<"get", &get, "key">("get($self, key)\n--\n\n")
                          .method<"set", &set, "key", "value">("set($self, key, value)\n--\n\n")
                          .create();
    if (!t) return nullptr;
    PyObject* m = PyModule_Create(&g_def);
    if (!m) return nullptr;
    if (PyModule_AddObjectRef(m, "RedisBackend", reinterpret_cast<PyObject*>(t)) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
