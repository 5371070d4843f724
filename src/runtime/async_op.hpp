// ZELKAsyncOp<T>: an operation an asynchronous module step hands back. The
// runtime awaits it to completion, on its own thread, before it calls
// anything else; nothing of it runs before that.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "core/error.hpp"

namespace zelk {

template <class T>
class ZELKAsyncOp {
public:
    explicit ZELKAsyncOp(std::function<Result<T>()> body) : body_(std::move(body)) {}

    // An operation that completes at once with `r`.
    static ZELKAsyncOp ready(Result<T> r) {
        return ZELKAsyncOp([r = std::move(r)]() mutable { return std::move(r); });
    }

    // Runs the operation to completion on the calling thread.
    Result<T> await_result() && { return body_(); }

private:
    std::function<Result<T>()> body_;
};

}  // namespace zelk
