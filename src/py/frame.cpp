// The slow and shared parts of the call frame: argument matching with exact
// errors, error conversion, borrow conflicts, class creation.
#include "py/frame.hpp"

#include <datetime.h>
#include <pthread.h>

#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace zelk::py {

// ---------------------------------------------------------------------------
// Errors

[[noreturn]] void throw_py(PyObject* exc, std::string_view message) {
    Ref text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (text) PyErr_SetObject(exc, text.get());
    throw ErrorAlreadySet{};
}

void raise_error(const ZELKError& e) {
    std::string text = e.display();
    Ref msg(str_to_py(text));
    if (msg) PyErr_SetObject(PyExc_RuntimeError, msg.get());
}

void raise_error(const ZELKError& e, std::string_view prefix) {
    std::string text(prefix);
    text += e.display();
    Ref msg(str_to_py(text));
    if (msg) PyErr_SetObject(PyExc_RuntimeError, msg.get());
}

ZELKError exiting_error() {
    return ZELKError::other("Call refused: the process is exiting, and a call that waits could outlast it");
}

PyObject* fault_type() {
    // Created once and kept for the process; deliberately not exported.
    static PyObject* type = PyErr_NewExceptionWithDoc(
        "zelk.ZELKFault", "A broken invariant inside the zelk library.", PyExc_BaseException, nullptr);
    return type;
}

void raise_fault(std::string_view what) {
    PyObject* t = fault_type();
    if (!t) return;  // exception from creating the class is already set
    Ref msg(str_to_py(what));
    if (msg) PyErr_SetObject(t, msg.get());
}

void type_error_for(PyObject* o, const char* expected) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", Py_TYPE(o)->tp_name, expected);
}

void wrap_arg_error(const char* name) {
    // A wrong type or a number out of range names its argument; the
    // exception keeps its type.
    PyObject* kind;
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        kind = PyExc_TypeError;
    } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        kind = PyExc_OverflowError;
    } else {
        return;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    Ref cause(value);
    Ref text(PyObject_Str(cause.get()));
    if (!text) return;
    Ref msg(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    if (!msg) return;
    Ref exc(PyObject_CallOneArg(kind, msg.get()));
    if (!exc) return;
    PyException_SetContext(exc.get(), Py_NewRef(cause.get()));
    PyException_SetCause(exc.get(), cause.release());
    PyErr_SetObject(kind, exc.get());
}

PyObject* str_to_py(std::string_view s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
    if (o || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return o;
    // Texts from outside (files, peers) may not be UTF-8; show them lossily
    // rather than fail the call.
    PyErr_Clear();
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

int delete_refused() {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
}

// ---------------------------------------------------------------------------
// Argument matching

namespace {

Py_ssize_t find_param(const ParamInfo* params, Py_ssize_t n, PyObject* key) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, params[i].name) == 0) return i;
    }
    return -1;
}

bool check_positional(const char* fname, Py_ssize_t n, Py_ssize_t nargs) {
    if (nargs <= n) return true;
    if (n == 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", fname, nargs);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", fname, n,
                     n == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    }
    return false;
}

bool place_keyword(const char* fname, const ParamInfo* params, Py_ssize_t n, PyObject* key, PyObject* value,
                   PyObject** out) {
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", fname);
        return false;
    }
    Py_ssize_t i = find_param(params, n, key);
    if (i < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
        return false;
    }
    if (out[i]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, params[i].name);
        return false;
    }
    out[i] = value;
    return true;
}

bool check_missing(const char* fname, const ParamInfo* params, Py_ssize_t n, PyObject** out) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!out[i] && !params[i].optional) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", fname, params[i].name,
                         i + 1);
            return false;
        }
    }
    return true;
}

}  // namespace

bool match_fastcall(const char* fname, const ParamInfo* params, Py_ssize_t n, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    nargs = PyVectorcall_NARGS(nargs);
    if (!check_positional(fname, n, nargs)) return false;
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (!place_keyword(fname, params, n, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
        }
    }
    return check_missing(fname, params, n, out);
}

