// zelk's side of the queue benchmarks (bench/queue_bench.py runs it and
// compares it with Python peers): messages per second through one queue.
//
// In-process: 100,000 messages of 100 bytes, each built with `create`, sent,
// then received and acknowledged on one consumer.
//
// AMQP (when ZELK_BENCH_AMQP_URI names a broker): 10,000 messages of 100
// bytes sent to a durable queue that already has a consumer, then received
// and acknowledged one by one; and the same broker work as a plain
// rabbitmq-c loop on one thread (the same JSON bodies, persistent), the
// bound for what the I/O thread's handoff may cost.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "queue/backends/rabbitmq_backend.hpp"
#include "queue/manager.hpp"
#include "queue/message_json.hpp"

namespace {

constexpr int kMessages = 100'000;
constexpr std::size_t kPayload = 100;

void BM_MemoryQueue(benchmark::State& state) {
    zelk::ZELKQueueManager manager{zelk::ZELKQueueConfig{}};
    auto queue = manager.create_queue("bench").value();
    auto producer = queue->create_producer().value();
    auto consumer = queue->create_consumer("bench").value();
    const std::vector<std::uint8_t> payload(kPayload, 'x');
    for (auto _ : state) {
        for (int i = 0; i < kMessages; ++i) {
            if (!producer->send(zelk::ZELKQueueMessage::create(payload))) state.SkipWithError("send failed");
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

constexpr int kAmqpMessages = 10'000;

const char* amqp_uri() { return std::getenv("ZELK_BENCH_AMQP_URI"); }

std::string amqp_queue_name(const char* side) {
    return std::string("zelk_bench_") + side + "_" + std::to_string(::getpid());
}

void BM_RabbitMQQueue(benchmark::State& state) {
    if (!amqp_uri()) return state.SkipWithError("ZELK_BENCH_AMQP_URI is not set");
    auto queue = zelk::ZELKRabbitMQQueue::create(amqp_queue_name("zelk"), amqp_uri());
    if (!queue) return state.SkipWithError(queue.error().display().c_str());
    auto producer = (*queue)->create_producer().value();
    auto consumer = (*queue)->create_consumer("bench").value();
    const std::vector<std::uint8_t> payload(kPayload, 'x');
    for (auto _ : state) {
        for (int i = 0; i < kAmqpMessages; ++i) {
            if (!producer->send(zelk::ZELKQueueMessage::create(payload))) state.SkipWithError("send failed");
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
BENCHMARK(BM_RabbitMQQueue)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()->MeasureProcessCPUTime();

// rabbitmq-c alone: what the backend does, minus the I/O thread.
void BM_RabbitMQRaw(benchmark::State& state) {
    if (!amqp_uri()) return state.SkipWithError("ZELK_BENCH_AMQP_URI is not set");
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
    const std::vector<std::uint8_t> payload(kPayload, 'x');
    amqp_basic_properties_t props;
    props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = AMQP_DELIVERY_PERSISTENT;
    for (auto _ : state) {
        for (int i = 0; i < kAmqpMessages; ++i) {
            auto body = zelk::message_to_json(zelk::ZELKQueueMessage::create(payload)).value();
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
BENCHMARK(BM_RabbitMQRaw)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
