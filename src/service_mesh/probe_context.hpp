// What a probe gets from the checker running it: the checker's io_context
// and its HTTP driver. Included only by the files that run probes (they
// include Asio anyway).
#pragma once

#include <boost/asio/io_context.hpp>

#include "service_mesh/health_check.hpp"
#include "service_mesh/http_driver.hpp"

namespace zelk {

struct ProbeContext {
    boost::asio::io_context& io;
    HttpDriver& http;
};

}  // namespace zelk