bool match_tuple(const char* fname, const ParamInfo* params, Py_ssize_t n, PyObject* args, PyObject* kwargs,
                 PyObject** out) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (!check_positional(fname, n, nargs)) return false;
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!place_keyword(fname, params, n, key, value, out)) return false;
        }
    }
    return check_missing(fname, params, n, out);
}

// ---------------------------------------------------------------------------
// Conversions

namespace {

// The int value of `o` (itself, or what its __index__ gave, which `held`
// keeps: called once, as it may be costly or give another value next time)
// in `n`, and as a long long in `v`, `overflow` -1 or 1 when it does not fit.
// False with an exception set.
bool read_int(PyObject* o, Ref& held, PyObject*& n, long long& v, int& overflow) {
    n = o;
    if (!PyLong_Check(o)) {
        held = Ref(interpreter_exit::python_code([o] { return PyNumber_Index(o); }));
        if (!held) return false;
        n = held.get();
    }
    overflow = 0;
    v = PyLong_AsLongLongAndOverflow(n, &overflow);
    return !(v == -1 && PyErr_Occurred());
}

// "out of range for an unsigned 16-bit integer (65536)"; the frame puts the
// parameter's name before it. The value (an int) is left out when it is too
// long to be worth showing.
bool out_of_range(PyObject* value, bool is_signed, unsigned bits) {
    PyErr_Clear();  // the reading's own OverflowError
    std::string text = std::string("out of range for ") + (is_signed ? "a signed " : "an unsigned ") +
                       std::to_string(bits) + "-bit integer";
    // int's own decimal form, whatever a subclass says of itself.
    Ref shown(PyLong_Type.tp_repr(value));
    Py_ssize_t n = 0;
    const char* digits = shown ? PyUnicode_AsUTF8AndSize(shown.get(), &n) : nullptr;
    if (digits && n <= 40) {
        text += " (";
        text.append(digits, static_cast<std::size_t>(n));
        text += ")";
    }
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, text.c_str());
    return false;
}

}  // namespace

bool convert_signed(PyObject* o, long long lo, long long hi, long long& out) {
    Ref held;
    PyObject* n;
    long long v;
    int overflow;
    if (!read_int(o, held, n, v, overflow)) return false;
    if (overflow || v < lo || v > hi) {
        return out_of_range(n, true, static_cast<unsigned>(std::bit_width(static_cast<unsigned long long>(hi))) + 1);
    }
    out = v;
    return true;
}

bool convert_unsigned(PyObject* o, unsigned long long hi, unsigned long long& out) {
    Ref held;
    PyObject* n;
    long long v;
    int overflow;
    if (!read_int(o, held, n, v, overflow)) return false;
    const auto bits = static_cast<unsigned>(std::bit_width(hi));
    if (overflow < 0 || (!overflow && v < 0)) return out_of_range(n, false, bits);
    unsigned long long u = static_cast<unsigned long long>(v);
    if (overflow) {
        // Above LLONG_MAX: only the unsigned reading can hold it.
        u = PyLong_AsUnsignedLongLong(n);
        if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
            return out_of_range(n, false, bits);
        }
    }
    if (u > hi) return out_of_range(n, false, bits);
    out = u;
    return true;
}

namespace {

// The datetime C API, imported once (under the interpreter lock).
bool datetime_ready() {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

}  // namespace

bool duration_from_py(PyObject* o, Duration& out) {
    if (!datetime_ready()) return false;
    if (!PyDelta_Check(o)) {
        type_error_for(o, "timedelta");
        return false;
    }
    // Normalised: 0 <= seconds < 86400 and 0 <= microseconds < 10^6, so the
    // sign is the sign of days.
    const int days = PyDateTime_DELTA_GET_DAYS(o);
    if (days < 0) {
        PyErr_SetString(PyExc_ValueError, "It is not possible to convert a negative timedelta to a duration");
        return false;
    }
    out.secs = static_cast<std::uint64_t>(days) * 86400u + static_cast<std::uint64_t>(PyDateTime_DELTA_GET_SECONDS(o));
    out.nanos = static_cast<std::uint32_t>(PyDateTime_DELTA_GET_MICROSECONDS(o)) * 1000u;
    return true;
}

PyObject* duration_to_py(const Duration& d) {
    if (!datetime_ready()) return nullptr;
    const std::uint64_t days = d.secs / 86400;
    // timedelta's own limit is 999999999 days.
    if (days > 999'999'999u) {
        PyErr_SetString(PyExc_OverflowError, "duration too large to convert to a timedelta");
        return nullptr;
    }
    return PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(d.secs % 86400),
                           static_cast<int>(d.nanos / 1000));
}

