#include "queue/queue.hpp"

#include <algorithm>

#include "core/diagnostics.hpp"

namespace zelk {

namespace {

constexpr std::string_view kTarget = "zelk::queue::core";
// Reserved up front; a larger count grows the list as messages arrive.
constexpr std::size_t kReserveLimit = 1024;

}  // namespace

Result<void> ZELKQueueProducer::send_multi(std::span<const ZELKQueueMessage> messages) {
    for (const auto& m : messages)
        if (auto r = send(m); !r) return r;
    return {};
}

Result<std::vector<std::optional<ZELKQueueMessage>>> ZELKQueueConsumer::receive_multi(std::size_t max_messages) {
    std::vector<std::optional<ZELKQueueMessage>> out;
    out.reserve(std::min(max_messages, kReserveLimit));
    std::size_t taken = 0;
    while (out.size() < max_messages) {
        auto r = receive();
        if (!r) {
            // Dropping what was taken would lose it for good on backends
            // where a receive removes the message.
            if (taken == 0) return Unexpected(std::move(r.error()));
            diag::log(diag::Level::Warn, kTarget,
                      "receive_multi stopped after {} of {} receives with {} message(s) taken: {}", out.size(),
                      max_messages, taken, r.error().display());
            out.resize(max_messages);
            return out;
        }
        if (*r) ++taken;
        out.push_back(std::move(*r));
    }
    return out;
}

Result<void> ZELKQueueConsumer::ack_multi(std::span<const std::string> message_ids) {
    for (const auto& id : message_ids)
        if (auto r = ack(id); !r) return r;
    return {};
}

}  // namespace zelk
