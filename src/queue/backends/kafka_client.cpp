/*
 * Wraps librdkafka for the Kafka queue: builds its three clients from one configuration, turns an
 * asynchronous produce into a call that returns with the delivery's outcome, and converts received
 * records into queue messages. The delivery callback set in queue_conf is what completes the
 * Delivery on which produce_and_wait waits, so that function needs a producer created here. On the
 * receiving side view_of borrows from the record and record_to_message copies out of the view, so
 * the record must live until the copy is made.
 */
#include "queue/backends/kafka_client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/diagnostics.hpp"
#include "core/text.hpp"

namespace zelk::kafka {

namespace {

using Clock = std::chrono::steady_clock;

// librdkafka logs with syslog levels.
diag::Level level_of(int syslog_level) {
    // Syslog counts down in severity: 0 to 3 are errors, 4 is a warning, 5 and 6 are notice and
    // info, 7 is debug.
    if (syslog_level <= 3) return diag::Level::Error;
    if (syslog_level == 4) return diag::Level::Warn;
    if (syslog_level <= 6) return diag::Level::Info;
    return diag::Level::Debug;
}

// librdkafka may call this from its own threads.
void log_line(const rd_kafka_t*, int level, const char* facility, const char* text) {
    diag::log(level_of(level), kTarget, "librdkafka {}: {}", facility, text);
}

// The outcome of one produced record, completed by the delivery report on
// whichever thread serves it. The report owns one reference until it runs.
struct Delivery {
    // Guards err, which is a plain field: the callback writes err and then sets done, and the
    // waiter reads err only after seeing done.
    std::atomic<bool> done{false};
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
};

void delivered(rd_kafka_t*, const rd_kafka_message_t* record, void*) {
    auto* owner = static_cast<std::shared_ptr<Delivery>*>(record->_private);
    if (!owner) return;  // a record produced by someone else
    (*owner)->err = record->err;
    (*owner)->done.store(true, std::memory_order_release);
    // Drops the report's reference. If the waiter has given up by now, this frees the Delivery.
    delete owner;
}

struct ConfDeleter {
    void operator()(rd_kafka_conf_t* c) const noexcept { rd_kafka_conf_destroy(c); }
};
using Conf = std::unique_ptr<rd_kafka_conf_t, ConfDeleter>;

Result<Conf> queue_conf(std::string_view topic, std::string_view brokers) {
    Conf conf(rd_kafka_conf_new());
    // One set for all clients; what concerns only consumers has no effect on a producer. With
    // automatic commits off, positions move only when a commit is asked for. "earliest" lets a
    // group without a committed position start at the oldest record instead of skipping what was
    // sent before it. The topic "orders" gives the group "zelk.queue.orders".
    const std::pair<std::string, std::string> properties[] = {
        {"bootstrap.servers", std::string(brokers)},
        {"message.timeout.ms", std::to_string(kMessageTimeoutMs)},
        {"request.timeout.ms", "10000"},
        {"session.timeout.ms", "30000"},
        {"enable.auto.commit", "false"},
        {"auto.offset.reset", "earliest"},
        {"group.id", fmt::format("zelk.queue.{}", topic)},
    };
    char errstr[512];
    for (const auto& [name, value] : properties) {
        if (rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK)
            return Unexpected(ZELKError::queue(
                fmt::format("Failed to create Kafka producer: Client config error: {} {} {}", errstr, name, value)));
    }
    // Both callbacks must be set before a client is created, as its configuration is fixed from
    // then on. Without the delivery callback no produce would ever be seen to finish.
    rd_kafka_conf_set_log_cb(conf.get(), &log_line);
    rd_kafka_conf_set_dr_msg_cb(conf.get(), &delivered);
    return conf;
}

// Destroying a producer discards what it has not yet sent, so it is flushed first, for a limited
// time. The flush also serves the outstanding reports, which free their references.
void release_producer(rd_kafka_t* rk) {
    rd_kafka_flush(rk, kMessageTimeoutMs);
    rd_kafka_destroy(rk);
}

// Closing commits nothing here, since automatic commits are off: records not acknowledged come
// again.
void release_consumer(rd_kafka_t* rk) {
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
}

// rd_kafka_new takes the configuration only when it succeeds: each client
// gets a copy, and a failed creation destroys its copy.
Result<Client> new_client(rd_kafka_type_t type, const Conf& conf, std::string_view what, void (*release)(rd_kafka_t*)) {
    char errstr[512];
    rd_kafka_conf_t* copy = rd_kafka_conf_dup(conf.get());
    rd_kafka_t* rk = rd_kafka_new(type, copy, errstr, sizeof errstr);
    if (!rk) {
        rd_kafka_conf_destroy(copy);
        return Unexpected(ZELKError::queue(fmt::format("{}: Client creation error: {}", what, errstr)));
    }
    return Client(rk, release);
}

}  // namespace

// Gives the constant's name and librdkafka's description, such as "_MSG_TIMED_OUT (Local: Message
// timed out)".
std::string code_text(rd_kafka_resp_err_t err) {
    return fmt::format("{} ({})", rd_kafka_err2name(err), rd_kafka_err2str(err));
}

ZELKError queue_error(std::string_view what, std::string_view kind, rd_kafka_resp_err_t err) {
    return ZELKError::queue(fmt::format("{}: {}: {}", what, kind, code_text(err)));
}

Result<Clients> create_clients(std::string_view topic, std::string_view brokers) {
    auto conf = queue_conf(topic, brokers);
    if (!conf) return Unexpected(std::move(conf.error()));
    Clients c;
    auto producer = new_client(RD_KAFKA_PRODUCER, *conf, "Failed to create Kafka producer", &release_producer);
    if (!producer) return Unexpected(std::move(producer.error()));
    c.producer = std::move(*producer);
    auto consumer = new_client(RD_KAFKA_CONSUMER, *conf, "Failed to create Kafka consumer", &release_consumer);
    if (!consumer) return Unexpected(std::move(consumer.error()));
    c.consumer = std::move(*consumer);
    // Everything the consumer reports is then served by its own poll.
    rd_kafka_poll_set_consumer(c.consumer.get());
    // Administration needs no consumer group, so a producer handle serves. It has no records to
    // flush, so plain destroy releases it.
    auto admin = new_client(RD_KAFKA_PRODUCER, *conf, "Failed to create Kafka admin client", &rd_kafka_destroy);
    if (!admin) return Unexpected(std::move(admin.error()));
    c.admin = std::move(*admin);
    return c;
}

// Enqueues the record, trying again while the local queue is full, then blocks until its report
// arrives. The views in record must stay valid throughout, since each attempt reads them anew.
Result<void> produce_and_wait(rd_kafka_t* producer, const std::string& topic, const OutgoingRecord& record) {
    // Shared because the waiter can give up first: a late report then still writes to live memory,
    // where a local variable would be gone.
    auto delivery = std::make_shared<Delivery>();
    const auto first_attempt = Clock::now();
    rd_kafka_resp_err_t err;
    for (;;) {
        // Built anew for each attempt: librdkafka takes the headers when it accepts the record,
        // and a failed attempt destroys them below.
        rd_kafka_headers_t* headers = nullptr;
        if (record.headers && !record.headers->empty()) {
            headers = rd_kafka_headers_new(record.headers->size());
            for (const auto& [name, value] : *record.headers)
                rd_kafka_header_add(headers, name.data(), static_cast<ssize_t>(name.size()),
                                    value ? value->data() : nullptr, value ? static_cast<ssize_t>(value->size()) : 0);
        }
        // An absent key or value goes as a null pointer with length 0, which Kafka stores as null.
        const void* key = record.key ? record.key->data() : nullptr;
        std::size_t key_len = record.key ? record.key->size() : 0;
        // The cast only suits the C signature; with the copy flag below librdkafka takes its own
        // copy of the bytes.
        void* value = record.value ? const_cast<char*>(record.value->data()) : nullptr;
        std::size_t value_len = record.value ? record.value->size() : 0;
        // The callback gets one void pointer, so the reference travels in a heap object that the
        // callback deletes.
        auto* owner = new std::shared_ptr<Delivery>(delivery);
        err = rd_kafka_producev(producer, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_KEY(key, key_len),
                                RD_KAFKA_V_VALUE(value, value_len),
                                RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_HEADERS(headers),
                                RD_KAFKA_V_OPAQUE(owner), RD_KAFKA_V_END);
        if (err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
        // Not enqueued: no report will come, and the headers stay ours.
        delete owner;
        if (headers) rd_kafka_headers_destroy(headers);
        // Only a full queue is worth another try. A failure 9.9 s after the start polls and tries
        // again; one at 10 s is returned.
        if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL || Clock::now() - first_attempt >= std::chrono::seconds(10))
            return Unexpected(queue_error("Failed to send message to Kafka", "Message production error", err));
        // Serving reports is what makes room in the queue; without it the retry would meet the
        // same full queue.
        rd_kafka_poll(producer, 100);
    }
    // flush sends at once while it runs, where a plain poll would wait out
    // the client's linger time on every record. librdkafka reports every
    // record by its own time-out; the margin only guards against a report
    // that never comes.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kMessageTimeoutMs + 5000);
    while (!delivery->done.load(std::memory_order_acquire)) {
        if (Clock::now() >= deadline)
            return Unexpected(queue_error("Failed to send message to Kafka", "Message production error",
                                          RD_KAFKA_RESP_ERR__MSG_TIMED_OUT));
        // flush waits for all of the producer's records, not just this one, so it runs in slices
        // of at most 100 ms with done checked between them. It may complete records of other
        // threads, and theirs may complete this one.
        rd_kafka_flush(producer, 100);
    }
    if (delivery->err != RD_KAFKA_RESP_ERR_NO_ERROR)
        return Unexpected(queue_error("Failed to send message to Kafka", "Message production error", delivery->err));
    return {};
}

RecordView view_of(const rd_kafka_message_t* record) {
    RecordView v;
    if (record->key) v.key = std::string_view(static_cast<const char*>(record->key), record->key_len);
    if (record->payload) v.value = std::string_view(static_cast<const char*>(record->payload), record->len);
    rd_kafka_headers_t* headers = nullptr;
    // A record without headers gives an error code here and leaves the list empty. The headers
    // still belong to the record and are not destroyed.
    if (rd_kafka_message_headers(record, &headers) == RD_KAFKA_RESP_ERR_NO_ERROR && headers) {
        const char* name;
        const void* value;
        std::size_t size;
        // Ends when the index passes the last header. Repeated names are kept, in order.
        for (std::size_t i = 0; rd_kafka_header_get_all(headers, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR;
             ++i) {
            std::optional<std::string_view> v_value;
            // A null value stays apart from an empty one, so that a negatively acknowledged record
            // can be produced again as it came.
            if (value) v_value = std::string_view(static_cast<const char*>(value), size);
            v.headers.emplace_back(name, v_value);
        }
    }
    rd_kafka_timestamp_type_t type;
    std::int64_t ts = rd_kafka_message_timestamp(record, &type);
    if (type != RD_KAFKA_TIMESTAMP_NOT_AVAILABLE) v.timestamp_ms = ts;
    return v;
}

ZELKQueueMessage record_to_message(const RecordView& record) {
    ZELKQueueMessage m;
    if (record.key) m.id = text::lossy_utf8(*record.key);
    if (record.value) m.payload.assign(record.value->begin(), record.value->end());
    // Headers without a value are left out, and of a repeated name the last one wins: a=1 then a=2
    // gives a=2.
    for (const auto& [name, value] : record.headers)
        if (value) m.headers.insert_or_assign(std::string(name), text::lossy_utf8(*value));
    // Kafka uses -1 for "no timestamp", so a missing time and a reported -1 both give the default
    // QueueTimestamp.
    std::int64_t ms = record.timestamp_ms.value_or(-1);
    m.timestamp = ms == -1 ? QueueTimestamp{} : QueueTimestamp::from_unix_millis(ms);
    return m;
}

}  // namespace zelk::kafka