bool sequence_items(PyObject* o, Ref& fast) {
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "a str is not accepted where a list is expected");
        return false;
    }
    if (!PySequence_Check(o)) {
        type_error_for(o, "Sequence");
        return false;
    }
    fast = Ref(interpreter_exit::python_code([o] { return PySequence_Fast(o, "expected a sequence"); }));
    return static_cast<bool>(fast);
}

bool dict_items(PyObject* o) {
    if (!PyDict_Check(o)) {
        type_error_for(o, "dict");
        return false;
    }
    return true;
}

bool Arg<Bytes>::convert(PyObject* o, Store& out) {
    if (PyBytes_Check(o)) {
        auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
        out.data.assign(p, p + PyBytes_GET_SIZE(o));
        return true;
    }
    if (PyByteArray_Check(o)) {
        auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
        out.data.assign(p, p + PyByteArray_GET_SIZE(o));
        return true;
    }
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "a str is not accepted where bytes are expected");
        return false;
    }
    Ref fast;
    if (!sequence_items(o, fast)) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    PyObject** items = PySequence_Fast_ITEMS(fast.get());
    out.data.clear();
    out.data.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned long long v;
        if (!convert_unsigned(items[i], 255, v)) return false;
        out.data.push_back(static_cast<std::uint8_t>(v));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Borrows

namespace {
// Never destroyed: threads of an exiting process may wait on them for good
// (behind a call that parked), and destroying a condition variable waits
// for its waiters.
std::mutex& g_borrow_mu = *new std::mutex;
std::condition_variable& g_borrow_cv = *new std::condition_variable;

// A thread's borrows, listed (under g_borrow_mu) from its first borrow to
// its end, so that a forked child finds the borrows the parent's other
// threads held and waited for. Trivially destructible: reading it costs no
// more than any thread-local.
struct ThreadBorrows {
    HeldBorrows held;
    ThreadBorrows* prev = nullptr;
    ThreadBorrows* next = nullptr;
    bool listed = false;
};
thread_local ThreadBorrows t_borrows;
ThreadBorrows* g_listed = nullptr;  // under g_borrow_mu

void unlist(ThreadBorrows& t) noexcept {
    std::lock_guard lock(g_borrow_mu);
    if (t.prev) t.prev->next = t.next;
    if (t.next) t.next->prev = t.prev;
    if (g_listed == &t) g_listed = t.next;
    t.prev = t.next = nullptr;
    t.listed = false;
    std::free(t.held.more);
    t.held.more = nullptr;
    t.held.more_cap = 0;
}

// Made on a thread's first borrow only; its end takes the thread's record
// off the list.
struct Unlister {
    ~Unlister() { unlist(t_borrows); }
};
thread_local Unlister t_unlister;

void list(ThreadBorrows& t) noexcept {
    (void)&t_unlister;
    std::lock_guard lock(g_borrow_mu);
    t.prev = nullptr;
    t.next = g_listed;
    if (g_listed) g_listed->prev = &t;
    g_listed = &t;
    t.listed = true;
}

// The forking thread's record, found before the fork: the first use of a
// thread-local in a module loaded at run time allocates its block, and the
// child's fork handler allocates nothing.
ThreadBorrows* g_forking = nullptr;  // under g_borrow_mu

void borrows_before_fork() noexcept {
    g_borrow_mu.lock();
    g_forking = &t_borrows;
}

// In the child, on the thread that forked (the child's only one). The other
// threads' borrows never end here: an object one of them held is refused
// from now on, but for the share this thread holds itself (then shared), and
// their waits are no longer counted. The lock and the condition variable are
// made anew: the parent's waiting threads stay counted in the old condition
// variable, and its first wake-up here would wait for them for ever.
void borrows_after_fork_in_child() noexcept {
    ThreadBorrows& mine = *g_forking;
    for (ThreadBorrows* t = g_listed; t; t = t->next) {
        if (t == &mine) continue;
        for (int i = 0; i < t->held.n; ++i) {
            BoxHeader* h = t->held.at(i);
            std::int32_t own = mine.held.count(h);
            h->borrow.store(own > 0 ? own : BoxHeader::kOrphaned, std::memory_order_relaxed);
        }
        if (t->held.waiting_on) t->held.waiting_on->waiters.fetch_sub(1, std::memory_order_relaxed);
    }
    mine.prev = mine.next = nullptr;
    g_listed = mine.listed ? &mine : nullptr;
    new (&g_borrow_mu) std::mutex;
    new (&g_borrow_cv) std::condition_variable;
}

// Held across a fork, so that the list and the lock are in a known state in
// the child.
[[maybe_unused]] const int g_borrow_fork =
    pthread_atfork(&borrows_before_fork, [] { g_borrow_mu.unlock(); }, &borrows_after_fork_in_child);
}  // namespace

