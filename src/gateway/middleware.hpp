// The gateway's middleware interface and the ordered chain a gateway holds.
// The library ships no middleware; the interface is what one will implement.
#pragma once

#include <memory>
#include <vector>

namespace zelk {

class ZELKMiddleware {
public:
    virtual ~ZELKMiddleware() = default;
};

struct ZELKMiddlewareChain {
    std::vector<std::shared_ptr<ZELKMiddleware>> middlewares;
};

}  // namespace zelk
