// Closing a listening socket.
#pragma once

#include <sys/socket.h>

#include <boost/system/error_code.hpp>

namespace zelk::net {

// Closes a listening socket so that its address is free once this returns.
// Closing the descriptor alone does not ensure that: when another thread
// holds the socket at that moment (an event thread polling it), the socket
// ends only once that thread lets go, which can be seconds later when it
// goes back to waiting, and a bind of the address fails meanwhile. Shut
// down first, the socket stops listening at once.
template <class Acceptor>
void close_acceptor(Acceptor& acceptor) noexcept {
    if (!acceptor.is_open()) return;
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    boost::system::error_code ignored;
    acceptor.close(ignored);
}

}  // namespace zelk::net