// Grows with the interpreter lock held, as every borrow changes: a fork
// (made with that lock held) never copies a half-grown list.
bool HeldBorrows::push_more(BoxHeader* h) noexcept {
    int i = n - kInPlace;
    if (i == more_cap) {
        int cap = more_cap ? more_cap * 2 : kInPlace;
        auto* grown = static_cast<BoxHeader**>(std::realloc(more, sizeof(BoxHeader*) * static_cast<std::size_t>(cap)));
        if (!grown) {
            PyErr_NoMemory();
            return false;
        }
        more = grown;
        more_cap = cap;
    }
    more[i] = h;
    ++n;
    return true;
}

HeldBorrows& held_borrows() noexcept {
    ThreadBorrows& t = t_borrows;
    if (!t.listed) list(t);
    return t.held;
}

bool acquire_slow(BoxHeader* h, Mode m) noexcept {
    HeldBorrows& held = held_borrows();
    for (;;) {
        std::int32_t s = h->borrow.load(std::memory_order_relaxed);
        if (s == BoxHeader::kOrphaned) {
            PyErr_SetString(PyExc_RuntimeError,
                            "This object was in use by a thread of the parent process when this process was "
                            "forked, and that call never ends here. Make a new one in this process");
            return false;
        }
        if (m == Mode::Shared ? s >= 0 : s == 0) {
            if (!held.push(h)) return false;
            h->borrow.store(m == Mode::Shared ? s + 1 : -1, std::memory_order_relaxed);
            return true;
        }
        // Held by this thread (re-entry): refuse. Held by a call on another
        // thread, which can only be waiting with the interpreter lock
        // released: wait for it to finish.
        bool mine = held.count(h) > 0;
        // Once the process is exiting, a call on another thread never ends
        // (it parks before it takes the lock back): the exiting thread
        // refuses instead of waiting for it.
        if (mine || interpreter_exit::keep_lock()) {
            PyErr_SetString(PyExc_RuntimeError, m == Mode::Shared ? "Already mutably borrowed" : "Already borrowed");
            return false;
        }
        // A wait that begins once the process is exiting may outlast it.
        if (interpreter_exit::exiting()) {
            raise_error(exiting_error());
            return false;
        }
        h->waiters.fetch_add(1, std::memory_order_seq_cst);
        held.waiting_on = h;
        {
            GilRelease release(GilRelease::Idle{});
            std::unique_lock lock(g_borrow_mu);
            g_borrow_cv.wait(lock, [&] {
                std::int32_t now = h->borrow.load(std::memory_order_seq_cst);
                return m == Mode::Shared ? now >= 0 : now == 0;
            });
        }
        held.waiting_on = nullptr;
        h->waiters.fetch_sub(1, std::memory_order_seq_cst);
    }
}

void notify_released(BoxHeader*) noexcept {
    { std::lock_guard lock(g_borrow_mu); }
    g_borrow_cv.notify_all();
}

// ---------------------------------------------------------------------------
// Classes

struct ClassParts {
    std::string spec_name;  // "builtins.<Name>": the class gets no module prefix
    std::size_t basicsize;
    unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    std::string doc;
    bool has_doc = false;
    PyTypeObject* base = nullptr;
    newfunc tp_new = nullptr;
    std::vector<PyType_Slot> slots;
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getsets;
};

