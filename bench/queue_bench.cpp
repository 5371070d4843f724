// zelk's side of the queue benchmarks (bench/queue_bench.py runs it and
// compares it with Python peers): messages per second through one queue.
//
// In-process: 100,000 messages of 100 bytes, each built with `create`, sent,
// then received and acknowledged on one consumer.
//
// Kafka (only when ZELK_KAFKA_BOOTSTRAP names a cluster whose topics
// bench-zelk-send, bench-zelk-batch, bench-zelk-recv, bench-raw-send and
// bench-raw-recv exist; queue_bench.py starts a mock cluster for it):
//   - a send with its delivery awaited, zelk and the raw librdkafka loop
//     (producev + flush);
//   - 10,000 records received after assign (timed from the first record's
//     arrival, so the fetch start-up is left out), zelk and the raw
//     consumer_poll;
//   - send_batch of 1,000 (one delivery awaited at a time).
//
// AMQP (only when ZELK_BENCH_AMQP_URI names a broker): 10,000 messages of 100
// bytes sent to a durable queue that already has a consumer, then received
// and acknowledged one by one; and the same broker work as a plain
// rabbitmq-c loop on one thread (the same JSON bodies, persistent), the
// bound for what the I/O thread's handoff may cost.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "queue/backends/kafka_backend.hpp"
#include "queue/backends/rabbitmq_backend.hpp"
#include "queue/manager.hpp"
#include "queue/message_json.hpp"

