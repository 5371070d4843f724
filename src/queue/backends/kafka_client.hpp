// What the Kafka queue needs of librdkafka beyond single calls: the client
// configuration of a queue, the three client handles with their release
// rules, error texts, and the mapping from a consumed record to a message.
#pragma once

#include <librdkafka/rdkafka.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "queue/message.hpp"

namespace zelk::kafka {

inline constexpr std::string_view kTarget = "zelk::queue::backends::kafka_backend";
// The client's message.timeout.ms: the longest a delivery is awaited.
inline constexpr int kMessageTimeoutMs = 30000;
// Metadata requests and a receive's wait.
inline constexpr int kMetadataTimeoutMs = 5000;
inline constexpr int kReceiveTimeoutMs = 5000;

// "NAME (description)": how every librdkafka code is shown.
std::string code_text(rd_kafka_resp_err_t err);

// A Queue error: "<what>: <client error kind>: NAME (description)".
ZELKError queue_error(std::string_view what, std::string_view kind, rd_kafka_resp_err_t err);

// A client handle; the last holder releases it (a producer flushes first,
// bounded by the message time-out; a consumer is closed first).
using Client = std::shared_ptr<rd_kafka_t>;

struct Clients {
    Client producer;
    Client consumer;
    Client admin;  // a producer-type handle for topic administration
};

// The queue's clients, created in this order from one configuration:
// bootstrap.servers = `brokers`, the five fixed properties, and group.id
// "zelk.queue.<topic>" (librdkafka refuses assign, commit and poll without
// one). librdkafka's log lines go to the diagnostics facade.
Result<Clients> create_clients(std::string_view topic, std::string_view brokers);

// Produces one record and waits for its delivery report (at most the
// message time-out). A full local queue is retried every 100 ms for 10 s.
// Errors are the client error text ("Message production error: ...").
struct OutgoingRecord {
    std::optional<std::string_view> key;  // none: a record without a key
    std::optional<std::string_view> value;
    // Only for records produced again: names with their value or none.
    const std::vector<std::pair<std::string, std::optional<std::string>>>* headers = nullptr;
};
Result<void> produce_and_wait(rd_kafka_t* producer, const std::string& topic, const OutgoingRecord& record);

// A consumed record's parts, as the mapping reads them.
struct RecordView {
    std::optional<std::string_view> key;
    std::optional<std::string_view> value;
    std::vector<std::pair<std::string_view, std::optional<std::string_view>>> headers;
    std::optional<std::int64_t> timestamp_ms;  // none when the record carries none
};

RecordView view_of(const rd_kafka_message_t* record);

// Id from the key (lossy UTF-8, "" without one), payload from the value,
// headers with a value (a later name overwrites, values lossy), the epoch
// plus the record's milliseconds (the epoch itself for none or -1), counts
// 0 and 3.
ZELKQueueMessage record_to_message(const RecordView& record);

}  // namespace zelk::kafka
