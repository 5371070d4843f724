// One librdkafka mock cluster for the whole test binary (started by the
// environment in kafka_mock.cpp), and helpers to use it from tests.
#pragma once

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <string>

namespace zelk::testing {

rd_kafka_mock_cluster_t* mock_cluster();
// "127.0.0.1:<port>": the brokers of every queue under test.
const std::string& mock_bootstraps();
// A topic name no other test uses, created on the mock with `partitions`.
std::string mock_topic(const std::string& stem, int partitions = 1);

}  // namespace zelk::testing
