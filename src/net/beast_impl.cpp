// The one translation unit that compiles Beast's implementation (see
// asio_impl.cpp for Asio's).
#include <boost/beast/src.hpp>