namespace {

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
    Ref module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) return nullptr;
    Ref qualname(PyType_GetQualName(type));
    if (!qualname) return nullptr;
    PyErr_Format(PyExc_TypeError, "cannot create '%U.%U' instances", module.get(), qualname.get());
    return nullptr;
}

template <class T>
T* leak_array(std::vector<T> v, const T& terminator) {
    v.push_back(terminator);
    auto* out = new T[v.size()];
    std::copy(v.begin(), v.end(), out);
    return out;
}

}  // namespace

ClassCore::ClassCore(const char* name, std::size_t basicsize, destructor dealloc) : parts_(new ClassParts) {
    parts_->spec_name = std::string("builtins.") + name;
    parts_->basicsize = basicsize;
    parts_->slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
}

ClassCore::~ClassCore() { delete parts_; }

void ClassCore::doc(const char* text) {
    parts_->doc = text;
    parts_->has_doc = true;
}
void ClassCore::subclassable() { parts_->flags |= Py_TPFLAGS_BASETYPE; }
void ClassCore::base(PyTypeObject* b) { parts_->base = b; }
void ClassCore::add_method(const char* name, void* fn, int flags, const char* doc) {
    PyMethodDef def{};
    def.ml_name = name;
    def.ml_meth = reinterpret_cast<PyCFunction>(fn);
    def.ml_flags = flags;
    def.ml_doc = doc;
    parts_->methods.push_back(def);
}
void ClassCore::add_getset(const char* name, getter g, setter s, const char* doc, void* closure) {
    parts_->getsets.push_back(PyGetSetDef{name, g, s, doc, closure});
}
void ClassCore::slot(int id, void* fn) { parts_->slots.push_back({id, fn}); }
void ClassCore::tp_new(newfunc fn) { parts_->tp_new = fn; }
bool ClassCore::has_slot(int id) const {
    for (const auto& s : parts_->slots)
        if (s.slot == id) return true;
    return false;
}

PyTypeObject* ClassCore::create() {
    auto& p = *parts_;
    std::vector<PyType_Slot> slots = p.slots;
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(p.tp_new ? p.tp_new : &refuse_new)});
    if (!p.methods.empty()) slots.push_back({Py_tp_methods, leak_array(p.methods, PyMethodDef{})});
    if (!p.getsets.empty()) slots.push_back({Py_tp_getset, leak_array(p.getsets, PyGetSetDef{})});
    if (p.has_doc) slots.push_back({Py_tp_doc, const_cast<char*>(p.doc.c_str())});
    // PyType_Spec's name becomes tp_name, which must outlive the class.
    char* name = strdup(p.spec_name.c_str());
    PyType_Spec spec{name, static_cast<int>(p.basicsize), 0, p.flags, leak_array(slots, PyType_Slot{0, nullptr})};
    Ref bases;
    if (p.base) {
        bases = Ref(PyTuple_Pack(1, reinterpret_cast<PyObject*>(p.base)));
        if (!bases) return nullptr;
    }
    PyObject* t = PyType_FromSpecWithBases(&spec, bases.get());
    if (!t) return nullptr;
    auto* type = reinterpret_cast<PyTypeObject*>(t);
    // "builtins." gave the class its __module__; its name carries no prefix.
    type->tp_name = name + std::strlen("builtins.");
    return type;
}

bool set_class_attr(PyTypeObject* type, const char* name, PyObject* value) {
    if (PyDict_SetItemString(type->tp_dict, name, value) < 0) return false;
    PyType_Modified(type);
    return true;
}

bool set_match_args(PyTypeObject* type, std::initializer_list<const char*> names) {
    Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!tuple) return false;
    Py_ssize_t i = 0;
    for (const char* n : names) {
        PyObject* s = PyUnicode_InternFromString(n);
        if (!s) return false;
        PyTuple_SET_ITEM(tuple.get(), i++, s);
    }
    return set_class_attr(type, "__match_args__", tuple.get());
}

// ---------------------------------------------------------------------------
// Enumerations with data