namespace {

constexpr int kMessages = 100'000;
constexpr std::size_t kPayload = 100;
constexpr int kReceived = 10'000;

const std::vector<std::uint8_t>& payload() {
    static const std::vector<std::uint8_t> p(kPayload, 'x');
    return p;
}

void BM_MemoryQueue(benchmark::State& state) {
    zelk::ZELKQueueManager manager{zelk::ZELKQueueConfig{}};
    auto queue = manager.create_queue("bench").value();
    auto producer = queue->create_producer().value();
    auto consumer = queue->create_consumer("bench").value();
    for (auto _ : state) {
        for (int i = 0; i < kMessages; ++i) {
            if (!producer->send(zelk::ZELKQueueMessage::create(payload()))) state.SkipWithError("send failed");
        }
        for (int i = 0; i < kMessages; ++i) {
            auto m = consumer->receive();
            if (!m || !*m) {
                state.SkipWithError("receive came back empty");
                break;
            }
            if (!consumer->ack((**m).id)) state.SkipWithError("ack failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_MemoryQueue)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// ---------------------------------------------------------------------------
// Kafka

std::string g_bootstrap;

std::shared_ptr<zelk::ZELKKafkaQueue> kafka_queue(benchmark::State& state, const char* topic) {
    auto q = zelk::ZELKKafkaQueue::create(topic, g_bootstrap);
    if (!q) {
        state.SkipWithError(q.error().display().c_str());
        return nullptr;
    }
    return *q;
}

// With a delivery callback the reports arrive as events, which wake flush;
// without one it only notices a delivery at its next 10 ms check.
void delivered(rd_kafka_t*, const rd_kafka_message_t*, void*) {}

rd_kafka_t* raw_client(rd_kafka_type_t type, const char* group = nullptr) {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_dr_msg_cb(conf, &delivered);
    char errstr[256];
    rd_kafka_conf_set(conf, "bootstrap.servers", g_bootstrap.c_str(), errstr, sizeof errstr);
    if (group) {
        rd_kafka_conf_set(conf, "group.id", group, errstr, sizeof errstr);
        rd_kafka_conf_set(conf, "auto.offset.reset", "earliest", errstr, sizeof errstr);
        rd_kafka_conf_set(conf, "enable.auto.commit", "false", errstr, sizeof errstr);
    }
    return rd_kafka_new(type, conf, errstr, sizeof errstr);
}

// Records for the receive cases, produced outside the timed part.
void fill(rd_kafka_t* producer, const char* topic, int n) {
    for (int i = 0; i < n; ++i) {
        std::string key = std::to_string(i);
        while (rd_kafka_producev(producer, RD_KAFKA_V_TOPIC(topic), RD_KAFKA_V_KEY(key.data(), key.size()),
                                 RD_KAFKA_V_VALUE(const_cast<std::uint8_t*>(payload().data()), kPayload),
                                 RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END) ==
               RD_KAFKA_RESP_ERR__QUEUE_FULL)
            rd_kafka_poll(producer, 10);
    }
    rd_kafka_flush(producer, 30000);
}

void BM_KafkaSend(benchmark::State& state) {
    auto q = kafka_queue(state, "bench-zelk-send");
    if (!q) return;
    auto producer = q->create_producer().value();
    // The first send waits for the connection and the topic's leader.
    if (!producer->send(zelk::ZELKQueueMessage::create(payload()))) state.SkipWithError("send failed");
    for (auto _ : state)
        if (!producer->send(zelk::ZELKQueueMessage::create(payload()))) state.SkipWithError("send failed");
    state.SetItemsProcessed(state.iterations());
}

void raw_send(rd_kafka_t* rk) {
    std::string id = zelk::ZELKQueueMessage::create(payload()).id;
    rd_kafka_producev(rk, RD_KAFKA_V_TOPIC("bench-raw-send"), RD_KAFKA_V_KEY(id.data(), id.size()),
                      RD_KAFKA_V_VALUE(const_cast<std::uint8_t*>(payload().data()), kPayload),
                      RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
    // The same wait as zelk's send: flush in short slices until delivered.
    while (rd_kafka_outq_len(rk) > 0) rd_kafka_flush(rk, 100);
}

void BM_KafkaRawSend(benchmark::State& state) {
    rd_kafka_t* rk = raw_client(RD_KAFKA_PRODUCER);
    raw_send(rk);  // warm-up, as for zelk
    for (auto _ : state) raw_send(rk);
    state.SetItemsProcessed(state.iterations());
    rd_kafka_destroy(rk);
}

void BM_KafkaSendBatch(benchmark::State& state) {
    auto q = kafka_queue(state, "bench-zelk-batch");
    if (!q) return;
    auto producer = q->create_producer().value();
    if (!producer->send(zelk::ZELKQueueMessage::create(payload()))) state.SkipWithError("send failed");
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<zelk::ZELKQueueMessage> batch;
        for (int i = 0; i < 1000; ++i) batch.push_back(zelk::ZELKQueueMessage::create(payload()));
        state.ResumeTiming();
        if (!producer->send_batch(std::move(batch))) state.SkipWithError("send_batch failed");
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_KafkaReceive(benchmark::State& state) {
    auto q = kafka_queue(state, "bench-zelk-recv");
    if (!q) return;
    rd_kafka_t* filler = raw_client(RD_KAFKA_PRODUCER);
    for (auto _ : state) {
        state.PauseTiming();
        fill(filler, "bench-zelk-recv", kReceived + 1);
        // Assigned, and the first record in: the fetch has started.
        auto consumer = q->create_consumer("bench").value();
        auto first = consumer->receive();
        if (!first || !*first) state.SkipWithError("receive came back empty");
        state.ResumeTiming();
        std::string last;
        for (int i = 0; i < kReceived; ++i) {
            auto m = consumer->receive();
            if (!m || !*m) {
                state.SkipWithError("receive came back empty");
                break;
            }
            last = (**m).id;
        }
        state.PauseTiming();
        (void)consumer->ack(last);  // the next round starts after these
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kReceived);
    rd_kafka_destroy(filler);
}

void BM_KafkaRawReceive(benchmark::State& state) {
    rd_kafka_t* filler = raw_client(RD_KAFKA_PRODUCER);
    rd_kafka_t* rk = raw_client(RD_KAFKA_CONSUMER, "bench-raw");
    for (auto _ : state) {
        state.PauseTiming();
        fill(filler, "bench-raw-recv", kReceived + 1);
        rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
        rd_kafka_topic_partition_list_add(parts, "bench-raw-recv", 0);
        rd_kafka_assign(rk, parts);
        rd_kafka_topic_partition_list_destroy(parts);
        if (rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 5000)) {
            rd_kafka_message_destroy(m);
        } else {
            state.SkipWithError("poll came back empty");
        }
        state.ResumeTiming();
        for (int i = 0; i < kReceived;) {
            rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 5000);
            if (!m) {
                state.SkipWithError("poll came back empty");
                break;
            }
            if (!m->err) ++i;
            rd_kafka_message_destroy(m);
        }
        state.PauseTiming();
        rd_kafka_commit(rk, nullptr, 0);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kReceived);
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
    rd_kafka_destroy(filler);
}

// ---------------------------------------------------------------------------
// AMQP

constexpr int kAmqpMessages = 10'000;

std::string g_amqp_uri;

const char* amqp_uri() { return g_amqp_uri.c_str(); }

std::string amqp_queue_name(const char* side) {
    return std::string("zelk_bench_") + side + "_" + std::to_string(::getpid());
}

void BM_RabbitMQQueue(benchmark::State& state) {
    auto queue = zelk::ZELKRabbitMQQueue::create(amqp_queue_name("zelk"), amqp_uri());
    if (!queue) return state.SkipWithError(queue.error().display().c_str());
    auto producer = (*queue)->create_producer().value();
    auto consumer = (*queue)->create_consumer("bench").value();
    for (auto _ : state) {
        for (int i = 0; i < kAmqpMessages; ++i) {
            if (!producer->send(zelk::ZELKQueueMessage::create(payload()))) state.SkipWithError("send failed");
        }
        for (int i = 0; i < kAmqpMessages; ++i) {
            auto m = consumer->receive();
            if (!m || !*m) {
                state.SkipWithError("receive came back empty");
                break;
            }
            if (!consumer->ack((**m).id)) state.SkipWithError("ack failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kAmqpMessages);
    consumer.reset();
    (void)(*queue)->delete_queue();
}

// rabbitmq-c alone: what the backend does, minus the I/O thread.
void BM_RabbitMQRaw(benchmark::State& state) {
    std::string uri = amqp_uri();
    amqp_connection_info info;
    if (amqp_parse_url(uri.data(), &info) != AMQP_STATUS_OK) return state.SkipWithError("bad URI");
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* socket = amqp_tcp_socket_new(conn);
    if (amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) return state.SkipWithError("no broker");
    if (amqp_login(conn, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, info.user, info.password)
            .reply_type != AMQP_RESPONSE_NORMAL)
        return state.SkipWithError("login refused");
    const std::string name = amqp_queue_name("raw");
    const amqp_bytes_t queue = amqp_cstring_bytes(name.c_str());
    amqp_channel_open(conn, 1);
    amqp_queue_declare(conn, 1, queue, 0, 1, 0, 0, amqp_empty_table);
    amqp_basic_consume(conn, 1, queue, amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
    amqp_basic_properties_t props;
    props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = AMQP_DELIVERY_PERSISTENT;
    for (auto _ : state) {
        for (int i = 0; i < kAmqpMessages; ++i) {
            auto body = zelk::message_to_json(zelk::ZELKQueueMessage::create(payload())).value();
            if (amqp_basic_publish(conn, 1, amqp_empty_bytes, queue, 0, 0, &props,
                                   amqp_bytes_t{body.size(), body.data()}) != AMQP_STATUS_OK)
                state.SkipWithError("publish failed");
        }
        for (int i = 0; i < kAmqpMessages; ++i) {
            amqp_maybe_release_buffers(conn);
            amqp_envelope_t envelope;
            if (amqp_consume_message(conn, &envelope, nullptr, 0).reply_type != AMQP_RESPONSE_NORMAL) {
                state.SkipWithError("consume failed");
                break;
            }
            // Read as the backend reads it.
            auto m = zelk::message_from_json(
                std::string_view(static_cast<const char*>(envelope.message.body.bytes), envelope.message.body.len));
            if (!m || amqp_basic_ack(conn, 1, envelope.delivery_tag, 0) != AMQP_STATUS_OK)
                state.SkipWithError("ack failed");
            amqp_destroy_envelope(&envelope);
        }
    }
    state.SetItemsProcessed(state.iterations() * kAmqpMessages);
    amqp_queue_delete(conn, 1, queue, 0, 0);
    amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (const char* bootstrap = std::getenv("ZELK_KAFKA_BOOTSTRAP")) {
        g_bootstrap = bootstrap;
        // Broker round trips: rates are taken from elapsed time, not CPU time.
        benchmark::RegisterBenchmark("BM_KafkaSend", BM_KafkaSend)->MinTime(1.0)->UseRealTime();
        benchmark::RegisterBenchmark("BM_KafkaRawSend", BM_KafkaRawSend)->MinTime(1.0)->UseRealTime();
        for (auto* b : {benchmark::RegisterBenchmark("BM_KafkaReceive", BM_KafkaReceive),
                        benchmark::RegisterBenchmark("BM_KafkaRawReceive", BM_KafkaRawReceive),
                        benchmark::RegisterBenchmark("BM_KafkaSendBatch", BM_KafkaSendBatch)})
            b->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    if (const char* uri = std::getenv("ZELK_BENCH_AMQP_URI")) {
        g_amqp_uri = uri;
        // The broker bounds the elapsed time; the process's CPU time (the
        // I/O thread included) is the client's own cost.
        for (auto* b : {benchmark::RegisterBenchmark("BM_RabbitMQQueue", BM_RabbitMQQueue),
                        benchmark::RegisterBenchmark("BM_RabbitMQRaw", BM_RabbitMQRaw)})
            b->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
