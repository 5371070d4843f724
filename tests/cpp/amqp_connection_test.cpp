// The AMQP connection and queue construction without a broker: addresses
// that cannot work, TLS that does not verify, and the consumer tag rule.
#include <gtest/gtest.h>

#include <string>

#include "queue/backends/amqp_connection.hpp"
#include "queue/backends/rabbitmq_backend.hpp"
#include "scoped_env.hpp"
#include "tls_peer.hpp"

namespace zelk {
namespace {

using testing::TlsPeer;

// A queue that cannot be built: the error is an AMQP one and shows neither
// the URI nor its password.
void expect_refused(const std::string& uri, std::string_view why) {
    auto q = ZELKRabbitMQQueue::create("zelk-offline", uri);
    ASSERT_FALSE(q.has_value()) << why;
    const std::string text = q.error().display();
    EXPECT_TRUE(text.starts_with("RabbitMQ error: ")) << why << ": " << text;
    EXPECT_GT(text.size(), std::string_view("RabbitMQ error: ").size()) << why;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << why << ": " << text;
    EXPECT_EQ(text.find(uri), std::string::npos) << why << ": " << text;
}

TEST(AmqpConnectionTest, UnusableAddressesFailWithoutTheirSecrets) {
    const int closed = testing::free_loopback_port();
    const struct {
        std::string uri;
        const char* why;
    } cases[] = {
        {"not a uri with s3cret", "no scheme"},
        {"http://user:s3cret@127.0.0.1:5672/", "another scheme"},
        {"amqp://user:s3cret@127.0.0.1:notaport/", "port is not a number"},
        {std::string("amqp://user:s3cret@127.0.0.1/") + '\0' + "x", "embedded NUL"},
        {"amqp://user:s3cret@127.0.0.1:" + std::to_string(closed) + "/%2f", "nothing listens"},
    };
    for (const auto& c : cases) expect_refused(c.uri, c.why);
}

TEST(AmqpConnectionTest, AmqpsVerifiesThePeerAgainstTheSystemStoreAndItsName) {
    const struct {
        const char* cert;
        bool trust_test_ca;  // the test CA as the system store (SSL_CERT_FILE)
        const char* host;
        const char* error;
    } cases[] = {
        {"self", false, "127.0.0.1", "RabbitMQ error: SSL peer cert verification failed"},
        {"ip", false, "127.0.0.1", "RabbitMQ error: SSL peer cert verification failed"},
        // The chain verifies now; the name is still checked.
        {"other", true, "localhost", "RabbitMQ error: SSL hostname verification failed"},
        // An address is checked against the certificate's addresses, never
        // against its names (the scripted broker's cases connect to one).
        {"localhost", true, "127.0.0.1", "RabbitMQ error: SSL hostname verification failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " as " + c.host);
        test::ScopedEnv env;
        env.set("SSL_CERT_FILE", c.trust_test_ca ? std::optional(TlsPeer::dir() + "/ca.pem") : std::nullopt);
        TlsPeer peer(c.cert);
        const std::string uri = "amqps://user:s3cret@" + std::string(c.host) + ":" + std::to_string(peer.port()) + "/";
        expect_refused(uri, c.cert);
        auto q = ZELKRabbitMQQueue::create("zelk-offline", uri);
        ASSERT_FALSE(q.has_value());
        EXPECT_EQ(q.error().display(), c.error);
    }
}

TEST(AmqpConnectionTest, QueueNamesTheProtocolCannotCarryAreRefusedBeforeConnecting) {
    const int closed = testing::free_loopback_port();
    const std::string uri = "amqp://user:s3cret@127.0.0.1:" + std::to_string(closed) + "/";
    const struct {
        std::string name;
        const char* error;
    } cases[] = {
        {std::string(256, 'q'), "RabbitMQ error: queue name longer than 255 bytes"},
        {"q\xff\xfe", "RabbitMQ error: queue name is not valid UTF-8"},
        {"q\xc3", "RabbitMQ error: queue name is not valid UTF-8"},        // cut short
        {"q\xed\xa0\x80", "RabbitMQ error: queue name is not valid UTF-8"},  // a surrogate
    };
    for (const auto& c : cases) {
        auto q = ZELKRabbitMQQueue::create(c.name, uri);
        ASSERT_FALSE(q.has_value());
        EXPECT_EQ(q.error().display(), c.error);
    }
}

TEST(AmqpConnectionTest, ConsumerTagsStayUniquePerQueue) {
    using Tags = std::set<std::string, std::less<>>;
    const struct {
        const char* group;
        Tags in_use;
        const char* tag;
    } cases[] = {
        {"workers", {}, "workers"},
        {"workers", {"workers"}, "workers-2"},
        {"workers", {"workers", "workers-2"}, "workers-3"},
        {"workers", {"workers", "workers-3"}, "workers-2"},   // lowest free number
        {"workers", {"workers-2"}, "workers"},                // the text itself is free
        {"", {"", "x"}, ""},                                  // the broker chooses
        {"a-2", {"a-2"}, "a-2-2"},
    };
    for (const auto& c : cases) EXPECT_EQ(rabbitmq_consumer_tag(c.group, c.in_use), c.tag) << c.group;
}

}  // namespace
}  // namespace zelk