namespace {

struct VariantEntry {
    PyTypeObject* type;
    int index;
    VariantHooks hooks;
    std::string qualified;  // "ZELKError_Io", for argument errors
    std::vector<std::string> field_names;
    std::vector<ParamInfo> params;
    bool tuple_like;
};

// A handful of families with a few dozen variants in all: a list is enough.
std::vector<std::unique_ptr<VariantEntry>>& variant_entries() {
    static std::vector<std::unique_ptr<VariantEntry>> entries;
    return entries;
}

const VariantEntry* entry_of(PyTypeObject* t) {
    for (auto& e : variant_entries())
        if (e->type == t) return e.get();
    return nullptr;
}

struct FieldClosure {
    VariantHooks hooks;
    int field;
};

PyObject* variant_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    const VariantEntry* e = entry_of(type);
    if (!e) return refuse_new(type, args, kwargs);
    std::vector<PyObject*> slots(e->params.size() + 1);
    if (!match_tuple(e->qualified.c_str(), e->params.data(), static_cast<Py_ssize_t>(e->params.size()), args,
                     kwargs, slots.data()))
        return nullptr;
    return e->hooks.construct(type, e->index, slots.data());
}

PyObject* variant_field(PyObject* self, void* closure) {
    auto* c = static_cast<FieldClosure*>(closure);
    return c->hooks.field(self, c->field);
}

Py_ssize_t variant_len(PyObject* self) {
    const VariantEntry* e = entry_of(Py_TYPE(self));
    return e ? static_cast<Py_ssize_t>(e->field_names.size()) : 0;
}

PyObject* variant_getitem(PyObject* self, PyObject* key) {
    const VariantEntry* e = entry_of(Py_TYPE(self));
    unsigned long long idx;
    if (!convert_unsigned(key, std::numeric_limits<std::size_t>::max(), idx)) {
        wrap_arg_error("idx");
        return nullptr;
    }
    if (!e || idx >= e->field_names.size()) {
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return nullptr;
    }
    return e->hooks.field(self, static_cast<int>(idx));
}

}  // namespace

std::vector<PyTypeObject*> make_variant_classes(PyTypeObject* base, std::size_t basicsize, destructor dealloc,
                                                const std::vector<VariantSpec>& specs, VariantHooks hooks) {
    std::vector<PyTypeObject*> out;
    const char* base_name = _PyType_Name(base);
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const VariantSpec& s = specs[i];
        auto entry = std::make_unique<VariantEntry>();
        entry->index = static_cast<int>(i);
        entry->hooks = hooks;
        entry->qualified = std::string(base_name) + "_" + s.name;
        entry->tuple_like = s.tuple_like;
        for (const char* f : s.fields) entry->field_names.emplace_back(f);

        ClassCore core(entry->qualified.c_str(), basicsize, dealloc);
        core.base(base);
        core.doc(s.doc.c_str());
        core.tp_new(&variant_new);
        for (std::size_t f = 0; f < s.fields.size(); ++f) {
            core.add_getset(s.fields[f], &variant_field, nullptr, nullptr,
                            new FieldClosure{hooks, static_cast<int>(f)});
        }
        if (s.tuple_like) {
            core.slot(Py_sq_length, reinterpret_cast<void*>(&variant_len));
            core.slot(Py_mp_subscript, reinterpret_cast<void*>(&variant_getitem));
        }
        PyTypeObject* t = core.create();
        if (!t) return {};
        entry->type = t;
        // Parameter names must outlive the entry's use: point into field_names.
        for (auto& n : entry->field_names) entry->params.push_back({n.c_str(), false});

        Ref names(PyTuple_New(static_cast<Py_ssize_t>(s.fields.size())));
        if (!names) return {};
        for (std::size_t f = 0; f < s.fields.size(); ++f) {
            PyObject* n = PyUnicode_InternFromString(s.fields[f]);
            if (!n) return {};
            PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(f), n);
        }
        if (!set_class_attr(t, "__match_args__", names.get())) return {};
        if (!set_class_attr(base, s.name, reinterpret_cast<PyObject*>(t))) return {};
        variant_entries().push_back(std::move(entry));
        out.push_back(t);
    }
    return out;
}

}  // namespace zelk::py
