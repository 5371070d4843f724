/*
 * Starts a one-broker librdkafka mock cluster before the first test and destroys it after the
 * last. main stores the environment in g_env and registers it with GoogleTest, and the accessors
 * read through that pointer, so a live cluster is there only between SetUp and TearDown, not
 * during static initialisation.
 */
#include "kafka_mock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace zelk::testing {

namespace {

// The mock needs a client handle for its book-keeping. The handle has no
// bootstrap.servers; its warning about that goes nowhere.
void quiet(const rd_kafka_t*, int, const char*, const char*) {}

class MockEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        rd_kafka_conf_t* conf = rd_kafka_conf_new();
        rd_kafka_conf_set_log_cb(conf, &quiet);
        char errstr[256];
        handle_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
        if (!handle_) throw std::runtime_error(errstr);
        cluster_ = rd_kafka_mock_cluster_new(handle_, 1);
        if (!cluster_) throw std::runtime_error("the mock cluster did not start");
        bootstraps_ = rd_kafka_mock_cluster_bootstraps(cluster_);
    }
    void TearDown() override {
        // The cluster was built on handle_, so it must go before the handle does.
        if (cluster_) rd_kafka_mock_cluster_destroy(cluster_);
        if (handle_) rd_kafka_destroy(handle_);
        cluster_ = nullptr;
        handle_ = nullptr;
    }

    rd_kafka_t* handle_ = nullptr;
    rd_kafka_mock_cluster_t* cluster_ = nullptr;
    std::string bootstraps_;
};

MockEnvironment* g_env = nullptr;

}  // namespace

rd_kafka_mock_cluster_t* mock_cluster() { return g_env->cluster_; }
const std::string& mock_bootstraps() { return g_env->bootstraps_; }

std::string mock_topic(const std::string& stem, int partitions) {
    static std::atomic<int> counter{0};
    // The counter is shared by all stems: "a" then "b" give zelk-test-a-0 and zelk-test-b-1.
    std::string name = "zelk-test-" + stem + "-" + std::to_string(counter++);
    // One replica, to match the single broker. A failed create fails the test without stopping it,
    // so the name is still returned.
    EXPECT_EQ(rd_kafka_mock_topic_create(mock_cluster(), name.c_str(), partitions, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
    return name;
}

}  // namespace zelk::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // GoogleTest owns and deletes a registered environment, so there is no delete here.
    zelk::testing::g_env = new zelk::testing::MockEnvironment;
    ::testing::AddGlobalTestEnvironment(zelk::testing::g_env);
    return RUN_ALL_TESTS();
}
