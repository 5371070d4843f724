// The AMQP connection against a scripted broker that stops reading: one that
// goes silent altogether (a stopped process), one that stops reading but
// still sends heartbeats (a slow or blocked broker), and one that blocks
// the connection as a broker under a resource alarm does. The broker's
// heartbeat is 1 s (3 s for the block), the stall bound. No RabbitMQ is involved
// (the fault suite stops a real one).
#include <amqp.h>
#include <amqp_framing.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "queue/backends/amqp_connection.hpp"
#include "queue/backends/rabbitmq_backend.hpp"
#include "wait_until.hpp"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// Enough of an AMQP 0-9-1 broker for one client connection: the login, then
// channel.open, queue.declare, channel.close and connection.close answered,
// publishes counted. Its receive buffer is small, so a large publish fills
// the socket as soon as it stops reading.
class ScriptedBroker {
public:
    explicit ScriptedBroker(std::uint16_t heartbeat) : heartbeat_(heartbeat) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_fd_, 1) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("scripted broker: cannot listen on 127.0.0.1");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedBroker() {
        stop_.store(true);
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
        ::close(listen_fd_);
    }
    ScriptedBroker(const ScriptedBroker&) = delete;
    ScriptedBroker& operator=(const ScriptedBroker&) = delete;

    std::string uri() const { return "amqp://zelk:secret@127.0.0.1:" + std::to_string(port_) + "/"; }

    // A stopped process: nothing read, nothing sent.
    void go_silent() { reading_ = heartbeats_ = false; }
    // Alive but not reading: heartbeats go on.
    void stop_reading() { reading_ = false; }
    void read_again() { reading_ = heartbeats_ = true; }
    void block(const std::string& reason) {
        amqp_connection_blocked_t m{amqp_cstring_bytes(reason.c_str())};
        queue_method(AMQP_CONNECTION_BLOCKED_METHOD, &m);
    }
    void unblock() {
        amqp_connection_unblocked_t m{};
        queue_method(AMQP_CONNECTION_UNBLOCKED_METHOD, &m);
    }
    // basic.publish methods read so far.
    int publishes() const { return publishes_.load(); }
    // Bytes the client sent that wait in the socket, unread.
    std::size_t unread() const {
        int n = 0;
        const int fd = fd_.load();
        return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 ? static_cast<std::size_t>(n) : 0;
    }

