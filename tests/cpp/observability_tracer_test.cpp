/*
 * Exercises the tracer through its public calls, which are tied together by a current context kept
 * for each thread. Starting a trace makes its root span current, starting a span from the context
 * hangs a child under the current span, and ending a span files it for export and moves the
 * context back to the parent. The tests follow that path and then its edges: rates that do not
 * sample, spans that end out of order, a second thread or tracer, and locks that are poisoned at
 * different points.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "observability/tracer.hpp"

namespace zelk {
namespace {

class Tracer : public ::testing::Test {
protected:
    // Several tests leave a span open. Its context stays with the thread, so without this the next
    // test would start with a current trace that it never made.
    void SetUp() override { ZELKTracingContext::clear_current(); }
    void TearDown() override { ZELKTracingContext::clear_current(); }
};

TEST_F(Tracer, SamplingRateIsLimitedAndDecides) {
    struct Case {
        double rate;
        double stored;
        bool samples;
    };
    // Rates outside 0 to 1 are pulled to the nearer end: 5.0 is stored as 1.0 and -1.0 as 0.0. At
    // the two ends the decision involves no chance, which makes it testable.
    for (Case c : {Case{1.0, 1.0, true}, Case{5.0, 1.0, true}, Case{0.0, 0.0, false}, Case{-1.0, 0.0, false}}) {
        ZELKTracer t(c.rate);
        EXPECT_EQ(t.sampling_rate(), c.stored);
        auto id = t.start_trace("root");
        EXPECT_EQ(id.has_value(), c.samples) << c.rate;
        EXPECT_EQ(t.active_trace_count(), c.samples ? 1u : 0u);
        EXPECT_EQ(t.active_span_count(), c.samples ? 1u : 0u);
        if (id) {
            EXPECT_EQ(id->size(), 36u);
        }
    }
    // NaN passes the limits unchanged, and a tracer holding it starts no trace.
    ZELKTracer nan(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(std::isnan(nan.sampling_rate()));
    EXPECT_FALSE(nan.start_trace("root"));
}

TEST_F(Tracer, ChildAndRootEndAndExport) {
    ZELKTracer t(1.0);
    EXPECT_FALSE(t.start_span_from_context("early", "Client"));
    auto trace = t.start_trace("root");
    ASSERT_TRUE(trace);
    // start_trace returns the id of the trace; the id of its root span has to be read from the
    // context.
    const std::string root_id = *ZELKTracingContext::current()->span_id;
    auto child = t.start_span_from_context("call", "Client");
    ASSERT_TRUE(child);
    EXPECT_EQ(ZELKTracingContext::current()->span_id, child);
    ASSERT_TRUE(t.end_span(*child, "Ok"));
    EXPECT_EQ(ZELKTracingContext::current()->span_id, root_id);
    ASSERT_TRUE(t.end_span(root_id, "Error"));
    // The root has no parent to go back to, so the context stays but loses its trace id. That is
    // why the late span below is refused just as the early one was.
    EXPECT_FALSE(ZELKTracingContext::current()->trace_id);
    EXPECT_FALSE(t.start_span_from_context("late", "Client"));

    auto traces = t.export_traces();
    ASSERT_EQ(traces.size(), 1u);
    // Spans are filed in the order they end, so the child comes before its root.
    const auto& spans = traces.at(*trace);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].span_id, *child);
    EXPECT_EQ(spans[0].parent_span_id, root_id);
    EXPECT_EQ(spans[0].kind, ZELKSpanKind::Client);
    EXPECT_EQ(spans[0].status.text(), "Ok");
    EXPECT_FALSE(spans[1].parent_span_id);
    EXPECT_EQ(spans[1].kind, ZELKSpanKind::Server);
    // A status given as the text Error carries no message of its own and gets this fixed one.
    EXPECT_EQ(spans[1].status.text(), "Error(\"Python error\")");
    EXPECT_GE(*spans[1].end_time, spans[1].start_time);
    // The trace is still counted after its last span has ended and after an export, while the
    // count of active spans is back to 0.
    EXPECT_EQ(t.active_trace_count(), 1u);
    EXPECT_EQ(t.active_span_count(), 0u);
}

TEST_F(Tracer, EndingASpanWhoseParentEndedKeepsItAsCurrent) {
    ZELKTracer t(1.0);
    ASSERT_TRUE(t.start_trace("root"));
    const std::string root = *ZELKTracingContext::current()->span_id;
    auto a = t.start_span_from_context("a", "Server");
    // The root ends on another thread, whose context it changes.
    std::thread([&] { ASSERT_TRUE(t.end_span(root, "Ok")); }).join();
    // This thread's context still names a. The parent is no longer active, so the context has
    // nothing to move back to and stays on a.
    ASSERT_TRUE(t.end_span(*a, "Ok"));
    EXPECT_EQ(ZELKTracingContext::current()->span_id, a);
    auto c = t.start_span_from_context("c", "Server");
    ASSERT_TRUE(c);
    ASSERT_TRUE(t.end_span(*c, "Ok"));
    // The span c was started while the ended a was still current, so a is its parent. It ended
    // last, hence back().
    EXPECT_EQ(t.export_traces().begin()->second.back().parent_span_id, a);
}

TEST_F(Tracer, KindAndStatusTexts) {
    // The match is exact and minds the case: a text it does not know, such as client in lower
    // case, falls back to Internal without an error.
    for (auto [text, kind] : std::initializer_list<std::pair<const char*, ZELKSpanKind>>{
             {"Server", ZELKSpanKind::Server},
             {"Client", ZELKSpanKind::Client},
             {"Producer", ZELKSpanKind::Producer},
             {"Consumer", ZELKSpanKind::Consumer},
             {"Internal", ZELKSpanKind::Internal},
             {"client", ZELKSpanKind::Internal},
             {"", ZELKSpanKind::Internal}})
        EXPECT_EQ(span_kind_from_text(text), kind) << text;
    // An unknown status text becomes Unset, so a misspelt Error is not reported as a failure.
    for (auto [text, shown] : std::initializer_list<std::pair<const char*, const char*>>{
             {"Ok", "Ok"}, {"ok", "Unset"}, {"Error", "Error(\"Python error\")"}, {"ERROR", "Unset"}, {"", "Unset"}})
        EXPECT_EQ(ZELKSpanStatus::from_text(text).text(), shown) << text;
    EXPECT_EQ(ZELKSpanStatus::error("a\"b\n").text(), "Error(\"a\\\"b\\n\")");
}

TEST_F(Tracer, AttributesAndEventsOnlyOnActiveSpans) {
    ZELKTracer t(1.0);
    ASSERT_TRUE(t.start_trace("root"));
    const std::string root = *ZELKTracingContext::current()->span_id;
    ASSERT_TRUE(t.span_set_attribute(root, "k", "1"));
    // A second value for the same key replaces the first, while events pile up.
    ASSERT_TRUE(t.span_set_attribute(root, "k", "2"));
    ASSERT_TRUE(t.span_add_event(root, "e1", {}));
    ASSERT_TRUE(t.span_add_event(root, "e2", {{"a", "b"}}));
    // Ending an unknown span counts as success, unlike setting an attribute or adding an event on
    // one, which fails below.
    EXPECT_TRUE(t.end_span("no-such-span", "Ok"));
    ASSERT_TRUE(t.end_span(root, "Ok"));
    const auto traces = t.export_traces();
    const auto& span = traces.begin()->second.front();
    EXPECT_EQ(span.attributes.at("k"), "2");
    EXPECT_EQ(span.events.size(), 2u);

    // A span that has ended is refused exactly like one that never existed.
    for (const std::string& id : {root, std::string("unknown")}) {
        auto r = t.span_set_attribute(id, "k", "v");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Span not found");
        auto e = t.span_add_event(id, "e", {});
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().display(), "Span not found");
    }
}

TEST_F(Tracer, ContextBelongsToTheThreadNotTheTracer) {
    ZELKTracer one(1.0), other(1.0);
    ASSERT_TRUE(one.start_trace("root"));
    // The other tracer runs on the same thread and meets the same context, but the trace named
    // there is not one of its own.
    EXPECT_FALSE(other.start_span_from_context("x", "Client"));
    // Starts with a value, so that finding it empty later proves the thread ran and was given no
    // span.
    std::optional<std::string> elsewhere = std::string("unset");
    std::thread([&] { elsewhere = one.start_span_from_context("x", "Client"); }).join();
    EXPECT_FALSE(elsewhere);
    EXPECT_TRUE(one.start_span_from_context("here", "Client"));
}

TEST_F(Tracer, PoisonedLocks) {
    {
        ZELKTracer t(1.0);
        // With this lock poisoned nothing can be registered: the start fails, and the count reads
        // 0 instead of failing.
        t.active_spans().poison();
        EXPECT_FALSE(t.start_trace("root"));
        EXPECT_EQ(t.active_span_count(), 0u);
        auto r = t.end_span("x", "Ok");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "Invalid state: Lock error: Lock poisoned during acquisition: active spans for end span");
    }
    {
        ZELKTracer t(1.0);
        // The root is registered as active before the traces are touched, so a failure at this
        // second lock leaves it behind.
        t.traces().poison();
        EXPECT_FALSE(t.start_trace("root"));
        EXPECT_EQ(t.active_span_count(), 1u);  // the root stays active
        EXPECT_EQ(t.active_trace_count(), 0u);
        EXPECT_TRUE(t.export_traces().empty());
    }
    {
        ZELKTracer t(1.0);
        ASSERT_TRUE(t.start_trace("root"));
        t.traces().poison();
        EXPECT_FALSE(t.start_span_from_context("child", "Client"));
        // The child never started, so the current span is still the root. Ending it takes it out
        // of the active spans before the poisoned lock is tried.
        auto r = t.end_span(*ZELKTracingContext::current()->span_id, "Ok");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "Invalid state: Lock error: Lock poisoned during acquisition: spans for end span");
        EXPECT_EQ(t.active_span_count(), 0u);  // lost: neither active nor filed
    }
}

}  // namespace
}  // namespace zelk
