// The JSON text form of a queue message: what the Redis backend stores as a
// list element and the AMQP backend publishes as a body. Both directions are
// written by hand: the member order, the escaping and every reader error text
// (with its line and column) are part of the stored format, and message texts
// come from peers, so the reader must refuse anything malformed cleanly.
//
// Written form (compact, members in this order):
//   {"id":"…","payload":[104,105],"headers":{"k":"v"},
//    "timestamp":{"secs_since_epoch":S,"nanos_since_epoch":N},
//    "retry_count":0,"max_retries":3}
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "queue/message.hpp"

namespace zelk {

// Appends the message's JSON form to `out`. An id or header that is not
// UTF-8 is written with U+FFFD, so the output is always valid JSON. Fails
// (Serde, nothing appended) for a timestamp before the epoch and for header
// names that become equal once U+FFFD stands in them (one would be lost).
Result<void> append_message_json(std::string& out, const ZELKQueueMessage& message);
Result<std::string> message_to_json(const ZELKQueueMessage& message);

// Reads one message: the object form (members in any order, unknown members
// skipped) or the six-element array form, surrounded by JSON white space.
// Errors are Serde whose text ends " at line L column C".
Result<ZELKQueueMessage> message_from_json(std::string_view text);

// Containers nested deeper than this are refused ("recursion limit
// exceeded"): message texts come from peers, and the reader recurses. The
// reader counts depth as it parses, so it needs no pre-scan of the text
// (core/json_depth.hpp serves readers that build a document first).
inline constexpr int kMessageJsonMaxDepth = 128;

}  // namespace zelk