private:
    // One frame: type, channel, payload size, payload, frame end.
    static std::string frame(std::uint8_t type, std::uint16_t channel, const std::string& payload) {
        std::string f(7, '\0');
        f[0] = static_cast<char>(type);
        const std::uint16_t ch = htons(channel);
        const std::uint32_t size = htonl(static_cast<std::uint32_t>(payload.size()));
        std::memcpy(f.data() + 1, &ch, 2);
        std::memcpy(f.data() + 3, &size, 4);
        f += payload;
        f += static_cast<char>(AMQP_FRAME_END);
        return f;
    }
    static std::string method_frame(std::uint16_t channel, amqp_method_number_t id, void* decoded) {
        char buf[512];
        const std::uint32_t n = htonl(id);
        std::memcpy(buf, &n, 4);
        const int len = amqp_encode_method(id, decoded, amqp_bytes_t{sizeof buf - 4, buf + 4});
        if (len < 0) throw std::runtime_error("scripted broker: cannot encode a method");
        return frame(AMQP_FRAME_METHOD, channel, std::string(buf, 4 + static_cast<std::size_t>(len)));
    }
    void queue_method(amqp_method_number_t id, void* decoded) {
        std::lock_guard lock(mu_);
        outgoing_.push_back(method_frame(0, id, decoded));
    }

    bool send_all(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool read_exact(char* out, std::size_t n) {
        for (std::size_t done = 0; done < n;) {
            if (stop_.load()) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t r = ::recv(fd_, out + done, n - done, 0);
            if (r <= 0) return false;
            done += static_cast<std::size_t>(r);
        }
        return true;
    }
    // Reads one frame; the method id of a method frame (0 for other frames).
    bool read_frame(std::uint16_t& channel, amqp_method_number_t& method) {
        char header[7];
        if (!read_exact(header, 7)) return false;
        std::uint16_t ch;
        std::uint32_t size;
        std::memcpy(&ch, header + 1, 2);
        std::memcpy(&size, header + 3, 4);
        std::string payload(ntohl(size) + 1, '\0');
        if (!read_exact(payload.data(), payload.size())) return false;
        channel = ntohs(ch);
        method = 0;
        if (header[0] == AMQP_FRAME_METHOD && payload.size() >= 5) {
            std::uint32_t id;
            std::memcpy(&id, payload.data(), 4);
            method = ntohl(id);
        }
        return true;
    }

    bool handshake() {
        char protocol[8];
        if (!read_exact(protocol, 8)) return false;
        amqp_connection_start_t start{};
        start.version_major = 0;
        start.version_minor = 9;
        start.server_properties = amqp_empty_table;
        start.mechanisms = amqp_cstring_bytes("PLAIN");
        start.locales = amqp_cstring_bytes("en_US");
        std::uint16_t ch;
        amqp_method_number_t m;
        if (!send_all(method_frame(0, AMQP_CONNECTION_START_METHOD, &start)) || !read_frame(ch, m)) return false;
        amqp_connection_tune_t tune{0, 131072, heartbeat_};
        if (!send_all(method_frame(0, AMQP_CONNECTION_TUNE_METHOD, &tune))) return false;
        if (!read_frame(ch, m) || !read_frame(ch, m)) return false;  // tune-ok, open
        amqp_connection_open_ok_t open_ok{amqp_empty_bytes};
        return send_all(method_frame(0, AMQP_CONNECTION_OPEN_OK_METHOD, &open_ok));
    }

    // Answers what needs an answer; the rest (headers, bodies, acks,
    // heartbeats) is read and dropped.
    bool answer(std::uint16_t channel, amqp_method_number_t method) {
        switch (method) {
            case AMQP_CHANNEL_OPEN_METHOD: {
                amqp_channel_open_ok_t ok{amqp_empty_bytes};
                return send_all(method_frame(channel, AMQP_CHANNEL_OPEN_OK_METHOD, &ok));
            }
            case AMQP_CHANNEL_CLOSE_METHOD: {
                amqp_channel_close_ok_t ok{};
                return send_all(method_frame(channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok));
            }
            case AMQP_QUEUE_DECLARE_METHOD: {
                amqp_queue_declare_ok_t ok{amqp_cstring_bytes("q"), 0, 0};
                return send_all(method_frame(channel, AMQP_QUEUE_DECLARE_OK_METHOD, &ok));
            }
            case AMQP_CONNECTION_CLOSE_METHOD: {
                amqp_connection_close_ok_t ok{};
                send_all(method_frame(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok));
                return false;
            }
            case AMQP_BASIC_PUBLISH_METHOD: publishes_.fetch_add(1); return true;
            default: return true;
        }
    }

    void run() {
        for (;;) {
            if (stop_.load()) return;
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) break;
        }
        fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ < 0 || !handshake()) return;
        const std::string heartbeat = frame(AMQP_FRAME_HEARTBEAT, 0, "");
        auto beat_due = std::chrono::steady_clock::now();
        while (!stop_.load()) {
            std::deque<std::string> out;
            {
                std::lock_guard lock(mu_);
                out.swap(outgoing_);
            }
            for (const auto& f : out)
                if (!send_all(f)) return;
            if (heartbeats_.load() && std::chrono::steady_clock::now() >= beat_due) {
                if (!send_all(heartbeat)) return;
                beat_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(heartbeat_ * 1000 / 4);
            }
            pollfd p{fd_, POLLIN, 0};
            if (!reading_.load()) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            if (::poll(&p, 1, 20) <= 0) continue;
            std::uint16_t channel;
            amqp_method_number_t method;
            if (!read_frame(channel, method) || !answer(channel, method)) return;
        }
    }

    const std::uint16_t heartbeat_;
    int listen_fd_ = -1;
    std::atomic<int> fd_{-1};
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> reading_{true};
    std::atomic<bool> heartbeats_{true};
    std::atomic<int> publishes_{0};
    std::mutex mu_;
    std::deque<std::string> outgoing_;
    std::thread thread_;
};

// A queue on the scripted broker, with its producer.
struct Client {
    explicit Client(const ScriptedBroker& broker) {
        auto opened = AmqpConnection::open(broker.uri());
        if (!opened) throw std::runtime_error("cannot log in to the scripted broker: " + opened.error());
        connection = *opened;
        auto q = ZELKRabbitMQQueue::create_with_connection("stall", connection);
        if (!q) throw std::runtime_error(q.error().display());
        queue = *q;
        producer = std::move(*queue->create_producer());
    }
    std::shared_ptr<AmqpConnection> connection;
    std::shared_ptr<ZELKRabbitMQQueue> queue;
    std::unique_ptr<ZELKQueueProducer> producer;
};

