// ZELKTracer. The Python object holds a shared tracer so an observability
// module can share it.
#include <memory>

#include "observability/tracer.hpp"
#include "py/frame.hpp"
#include "py/observability_parts.hpp"

namespace zelk::py {
// Binds the tracer to Python through a wrapper around a shared pointer. Calls that start something
// return an id as text, and scripts pass a span's id back to end the span or to add attributes and
// events. Failures of those later calls become Python exceptions with a prefix naming the
// operation. The export is built by hand with the C API as a dict from trace id to a list of span
// dicts, so reference ownership matters in that part.
struct PyTracer {
    std::shared_ptr<ZELKTracer> tracer;
};
}  // namespace zelk::py

ZELK_PY_CLASS(zelk::py::PyTracer);

namespace zelk::py {

namespace {

void raise_prefixed(const Result<void>& r, std::string_view prefix) {
    if (r) return;
    // Sets the Python exception, with the prefix in front of the error's own text.
    raise_error(r.error(), prefix);
    // The throw unwinds to the binding layer. Returning normally with an exception pending would
    // break CPython's calling rules.
    throw ErrorAlreadySet{};
}

PyTracer make_tracer(double sampling_rate) { return PyTracer{std::make_shared<ZELKTracer>(sampling_rate)}; }

// The result may hold no id, so callers must be ready for that and not pass it on to the span
// calls.
std::optional<std::string> start_trace(const PyTracer& t, std::string& name) {
    return t.tracer->start_trace(std::move(name));
}
std::optional<std::string> start_span_from_context(const PyTracer& t, std::string& name, std::string_view kind) {
    // No parent is passed in: the tracer takes it from its current context, so the order in which
    // a script starts traces and spans matters.
    return t.tracer->start_span_from_context(std::move(name), kind);
}
void end_span(const PyTracer& t, std::string& span_id, std::string_view status) {
    raise_prefixed(t.tracer->end_span(span_id, status), "Failed to end span: ");
}
void span_set_attribute(const PyTracer& t, std::string& span_id, std::string& key, std::string& value) {
    // The key and value are moved into the tracer, while the id is only passed along. Neither
    // moved string may be used after this call.
    raise_prefixed(t.tracer->span_set_attribute(span_id, std::move(key), std::move(value)),
                   "Failed to set attribute: ");
}
void span_add_event(const PyTracer& t, std::string& span_id, std::string& name,
                    std::map<std::string, std::string>& attributes) {
    raise_prefixed(t.tracer->span_add_event(span_id, std::move(name), std::move(attributes)),
                   "Failed to add event: ");
}

bool set_item(PyObject* dict, const char* key, PyObject* value) {
    // Takes over the reference in value and drops it on return, which is right because
    // PyDict_SetItemString adds its own. A null value, from a failed conversion, gives false with
    // the Python error left in place.
    Ref v(value);
    return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

// Keys in the order readers of the export expect.
PyObject* span_dict(const ZELKSpan& s) {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    PyObject* p = d.get();
    // The chain stops at the first failure, so no further conversion runs while an exception is
    // pending. Python dicts keep insertion order, so reordering these terms reorders the export. A
    // span without a parent gets no parent_span_id key at all, and events is exported as a count:
    // two events give 2.
    bool ok = set_item(p, "trace_id", to_py(s.trace_id)) && set_item(p, "span_id", to_py(s.span_id)) &&
              (!s.parent_span_id || set_item(p, "parent_span_id", to_py(*s.parent_span_id))) &&
              set_item(p, "name", to_py(s.name)) && set_item(p, "kind", to_py(span_kind_text(s.kind))) &&
              set_item(p, "start_time", to_py(s.start_time)) && set_item(p, "end_time", to_py(s.end_time)) &&
              set_item(p, "attributes", to_py(s.attributes)) &&
              set_item(p, "events", to_py(static_cast<std::uint64_t>(s.events.size()))) &&
              set_item(p, "status", to_py(s.status.text()));
    // On failure the partly filled dict is freed by its Ref; on success release passes ownership
    // to the caller.
    return ok ? d.release() : nullptr;
}

PyObject* export_traces(const PyTracer& t) {
    // The map is a local object, so the loop works on this function's own data.
    ZELKTracer::TraceMap traces = t.tracer->export_traces();
    Ref out(PyDict_New());
    if (!out) return nullptr;
    for (const auto& [trace_id, spans] : traces) {
        // The list is created at full length with empty slots, so each slot must be filled before
        // scripts can see it. A trace with 3 spans fills slots 0 to 2.
        Ref list(PyList_New(static_cast<Py_ssize_t>(spans.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            PyObject* d = span_dict(spans[i]);
            if (!d) return nullptr;
            // PyList_SET_ITEM steals the reference, so d must not be wrapped in a Ref or released
            // here.
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d);
        }
        Ref key(to_py(trace_id));
        // PyDict_SetItem, by contrast, adds its own references, so key and list are still released
        // by their Refs at the end of each round.
        if (!key || PyDict_SetItem(out.get(), key.get(), list.get()) < 0) return nullptr;
    }
    return out.release();
}

std::uint64_t active_trace_count(const PyTracer& t) { return t.tracer->active_trace_count(); }
std::uint64_t active_span_count(const PyTracer& t) { return t.tracer->active_span_count(); }

}  // namespace

bool bind_observability_tracer(ClassRegistry& registry) {
    static const ClassMaker kMakers[] = {
        {"ZELKTracer",
         [] {
             // The argument names are the keywords scripts may use, and they must follow the order
             // of each function's parameters after the tracer.
             return ClassBuilder<PyTracer>("ZELKTracer")
                 .doc("ZELKTracer(sampling_rate)\n--\n\nDistributed tracer")
                 .init<&make_tracer, "sampling_rate">()
                 .method<"start_trace", &start_trace, "name">(
                     "start_trace($self, name)\n--\n\nStart a new trace from Python")
                 .method<"start_span_from_context", &start_span_from_context, "name", "kind">(
                     "start_span_from_context($self, name, kind)\n--\n\n"
                     "Start a new span from Python using current context")
                 .method<"end_span", &end_span, "span_id", "status">(
                     "end_span($self, span_id, status)\n--\n\nEnd a span from Python")
                 .method<"span_set_attribute", &span_set_attribute, "span_id", "key", "value">(
                     "span_set_attribute($self, span_id, key, value)\n--\n\nSet span attribute from Python")
                 .method<"span_add_event", &span_add_event, "span_id", "name", "attributes">(
                     "span_add_event($self, span_id, name, attributes)\n--\n\nAdd span event from Python")
                 .method<"export_traces", &export_traces>("export_traces($self)\n--\n\nExport traces from Python")
                 .method<"active_trace_count", &active_trace_count>(
                     "active_trace_count($self)\n--\n\nGet active trace count from Python")
                 .method<"active_span_count", &active_span_count>(
                     "active_span_count($self)\n--\n\nGet active span count from Python")
                 .create();
         }},
    };
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
