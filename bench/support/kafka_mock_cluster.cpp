// Test support for the Kafka benchmarks: starts a librdkafka mock cluster,
// creates the topics named on the command line (one partition each), prints
// the cluster's bootstrap address on one line and serves until its standard
// input closes.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace {
void quiet(const rd_kafka_t*, int, const char*, const char*) {}
}  // namespace

int main(int argc, char** argv) {
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set_log_cb(conf, &quiet);
    char errstr[256];
    rd_kafka_t* handle = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
    if (!handle) {
        std::fprintf(stderr, "kafka_mock_cluster: %s\n", errstr);
        return 1;
    }
    rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(handle, 1);
    if (!cluster) {
        std::fprintf(stderr, "kafka_mock_cluster: the mock cluster did not start\n");
        rd_kafka_destroy(handle);
        return 1;
    }
    for (int i = 1; i < argc; ++i) rd_kafka_mock_topic_create(cluster, argv[i], 1, 1);
    std::printf("%s\n", rd_kafka_mock_cluster_bootstraps(cluster));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(handle);
    return 0;
}
