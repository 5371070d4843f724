// The in-process queue: a main queue shared by every producer and consumer of
// it, and per consumer group the messages the group took and has neither
// acknowledged nor refused, so `nack` can put them back. Nothing fails and
// nothing waits: `receive` answers at once.
//
// Groups compete for the main queue: a message goes to the one group that
// takes it first. A group's taken messages are never handed out again by
// `receive`; they serve `nack` alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "queue/queue.hpp"

namespace zelk {

// One lock guards the whole state of a queue, shared by the queue and all its
// producers and consumers. A plain mutex: every operation but get_stats
// writes, and a readers-writer lock cost a third of the throughput.
struct MemoryQueueState {
    std::mutex mu;
    std::deque<ZELKQueueMessage> main;
    // Oldest first; a group's entry appears when it first takes a message.
    std::map<std::string, std::deque<ZELKQueueMessage>, std::less<>> groups;
};

using SharedMemoryQueueState = std::shared_ptr<MemoryQueueState>;

class ZELKMemoryQueue final : public ZELKQueue {
public:
    // Taken messages a group keeps for `nack`; past this the oldest is
    // dropped (with a warning), so a group that never acknowledges cannot
    // grow without end.
    static constexpr std::size_t kMaxTakenPerGroup = 1024;

    explicit ZELKMemoryQueue(std::string name);

    Result<std::unique_ptr<ZELKQueueProducer>> create_producer() override;
    Result<std::unique_ptr<ZELKQueueConsumer>> create_consumer(std::string_view consumer_group) override;
    // message_count: the main queue's length; consumer_count: the groups;
    // producer_count: 1.
    Result<ZELKQueueStats> get_stats() override;
    // Drops the messages and every group.
    Result<void> purge() override;
    // The same as purge: the queue stays usable.
    Result<void> delete_queue() override;

private:
    std::string name_;
    SharedMemoryQueueState state_;
};

class MemoryQueueProducer final : public ZELKQueueProducer {
public:
    explicit MemoryQueueProducer(SharedMemoryQueueState state) : state_(std::move(state)) {}

    Result<void> send(ZELKQueueMessage message) override;
    Result<void> send_batch(std::vector<ZELKQueueMessage> messages) override;

private:
    SharedMemoryQueueState state_;
};

class MemoryQueueConsumer final : public ZELKQueueConsumer {
public:
    MemoryQueueConsumer(std::string group, SharedMemoryQueueState state)
        : group_(std::move(group)), state_(std::move(state)) {}

    // None at once when paused (the state is not touched) or when the main
    // queue is empty; otherwise its front, recorded for the group.
    Result<std::optional<ZELKQueueMessage>> receive() override;
    // Forgets the group's oldest taken message with this id.
    Result<void> ack(std::string_view message_id) override;
    // Moves the group's oldest taken message with this id to the back of
    // the main queue with retry_count + 1; an unknown id changes nothing.
    Result<void> nack(std::string_view message_id) override;
    // This consumer only; others of its group go on receiving.
    Result<void> pause() override;
    Result<void> resume() override;

private:
    std::string group_;
    SharedMemoryQueueState state_;
    // Never read or written under the state lock.
    std::atomic<bool> paused_{false};
};

}  // namespace zelk