// Far more than the socket buffers hold while the broker reads nothing.
ZELKQueueMessage large_message() { return ZELKQueueMessage::create(std::vector<std::uint8_t>(4 << 20, 'x')); }
ZELKQueueMessage small_message() { return ZELKQueueMessage::create({'h', 'i'}); }

// Room above the 1 s bound for a loaded machine; a hang is caught all the same.
constexpr auto kEnds = 20s;

TEST(AmqpStallTest, AWriteASilentBrokerNeverTakesEndsTheConnectionWithinTheBound) {
    ScriptedBroker broker(1);
    Client client(broker);
    ASSERT_EQ(client.connection->stall_bound(), 1s);
    ASSERT_TRUE(client.producer->send(small_message()));

    // The broker stops mid-send: it reads no more of the large message
    // (its bytes pile up unread), then falls silent.
    broker.stop_reading();
    auto send = std::async(std::launch::async, [&] { return client.producer->send(large_message()); });
    ASSERT_TRUE(wait_until([&] { return broker.unread() > 1024; })) << broker.unread() << " bytes unread";
    broker.go_silent();
    ASSERT_EQ(send.wait_for(0s), std::future_status::timeout) << "the large send did not hang";
    // Queued behind the hung write on the connection's one I/O thread.
    auto stats = std::async(std::launch::async, [&] { return client.queue->get_stats(); });

    ASSERT_EQ(send.wait_for(kEnds), std::future_status::ready) << "the hung send never ended";
    auto sent = send.get();
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().display(), "RabbitMQ error: the broker stalled: nothing came from it for 1 s");
    ASSERT_EQ(stats.wait_for(kEnds), std::future_status::ready) << "the call behind it never ended";
    auto counts = stats.get();
    ASSERT_FALSE(counts.has_value());
    EXPECT_EQ(counts.error().display(), "RabbitMQ error: the broker stalled: nothing came from it for 1 s");
    EXPECT_FALSE(client.connection->alive());
    // Given up for good: a later call fails at once.
    auto later = client.producer->send(small_message());
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().display(), sent.error().display());
}

TEST(AmqpStallTest, ABrokerThatSendsHeartbeatsButDoesNotReadIsNotCutOff) {
    ScriptedBroker broker(1);
    Client client(broker);
    broker.stop_reading();
    auto send = std::async(std::launch::async, [&] { return client.producer->send(large_message()); });
    // Three bounds long the write takes nothing, but the broker is alive.
    ASSERT_EQ(send.wait_for(3s), std::future_status::timeout) << "the large send did not wait for the broker";
    EXPECT_TRUE(client.connection->alive());
    broker.read_again();
    ASSERT_EQ(send.wait_for(kEnds), std::future_status::ready) << "the send did not go on once the broker read";
    auto sent = send.get();
    EXPECT_TRUE(sent.has_value()) << sent.error().display();
    EXPECT_TRUE(client.connection->alive());
    EXPECT_TRUE(wait_until([&] { return broker.publishes() == 1; }));
}

TEST(AmqpStallTest, ABlockedConnectionHoldsSendsWithoutWritingAndLivesOn) {
    // A 3 s bound leaves the send below time to see the block end.
    ScriptedBroker broker(3);
    Client client(broker);
    ASSERT_TRUE(client.producer->send(small_message()));
    ASSERT_TRUE(wait_until([&] { return broker.publishes() == 1; }));

    broker.block("low on memory");
    ASSERT_TRUE(wait_until([&] { return client.connection->blocked(); }));
    // Past the bound: refused with the broker's reason, nothing written.
    auto refused = client.producer->send(small_message());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "RabbitMQ error: connection blocked by the broker: low on memory");
    EXPECT_TRUE(client.connection->alive());
    // Other commands go on meanwhile.
    auto stats = client.queue->get_stats();
    EXPECT_TRUE(stats.has_value()) << stats.error().display();
    EXPECT_EQ(broker.publishes(), 1);

    // A send waiting out the block goes through once it ends.
    auto waiting = std::async(std::launch::async, [&] { return client.producer->send(small_message()); });
    ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(broker.publishes(), 1);
    broker.unblock();
    ASSERT_EQ(waiting.wait_for(kEnds), std::future_status::ready);
    auto sent = waiting.get();
    EXPECT_TRUE(sent.has_value()) << sent.error().display();
    EXPECT_TRUE(wait_until([&] { return broker.publishes() == 2; }));
    EXPECT_FALSE(client.connection->blocked());
    EXPECT_TRUE(client.connection->alive());
}

}  // namespace
}  // namespace zelk
