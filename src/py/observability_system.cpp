// The host snapshot: ZELKSystemMetricsCollector, ZELKSystemMetrics and its
// four records, none constructible from Python except the collector.
#include "observability/system_metrics.hpp"
#include "py/frame.hpp"
#include "py/observability_parts.hpp"

// Gives Python a snapshot of the host's CPU, memory, disk and network figures. A script creates
// the collector and calls collect, which returns one ZELKSystemMetrics; that object's methods
// return the four records, whose values are read as properties. Only the collector holds state
// between calls, since network rates are measured against an earlier snapshot. The snapshot and
// its records are plain values copied out, so they do not change when the collector runs again.
ZELK_PY_CLASS(zelk::ZELKSystemMetricsCollector);
ZELK_PY_CLASS(zelk::ZELKSystemMetrics);
ZELK_PY_CLASS(zelk::ZELKCPUMetrics);
ZELK_PY_CLASS(zelk::ZELKMemoryMetrics);
ZELK_PY_CLASS(zelk::ZELKDiskMetrics);
ZELK_PY_CLASS(zelk::ZELKNetworkMetrics);

namespace zelk::py {

namespace {

ZELKSystemMetricsCollector make_collector() { return ZELKSystemMetricsCollector(); }
// Takes the collector by non-const reference because a snapshot moves the reference point for the
// next network rates. Scripts that want steady rates should therefore keep one collector and not
// create a new one for each reading.
ZELKSystemMetrics collect(ZELKSystemMetricsCollector& c) { return c.collect(); }
// Updates the readings but returns nothing; the figures reach Python through a later collect.
void refresh(ZELKSystemMetricsCollector& c) { c.refresh(); }

// This and the three functions below return the record by value, so Python may keep it after the
// snapshot object is gone. Each call makes a fresh copy.
ZELKCPUMetrics cpu(const ZELKSystemMetrics& m) { return m.cpu; }
ZELKMemoryMetrics memory(const ZELKSystemMetrics& m) { return m.memory; }
ZELKDiskMetrics disk(const ZELKSystemMetrics& m) { return m.disk; }
ZELKNetworkMetrics network(const ZELKSystemMetrics& m) { return m.network; }
std::uint64_t timestamp(const ZELKSystemMetrics& m) { return m.timestamp; }

// A getter of one field of a record.
template <auto Field>
auto field(const auto& record) {
    // The plain auto return type yields a copy and not a reference into the record, so a list such
    // as per_core_usage stays valid on its own.
    return record.*Field;
}

}  // namespace

bool bind_observability_system(ClassRegistry& registry) {
    using C = ZELKCPUMetrics;
    using M = ZELKMemoryMetrics;
    using D = ZELKDiskMetrics;
    using N = ZELKNetworkMetrics;
    // The lambdas capture nothing, which lets them convert to plain function pointers, and they
    // can still use the type aliases above.
    static const ClassMaker kMakers[] = {
        {"ZELKSystemMetricsCollector",
         [] {
             // The one class in this table with an init, and so the only one a script can
             // construct.
             return ClassBuilder<ZELKSystemMetricsCollector>("ZELKSystemMetricsCollector")
                 .doc(
                     "ZELKSystemMetricsCollector()\n--\n\n"
                     "Takes snapshots of the host's CPU, memory, disk and network figures; network rates\n"
                     "are measured since the previous snapshot over at least one second.")
                 .init<&make_collector>()
                 .method<"collect", &collect>("collect($self)\n--\n\nTake a new snapshot of the system metrics")
                 .method<"refresh", &refresh>(
                     "refresh($self)\n--\n\nRefresh the readings without moving the network rates' reference point")
                 .create();
         }},
        {"ZELKSystemMetrics",
         [] {
             // The parts are methods and not properties, so a script writes
             // snapshot.cpu().total_usage_percent, with parentheses after the part but none after
             // the figure.
             return ClassBuilder<ZELKSystemMetrics>("ZELKSystemMetrics")
                 .doc("One snapshot of the system metrics")
                 .method<"cpu", &cpu>("cpu($self)\n--\n\nThe CPU figures")
                 .method<"memory", &memory>("memory($self)\n--\n\nThe memory and swap figures")
                 .method<"disk", &disk>("disk($self)\n--\n\nThe figures of the first disk")
                 .method<"network", &network>("network($self)\n--\n\nThe network totals and rates")
                 .method<"timestamp", &timestamp>(
                     "timestamp($self)\n--\n\nMilliseconds since the Unix epoch at the end of the reading")
                 .create();
         }},
        {"ZELKCPUMetrics",
         [] {
             // field needs the record type as its second template argument: taking a function's
             // address gives the compiler no call from which to deduce it. field<&C::interrupts,
             // C> thus names one concrete function taking a const C&.
             return ClassBuilder<C>("ZELKCPUMetrics")
                 .doc("CPU usage in percent, overall and per logical CPU")
                 .property<"total_usage_percent", &field<&C::total_usage_percent, C>>()
                 .property<"per_core_usage", &field<&C::per_core_usage, C>>()
                 .property<"context_switches", &field<&C::context_switches, C>>()
                 .property<"interrupts", &field<&C::interrupts, C>>()
                 .create();
         }},
        {"ZELKMemoryMetrics",
         [] {
             // Only a getter is given for each property, so scripts can read the figures but not
             // assign them. The same holds for the other records.
             return ClassBuilder<M>("ZELKMemoryMetrics")
                 .doc(
                     "Memory and swap in bytes. used_bytes is total minus available memory (the memory\n"
                     "the kernel can hand out without swapping), not total minus free.")
                 .property<"total_bytes", &field<&M::total_bytes, M>>()
                 .property<"used_bytes", &field<&M::used_bytes, M>>()
                 .property<"free_bytes", &field<&M::free_bytes, M>>()
                 .property<"usage_percent", &field<&M::usage_percent, M>>()
                 .property<"swap_total_bytes", &field<&M::swap_total_bytes, M>>()
                 .property<"swap_used_bytes", &field<&M::swap_used_bytes, M>>()
                 .property<"swap_free_bytes", &field<&M::swap_free_bytes, M>>()
                 .property<"swap_usage_percent", &field<&M::swap_usage_percent, M>>()
                 .create();
         }},
        {"ZELKDiskMetrics",
         [] {
             // With no disk every figure is 0, so a script should check total_bytes before
             // dividing by it.
             return ClassBuilder<D>("ZELKDiskMetrics")
                 .doc("Space of the first disk in bytes (all 0 when there is none)")
                 .property<"total_bytes", &field<&D::total_bytes, D>>()
                 .property<"used_bytes", &field<&D::used_bytes, D>>()
                 .property<"free_bytes", &field<&D::free_bytes, D>>()
                 .property<"usage_percent", &field<&D::usage_percent, D>>()
                 .property<"read_bytes", &field<&D::read_bytes, D>>()
                 .property<"write_bytes", &field<&D::write_bytes, D>>()
                 .property<"read_count", &field<&D::read_count, D>>()
                 .property<"write_count", &field<&D::write_count, D>>()
                 .create();
         }},
        {"ZELKNetworkMetrics",
         [] {
             // The totals and the per-second rates are separate fields: the totals stand on their
             // own, while the rates depend on when the collector last took a snapshot.
             return ClassBuilder<N>("ZELKNetworkMetrics")
                 .doc("Network totals over all interfaces and their rates per second")
                 .property<"total_received_bytes", &field<&N::total_received_bytes, N>>()
                 .property<"total_transmitted_bytes", &field<&N::total_transmitted_bytes, N>>()
                 .property<"received_bytes_per_sec", &field<&N::received_bytes_per_sec, N>>()
                 .property<"transmitted_bytes_per_sec", &field<&N::transmitted_bytes_per_sec, N>>()
                 .property<"total_received_packets", &field<&N::total_received_packets, N>>()
                 .property<"total_transmitted_packets", &field<&N::total_transmitted_packets, N>>()
                 .property<"received_packets_per_sec", &field<&N::received_packets_per_sec, N>>()
                 .property<"transmitted_packets_per_sec", &field<&N::transmitted_packets_per_sec, N>>()
                 .create();
         }},
    };
    // Null-filled and as long as the table, with static lifetime, so the array outlives this call.
    static PyTypeObject* made[std::size(kMakers)] = {};
    // The last binder in the area's chain, so its result decides the whole once the others have
    // succeeded.
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
