// The call frame every Python method, constructor and property of zelk goes
// through. Bindings declare what a method is (a C++ function and its
// parameter names); the frame does the rest, the same way everywhere:
//
//  1. Matching: arguments by position, then by keyword. Surplus, unknown,
//     duplicated and missing arguments raise TypeError naming the function
//     and the argument. A parameter may be omitted only when its name ends
//     in "=" at the declaration ("ttl="); the C++ side then gets its
//     "missing" value (std::nullopt for optionals).
//  2. Borrowing: a method whose first parameter is `const T&` takes a shared
//     borrow of its object, one taking `T&` an exclusive borrow, before its
//     arguments are converted. A property setter converts the new value first.
//     A conflict with a call on the same thread (re-entry from a callback)
//     raises RuntimeError "Already borrowed" / "Already mutably borrowed"; a
//     conflict with a call on another thread (one that released the
//     interpreter lock while it waits) waits for that call to end.
//  3. Conversion, parameter by parameter, through `Arg<T>`. A TypeError or
//     OverflowError from a conversion becomes "argument '<name>': <reason>"
//     of the same type with the original as its cause ("argument 'port': out
//     of range for an unsigned 16-bit integer (65536)"); other errors pass.
//  4. The C++ function runs. It returns a value, `Result<T>` or nothing.
//     Long waits on other threads go through `without_gil`, which follows the
//     exit rule of interpreter_exit.hpp.
//  5. Results convert through `ToPy<R>`; a ZELKError raises RuntimeError with
//     its display text; any other C++ exception raises the library's fault
//     exception, which derives from BaseException.
//
// The common path (positional arguments of the right types) neither
// allocates nor throws: arguments are read in place from the vectorcall
// array, and only failures take the slow, exact-error paths in frame.cpp.
//
// Classes are built with `ClassBuilder<T>`: the object holds a T inline,
// class names carry no module prefix (`__module__` reads "builtins"),
// classes are final unless declared otherwise, and a class without a
// constructor raises "cannot create '<module>.<qualname>' instances".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/duration.hpp"
#include "core/error.hpp"
#include "py/interpreter_exit.hpp"

namespace zelk::py {

// ---------------------------------------------------------------------------
// References

// Owning reference to a Python object.
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(PyObject* stolen) noexcept : p_(stolen) {}
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    // Dropping the last reference may run Python code (a finalizer).
    ~Ref() {
        if (p_) interpreter_exit::python_code([p = p_] { Py_DECREF(p); });
    }
    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Thrown by binding code after it has set a Python exception.
struct ErrorAlreadySet {};

// Raises `exc` with `message` and throws ErrorAlreadySet.
[[noreturn]] void throw_py(PyObject* exc, std::string_view message);

// Raises RuntimeError with the error's display text.
void raise_error(const ZELKError& e);
// Raises RuntimeError with `prefix` before the display text.
void raise_error(const ZELKError& e, std::string_view prefix);
// Raises the fault exception (broken invariant inside the library).
void raise_fault(std::string_view what);
// The fault exception class (derived from BaseException; created once).
PyObject* fault_type();

// What a blocking call raises once the process is exiting (RuntimeError).
ZELKError exiting_error();

// The interpreter lock let go for a wait inside the library, taken back at
// the end of the scope. It follows the exit rule (interpreter_exit.hpp): the
// exit waits, within its bound, for threads in such a scope; once the
// process is exiting, taking the lock back may park the thread for good,
// and the exiting thread keeps the lock throughout. A blocking call takes it
// through `without_gil`, which refuses to start once the process is exiting.
class GilRelease {
public:
    GilRelease() noexcept : state_(interpreter_exit::let_go(true)) {}
    struct ForCall {};
    // Throws exiting_error() once the process is exiting.
    explicit GilRelease(ForCall) {
        bool refused = false;
        state_ = interpreter_exit::let_go_for_call(refused);
        if (refused) throw exiting_error();
    }
    // A wait on a condition variable of the library only (a borrow held by
    // another call), which the exit need not wait for.
    struct Idle {};
    explicit GilRelease(Idle) noexcept : state_(interpreter_exit::let_go(false)), counted_(false) {}
    ~GilRelease() {
        if (state_) interpreter_exit::retake(state_, counted_);
    }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_ = nullptr;
    bool counted_ = true;
};

// Runs `f` with the interpreter lock released. Use it for waits that may
// depend on another thread (network, broker, database, sleeps, joins, locks
// another call holds); never touch Python objects inside `f`. Once the
// process is exiting, `f` does not run: exiting_error() is thrown instead.
template <class F>
decltype(auto) without_gil(F&& f) {
    GilRelease release(GilRelease::ForCall{});
    return std::forward<F>(f)();
}

// ---------------------------------------------------------------------------
// Names known at compile time: parameter and method names as template
// arguments, so each wrapper is one static function with no runtime table.

template <std::size_t N>
struct Name {
    char s[N]{};
    bool optional = false;
    constexpr Name(const char (&a)[N]) {
        for (std::size_t i = 0; i < N; ++i) s[i] = a[i];
        if (N >= 2 && s[N - 2] == '=') {
            optional = true;
            s[N - 2] = '\0';
        }
    }
    constexpr const char* c_str() const { return s; }
};

struct ParamInfo {
    const char* name;
    bool optional;
};

// Slow argument matching (keywords, wrong counts). Fills `out[0..n)` with
// borrowed references, nullptr for an omitted optional parameter. Returns
// false with TypeError set.
bool match_fastcall(const char* fname, const ParamInfo* params, Py_ssize_t n, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
bool match_tuple(const char* fname, const ParamInfo* params, Py_ssize_t n, PyObject* args,
                 PyObject* kwargs, PyObject** out);

// Rewrites a pending TypeError into "argument '<name>': <text>", chained.
void wrap_arg_error(const char* name);

// ---------------------------------------------------------------------------
// Objects

// Every zelk object starts with this header; the borrow state lives in it.
struct BoxHeader {
    // In a forked child: borrowed by a thread of the parent's at the fork,
    // for good (the thread is not in the child). Every borrow is refused.
    static constexpr std::int32_t kOrphaned = std::numeric_limits<std::int32_t>::min();

    PyObject_HEAD
    std::atomic<std::int32_t> borrow;   // >0 shared borrows, -1 exclusive, or kOrphaned
    std::atomic<std::int32_t> waiters;  // threads waiting for the borrow
    bool constructed;
};

template <class T>
struct Box : BoxHeader {
    T value;
};

enum class Mode { Shared, Exclusive };

// Per-thread record of the borrows this thread holds, so a conflict can tell
// re-entry (raise) from a call on another thread (wait), and a forked child
// the borrows of the parent's other threads (which never end there). Every
// borrow is listed, however deep the nesting: the first ones in place, the
// rest in storage that grows (a borrow fails with MemoryError when it cannot).
struct HeldBorrows {
    static constexpr int kInPlace = 64;
    BoxHeader* in_place[kInPlace];
    BoxHeader** more = nullptr;  // items kInPlace.. (malloc'd, freed at the thread's end)
    int more_cap = 0;
    int n = 0;
    BoxHeader* waiting_on = nullptr;  // the borrow this thread waits for
    // False with MemoryError set when there is no room left.
    bool push(BoxHeader* h) noexcept {
        if (n < kInPlace) {
            in_place[n++] = h;
            return true;
        }
        return push_more(h);
    }
    void pop() noexcept { --n; }
    BoxHeader* at(int i) const noexcept { return i < kInPlace ? in_place[i] : more[i - kInPlace]; }
    int count(const BoxHeader* h) const noexcept {
        int k = 0;
        for (int i = 0; i < n; ++i) k += at(i) == h;
        return k;
    }
    bool push_more(BoxHeader* h) noexcept;
};
HeldBorrows& held_borrows() noexcept;

bool acquire_slow(BoxHeader* h, Mode m) noexcept;
void notify_released(BoxHeader* h) noexcept;

// Scoped borrow of one object. All state changes happen with the interpreter
// lock held; waiting threads read the state without it, hence the atomics.
class Borrow {
public:
    Borrow() noexcept = default;
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() { release(); }

    bool acquire(BoxHeader* h, Mode m) noexcept {
        std::int32_t s = h->borrow.load(std::memory_order_relaxed);
        if (m == Mode::Shared ? s >= 0 : s == 0) {
            if (!held_borrows().push(h)) return false;
            h->borrow.store(m == Mode::Shared ? s + 1 : -1, std::memory_order_relaxed);
        } else if (!acquire_slow(h, m)) {
            return false;
        }
        h_ = h;
        m_ = m;
        return true;
    }

    void release() noexcept {
        if (!h_) return;
        std::int32_t s = h_->borrow.load(std::memory_order_relaxed);
        h_->borrow.store(m_ == Mode::Shared ? s - 1 : 0, std::memory_order_seq_cst);
        held_borrows().pop();
        if (h_->waiters.load(std::memory_order_seq_cst) != 0) notify_released(h_);
        h_ = nullptr;
    }

private:
    BoxHeader* h_ = nullptr;
    Mode m_ = Mode::Shared;
};

// The class object of a boxed C++ type (set when the class is built).
template <class T>
struct TypeSlot {
    static inline PyTypeObject* type = nullptr;
};

template <class T>
Box<T>* box_of(PyObject* o) noexcept {
    return static_cast<Box<T>*>(reinterpret_cast<BoxHeader*>(o));
}

// A new object of class `type` (T's class or one derived from it) holding `v`.
template <class T, class V>
PyObject* make_box_in(PyTypeObject* type, V&& v) {
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    auto* b = box_of<T>(o);
    new (&b->borrow) std::atomic<std::int32_t>(0);
    new (&b->waiters) std::atomic<std::int32_t>(0);
    try {
        new (&b->value) T(std::forward<V>(v));
    } catch (...) {
        Py_DECREF(o);
        throw;
    }
    b->constructed = true;
    return o;
}

// Which class object a value goes to: T's own class, unless a binder picks a
// subclass per value (variant classes of enumerations with data).
template <class T>
struct ClassFor {
    static PyTypeObject* of(const T&) noexcept { return TypeSlot<T>::type; }
};

template <class T, class V>
PyObject* make_box(V&& v) {
    PyTypeObject* t = ClassFor<T>::of(v);
    if (!t) {
        raise_fault("class not initialised");
        return nullptr;
    }
    return make_box_in<T>(t, std::forward<V>(v));
}

template <class T>
bool is_instance(PyObject* o) noexcept {
    PyTypeObject* t = TypeSlot<T>::type;
    return t && (Py_TYPE(o) == t || PyType_IsSubtype(Py_TYPE(o), t));
}

// ---------------------------------------------------------------------------
// Argument conversion. `Arg<T>` defines:
//   using Store;                          what the frame keeps during the call
//   static bool convert(PyObject*, Store&)  false with an exception set
//   static decltype(auto) pass(Store&)     what the C++ function receives
//   static void missing(Store&)            (optional) value for an omitted argument

void type_error_for(PyObject* o, const char* expected);

template <class T, class = void>
struct Arg;

template <>
struct Arg<std::string_view> {
    using Store = std::string_view;
    static bool convert(PyObject* o, Store& out) {
        if (!PyUnicode_Check(o)) {
            type_error_for(o, "str");
            return false;
        }
        Py_ssize_t n;
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        if (!s) return false;
        out = std::string_view(s, static_cast<std::size_t>(n));
        return true;
    }
    static std::string_view pass(Store& s) { return s; }
};

template <>
struct Arg<std::string> {
    using Store = std::string;
    static bool convert(PyObject* o, Store& out) {
        std::string_view v;
        if (!Arg<std::string_view>::convert(o, v)) return false;
        out.assign(v);
        return true;
    }
    static std::string& pass(Store& s) { return s; }
};

template <>
struct Arg<bool> {
    using Store = bool;
    static bool convert(PyObject* o, Store& out) {
        if (o == Py_True) {
            out = true;
        } else if (o == Py_False) {
            out = false;
        } else {
            type_error_for(o, "bool");
            return false;
        }
        return true;
    }
    static bool pass(Store& s) { return s; }
};

bool convert_signed(PyObject* o, long long lo, long long hi, long long& out);
bool convert_unsigned(PyObject* o, unsigned long long hi, unsigned long long& out);

template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>)
struct Arg<T> {
    using Store = T;
    static bool convert(PyObject* o, Store& out) {
        if constexpr (std::is_signed_v<T>) {
            long long v;
            if (!convert_signed(o, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v))
                return false;
            out = static_cast<T>(v);
        } else {
            unsigned long long v;
            if (!convert_unsigned(o, std::numeric_limits<T>::max(), v)) return false;
            out = static_cast<T>(v);
        }
        return true;
    }
    static T pass(Store& s) { return s; }
};

template <class T>
    requires std::floating_point<T>
struct Arg<T> {
    using Store = T;
    static bool convert(PyObject* o, Store& out) {
        if (PyFloat_CheckExact(o)) {
            out = static_cast<T>(PyFloat_AS_DOUBLE(o));
            return true;
        }
        double v = interpreter_exit::python_code([o] { return PyFloat_AsDouble(o); });
        if (v == -1.0 && PyErr_Occurred()) return false;
        out = static_cast<T>(v);
        return true;
    }
    static T pass(Store& s) { return s; }
};

// Any object, borrowed for the call.
template <>
struct Arg<PyObject*> {
    using Store = PyObject*;
    static bool convert(PyObject* o, Store& out) {
        out = o;
        return true;
    }
    static PyObject* pass(Store& s) { return s; }
};

template <class T>
struct Arg<std::optional<T>> {
    using Inner = Arg<T>;
    using Store = std::optional<typename Inner::Store>;
    static bool convert(PyObject* o, Store& out) {
        if (o == Py_None) {
            out.reset();
            return true;
        }
        out.emplace();
        return Inner::convert(o, *out);
    }
    static std::optional<T> pass(Store& s) {
        if (!s) return std::nullopt;
        return std::optional<T>(Inner::pass(*s));
    }
    static void missing(Store& s) { s.reset(); }
};

// A span of time as a datetime.timedelta: a non-negative one converts in
// (a negative one raises ValueError), and a Duration converts out at
// microsecond resolution (OverflowError past timedelta's range).
bool duration_from_py(PyObject* o, Duration& out);
PyObject* duration_to_py(const Duration& d);

template <>
struct Arg<Duration> {
    using Store = Duration;
    static bool convert(PyObject* o, Store& out) { return duration_from_py(o, out); }
    static Duration pass(Store& s) { return s; }
};

// A parameter that may be left out (declared "name="), but that converts as
// T when given: unlike std::optional<T>, an explicit None is not "left out"
// (so a number parameter refuses None).
template <class T>
struct Omittable {
    std::optional<T> value;
    T value_or(T fallback) const { return value ? *value : fallback; }
};

template <class T>
struct Arg<Omittable<T>> {
    using Inner = Arg<T>;
    using Store = std::optional<typename Inner::Store>;
    static bool convert(PyObject* o, Store& out) {
        out.emplace();
        return Inner::convert(o, *out);
    }
    static Omittable<T> pass(Store& s) {
        if (!s) return {};
        return Omittable<T>{T(Inner::pass(*s))};
    }
    static void missing(Store& s) { s.reset(); }
};

// Refuses str (and bytes) where a list is declared; takes any other sequence.
bool sequence_items(PyObject* o, Ref& fast);

template <class T>
struct Arg<std::vector<T>> {
    using Store = std::vector<T>;
    static bool convert(PyObject* o, Store& out) {
        Ref fast;
        if (!sequence_items(o, fast)) return false;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
        PyObject** items = PySequence_Fast_ITEMS(fast.get());
        out.clear();
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            typename Arg<T>::Store s{};
            if (!Arg<T>::convert(items[i], s)) return false;
            out.emplace_back(Arg<T>::pass(s));
        }
        return true;
    }
    static Store& pass(Store& s) { return s; }
};

// Binary data: bytes, bytearray or a sequence of ints in 0..255; never str.
struct Bytes {
    std::vector<std::uint8_t> data;
};

template <>
struct Arg<Bytes> {
    using Store = Bytes;
    static bool convert(PyObject* o, Store& out);
    static Bytes& pass(Store& s) { return s; }
};

// A bytes object only (not bytearray, not a sequence), read in place.
struct BytesObject {
    std::string_view data;
};

template <>
struct Arg<BytesObject> {
    using Store = BytesObject;
    static bool convert(PyObject* o, Store& out) {
        if (!PyBytes_Check(o)) {
            type_error_for(o, "bytes");
            return false;
        }
        out.data = std::string_view(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
        return true;
    }
    static BytesObject& pass(Store& s) { return s; }
};

bool dict_items(PyObject* o);

template <class M>
struct MapArg {
    using K = typename M::key_type;
    using V = typename M::mapped_type;
    using Store = M;
    static bool convert(PyObject* o, Store& out) {
        if (!dict_items(o)) return false;
        out.clear();
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &k, &v)) {
            typename Arg<K>::Store ks{};
            typename Arg<V>::Store vs{};
            if (!Arg<K>::convert(k, ks) || !Arg<V>::convert(v, vs)) return false;
            out.insert_or_assign(K(Arg<K>::pass(ks)), V(Arg<V>::pass(vs)));
        }
        return true;
    }
    static Store& pass(Store& s) { return s; }
};

template <class K, class V, class C, class A>
struct Arg<std::map<K, V, C, A>> : MapArg<std::map<K, V, C, A>> {};
template <class K, class V, class H, class E, class A>
struct Arg<std::unordered_map<K, V, H, E, A>> : MapArg<std::unordered_map<K, V, H, E, A>> {};

// A set from a Python set or frozenset only: a list or tuple is refused,
// since its order and repeats would mean nothing once collected.
template <class T, class H, class E, class A>
struct Arg<std::unordered_set<T, H, E, A>> {
    using Store = std::unordered_set<T, H, E, A>;
    static bool convert(PyObject* o, Store& out) {
        if (!PyAnySet_Check(o)) {
            type_error_for(o, "set");
            return false;
        }
        out.clear();
        Ref it(PyObject_GetIter(o));
        if (!it) return false;
        while (PyObject* item = PyIter_Next(it.get())) {
            Ref held(item);
            typename Arg<T>::Store s{};
            if (!Arg<T>::convert(item, s)) return false;
            out.emplace(Arg<T>::pass(s));
        }
        return !PyErr_Occurred();
    }
    static Store& pass(Store& s) { return s; }
};

// An object of one of the library's classes, borrowed shared for the call.
template <class T>
struct BoxArg {
    struct Store {
        Borrow borrow;
        T* value = nullptr;
    };
    static bool convert(PyObject* o, Store& out) {
        if (!is_instance<T>(o)) {
            type_error_for(o, TypeSlot<T>::type ? _PyType_Name(TypeSlot<T>::type) : "object");
            return false;
        }
        auto* b = box_of<T>(o);
        if (!out.borrow.acquire(b, Mode::Shared)) return false;
        out.value = &b->value;
        return true;
    }
    static const T& pass(Store& s) { return *s.value; }
};

// ---------------------------------------------------------------------------
// Result conversion. `ToPy<R>::convert(R&&)` returns a new reference or
// nullptr with an exception set.

PyObject* str_to_py(std::string_view s);

template <class R, class = void>
struct ToPy;

template <>
struct ToPy<bool> {
    static PyObject* convert(bool v) { return Py_NewRef(v ? Py_True : Py_False); }
};
template <class T>
    requires(std::integral<T> && !std::same_as<T, bool>)
struct ToPy<T> {
    static PyObject* convert(T v) {
        if constexpr (std::is_signed_v<T>) {
            return PyLong_FromLongLong(v);
        } else {
            return PyLong_FromUnsignedLongLong(v);
        }
    }
};
template <class T>
    requires std::floating_point<T>
struct ToPy<T> {
    static PyObject* convert(T v) { return PyFloat_FromDouble(static_cast<double>(v)); }
};
template <>
struct ToPy<std::string> {
    static PyObject* convert(const std::string& v) { return str_to_py(v); }
};
template <>
struct ToPy<std::string_view> {
    static PyObject* convert(std::string_view v) { return str_to_py(v); }
};
template <>
struct ToPy<const char*> {
    static PyObject* convert(const char* v) { return str_to_py(v); }
};
template <>
struct ToPy<Duration> {
    static PyObject* convert(const Duration& d) { return duration_to_py(d); }
};
template <>
struct ToPy<Ref> {
    static PyObject* convert(Ref v) { return v.release(); }
};
// A new reference made by the binding itself (nullptr: exception set).
template <>
struct ToPy<PyObject*> {
    static PyObject* convert(PyObject* v) { return v; }
};
template <class T>
struct ToPy<std::optional<T>> {
    template <class O>
    static PyObject* convert(O&& v) {
        if (!v) Py_RETURN_NONE;
        return ToPy<T>::convert(*std::forward<O>(v));
    }
};
template <class T, class A>
struct ToPy<std::vector<T, A>> {
    template <class Vec>
    static PyObject* convert(Vec&& v) {
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
        if (!list) return nullptr;
        Py_ssize_t i = 0;
        for (auto& item : v) {
            PyObject* o;
            if constexpr (std::is_rvalue_reference_v<Vec&&>) {
                o = ToPy<T>::convert(std::move(item));
            } else {
                o = ToPy<T>::convert(item);
            }
            if (!o) {
                Py_DECREF(list);
                return nullptr;
            }
            PyList_SET_ITEM(list, i++, o);
        }
        return list;
    }
};
template <class T, class H, class E, class A>
struct ToPy<std::unordered_set<T, H, E, A>> {
    template <class Set>
    static PyObject* convert(Set&& v) {
        Ref set(PySet_New(nullptr));
        if (!set) return nullptr;
        for (const auto& item : v) {
            Ref o(ToPy<T>::convert(item));
            if (!o || PySet_Add(set.get(), o.get()) < 0) return nullptr;
        }
        return set.release();
    }
};
template <class M>
struct MapToPy {
    template <class Map>
    static PyObject* convert(Map&& m) {
        Ref dict(PyDict_New());
        if (!dict) return nullptr;
        for (auto& [k, v] : m) {
            Ref ko(ToPy<std::remove_cvref_t<decltype(k)>>::convert(k));
            if (!ko) return nullptr;
            Ref vo(ToPy<std::remove_cvref_t<decltype(v)>>::convert(v));
            if (!vo || PyDict_SetItem(dict.get(), ko.get(), vo.get()) < 0) return nullptr;
        }
        return dict.release();
    }
};
template <class K, class V, class C, class A>
struct ToPy<std::map<K, V, C, A>> : MapToPy<std::map<K, V, C, A>> {};
template <class K, class V, class H, class E, class A>
struct ToPy<std::unordered_map<K, V, H, E, A>> : MapToPy<std::unordered_map<K, V, H, E, A>> {};

template <class T>
struct ToPy<Result<T>> {
    template <class Res>
    static PyObject* convert(Res&& r) {
        if (!r) {
            raise_error(r.error());
            return nullptr;
        }
        if constexpr (std::is_void_v<T>) {
            Py_RETURN_NONE;
        } else {
            return ToPy<T>::convert(*std::forward<Res>(r));
        }
    }
};

template <class T>
struct BoxToPy {
    template <class V>
    static PyObject* convert(V&& v) {
        return make_box<T>(std::forward<V>(v));
    }
};

// Makes T a class of the library: objects of it convert both ways.
#define ZELK_PY_CLASS(T)                                      \
    template <>                                               \
    struct zelk::py::Arg<T> : zelk::py::BoxArg<T> {};         \
    template <>                                               \
    struct zelk::py::ToPy<T> : zelk::py::BoxToPy<T> {}

template <class R>
PyObject* to_py(R&& r) {
    return ToPy<std::remove_cvref_t<R>>::convert(std::forward<R>(r));
}

// ---------------------------------------------------------------------------
// Invocation

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
    using Ret = R;
    using Args = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
};
template <class R, class... A>
struct FnTraits<R (*)(A...) noexcept> : FnTraits<R (*)(A...)> {};

template <class T>
using ArgOf = Arg<std::remove_cvref_t<T>>;

template <class A>
concept HasMissing = requires(typename ArgOf<A>::Store& s) { ArgOf<A>::missing(s); };

template <class A>
bool convert_param(PyObject* o, typename ArgOf<A>::Store& s, const char* name) {
    if (!o) {
        if constexpr (HasMissing<A>) {
            ArgOf<A>::missing(s);
        }
        return true;
    }
    if (ArgOf<A>::convert(o, s)) return true;
    wrap_arg_error(name);
    return false;
}

// Calls `f` and converts what it returns; turns C++ exceptions into Python ones.
// A thread that Python ends while `f` runs Python code (it took the lock
// back after finalization began: pthread_exit's forced unwind) parks here:
// the unwind cannot go on through this noexcept frame.
template <class F>
PyObject* guarded(F&& f) noexcept {
    try {
        using R = std::invoke_result_t<F>;
        if constexpr (std::is_void_v<R>) {
            f();
            Py_RETURN_NONE;
        } else {
            return to_py(f());
        }
    } catch (abi::__forced_unwind&) {
        interpreter_exit::park();
    } catch (const ErrorAlreadySet&) {
        return nullptr;
    } catch (const ZELKError& e) {
        raise_error(e);
    } catch (const std::exception& e) {
        raise_fault(e.what());
    } catch (...) {
        raise_fault("unknown C++ exception");
    }
    return nullptr;
}

template <class Tuple, std::size_t Skip, class Seq>
struct StoresOf;
template <class Tuple, std::size_t Skip, std::size_t... I>
struct StoresOf<Tuple, Skip, std::index_sequence<I...>> {
    using type = std::tuple<typename ArgOf<std::tuple_element_t<I + Skip, Tuple>>::Store...>;
};

// Converts av[0..n) into the parameters of Fn from index Skip on, then calls
// Fn(prefix..., converted...).
template <auto Fn, std::size_t Skip, const ParamInfo* Params, class... Prefix>
PyObject* convert_and_call(PyObject* const* av, Prefix&&... prefix) {
    using Tr = FnTraits<decltype(Fn)>;
    using Tuple = typename Tr::Args;
    constexpr std::size_t N = Tr::arity - Skip;
    using Seq = std::make_index_sequence<N>;
    typename StoresOf<Tuple, Skip, Seq>::type stores{};
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> PyObject* {
        bool ok = (convert_param<std::tuple_element_t<I + Skip, Tuple>>(av[I], std::get<I>(stores),
                                                                          Params[I].name) &&
                   ...);
        if (!ok) return nullptr;
        return guarded([&]() -> decltype(auto) {
            return Fn(std::forward<Prefix>(prefix)...,
                      ArgOf<std::tuple_element_t<I + Skip, Tuple>>::pass(std::get<I>(stores))...);
        });
    }(Seq{});
}

template <Name... Ps>
struct ParamTable {
    static constexpr ParamInfo value[sizeof...(Ps) ? sizeof...(Ps) : 1] = {{Ps.c_str(), Ps.optional}...};
};
template <>
struct ParamTable<> {
    static constexpr ParamInfo value[1] = {{nullptr, false}};
};

template <class Self>
struct SelfTraits {
    using T = std::remove_cvref_t<Self>;
    static constexpr Mode mode =
        std::is_const_v<std::remove_reference_t<Self>> ? Mode::Shared : Mode::Exclusive;
};

// Arguments in parameter order: the vectorcall array itself when the call
// passed exactly the parameters by position, else `slots` filled by the
// slow matcher; nullptr with TypeError set when matching failed.
template <std::size_t N>
PyObject* const* matched(const char* fname, const ParamInfo* params, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, PyObject** slots) {
    if (!kwnames && nargs == static_cast<Py_ssize_t>(N)) return args;
    return match_fastcall(fname, params, N, args, nargs, kwnames, slots) ? slots : nullptr;
}

// Instance method: Fn(const T& or T&, params...), or with WithObj
// Fn(PyObject* self, const T& or T&, params...) for methods that need their
// Python object.
template <bool WithObj, Name FName, auto Fn, Name... Ps>
struct MethodOf {
    static constexpr std::size_t Skip = WithObj ? 2 : 1;
    using Tr = FnTraits<decltype(Fn)>;
    using SelfT = std::tuple_element_t<Skip - 1, typename Tr::Args>;
    using T = typename SelfTraits<SelfT>::T;
    static constexpr std::size_t N = sizeof...(Ps);
    static_assert(Tr::arity == N + Skip, "parameter names must match the function's parameters");
    static constexpr const ParamInfo* params = ParamTable<Ps...>::value;

    static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        PyObject* slots[N ? N : 1];
        PyObject* const* av = matched<N>(FName.c_str(), params, args, nargs, kwnames, slots);
        if (!av) return nullptr;
        auto* b = box_of<T>(self);
        Borrow borrow;
        if (!borrow.acquire(b, SelfTraits<SelfT>::mode)) return nullptr;
        if constexpr (WithObj) {
            return convert_and_call<Fn, Skip, params>(av, self, b->value);
        } else {
            return convert_and_call<Fn, Skip, params>(av, b->value);
        }
    }
};

template <Name FName, auto Fn, Name... Ps>
using Method = MethodOf<false, FName, Fn, Ps...>;
template <Name FName, auto Fn, Name... Ps>
using ObjMethod = MethodOf<true, FName, Fn, Ps...>;

// Static method: Fn(params...).
template <Name FName, auto Fn, Name... Ps>
struct StaticMethod {
    using Tr = FnTraits<decltype(Fn)>;
    static constexpr std::size_t N = sizeof...(Ps);
    static_assert(Tr::arity == N, "parameter names must match the function's parameters");
    static constexpr const ParamInfo* params = ParamTable<Ps...>::value;

    static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        PyObject* slots[N ? N : 1];
        PyObject* const* av = matched<N>(FName.c_str(), params, args, nargs, kwnames, slots);
        if (!av) return nullptr;
        return convert_and_call<Fn, 0, params>(av);
    }
};

// Constructor: Fn(params...) -> T or Result<T>; tp_new of the class.
template <class T, auto Fn, Name... Ps>
struct Init {
    using Tr = FnTraits<decltype(Fn)>;
    static constexpr std::size_t N = sizeof...(Ps);
    static_assert(Tr::arity == N, "parameter names must match the function's parameters");
    static constexpr const ParamInfo* params = ParamTable<Ps...>::value;

    static PyObject* build(PyTypeObject* type, T&& v) { return make_box_in<T>(type, std::move(v)); }

    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
        PyObject* slots[N ? N : 1];
        PyObject* const* av;
        Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        if ((kwargs && PyDict_GET_SIZE(kwargs)) || nargs != static_cast<Py_ssize_t>(N)) {
            if (!match_tuple(_PyType_Name(type), params, N, args, kwargs, slots)) return nullptr;
            av = slots;
        } else {
            av = &PyTuple_GET_ITEM(args, 0);
        }
        return convert_and_call<Init::construct, 1, params>(av, type);
    }

private:
    template <class... A>
    static Ref construct_impl(PyTypeObject* type, A&&... a) {
        using R = std::remove_cvref_t<decltype(Fn(std::forward<A>(a)...))>;
        if constexpr (std::is_same_v<R, Result<T>>) {
            auto r = Fn(std::forward<A>(a)...);
            if (!r) {
                raise_error(r.error());
                throw ErrorAlreadySet{};
            }
            PyObject* o = make_box_in<T>(type, std::move(*r));
            if (!o) throw ErrorAlreadySet{};
            return Ref(o);
        } else {
            PyObject* o = make_box_in<T>(type, Fn(std::forward<A>(a)...));
            if (!o) throw ErrorAlreadySet{};
            return Ref(o);
        }
    }

    template <class Tuple>
    struct Constructor;
    template <class... A>
    struct Constructor<std::tuple<A...>> {
        static Ref call(PyTypeObject* type, A... a) { return construct_impl(type, std::forward<A>(a)...); }
    };

public:
    static constexpr auto construct = &Constructor<typename Tr::Args>::call;
};

// Property getter: Fn(const T&) -> R.
template <auto Fn>
struct Getter {
    using T = typename SelfTraits<std::tuple_element_t<0, typename FnTraits<decltype(Fn)>::Args>>::T;
    static PyObject* get(PyObject* self, void*) {
        auto* b = box_of<T>(self);
        Borrow borrow;
        if (!borrow.acquire(b, Mode::Shared)) return nullptr;
        return guarded([&]() -> decltype(auto) { return Fn(b->value); });
    }
};

int delete_refused();

// Property setter: Fn(T&, V). Converts the value first, then borrows.
template <Name PName, auto Fn>
struct Setter {
    using Tr = FnTraits<decltype(Fn)>;
    using T = typename SelfTraits<std::tuple_element_t<0, typename Tr::Args>>::T;
    using V = std::tuple_element_t<1, typename Tr::Args>;
    static int set(PyObject* self, PyObject* value, void*) {
        if (!value) return delete_refused();
        typename ArgOf<V>::Store s{};
        if (!ArgOf<V>::convert(value, s)) {
            wrap_arg_error(PName.c_str());
            return -1;
        }
        auto* b = box_of<T>(self);
        Borrow borrow;
        if (!borrow.acquire(b, Mode::Exclusive)) return -1;
        PyObject* r = guarded([&]() -> decltype(auto) { return Fn(b->value, ArgOf<V>::pass(s)); });
        if (!r) return -1;
        Py_DECREF(r);
        return 0;
    }
};

// Reading and writing one data member, for records whose fields are
// properties or get_/set_ methods:
//   .property<"port", &MemberOf<&Config::port>::get, &MemberOf<&Config::port>::set>(doc)
template <auto M>
struct MemberOf;
template <class C, class V, V C::*M>
struct MemberOf<M> {
    static V get(const C& c) { return c.*M; }
    static void set(C& c, V v) { c.*M = std::move(v); }
};

// Unary slots that read the object (__str__, __repr__, __len__).
template <auto Fn>
struct Unary {
    using T = typename SelfTraits<std::tuple_element_t<0, typename FnTraits<decltype(Fn)>::Args>>::T;
    static PyObject* call(PyObject* self) {
        auto* b = box_of<T>(self);
        Borrow borrow;
        if (!borrow.acquire(b, Mode::Shared)) return nullptr;
        return guarded([&]() -> decltype(auto) { return Fn(b->value); });
    }
    static Py_ssize_t len(PyObject* self) {
        PyObject* r = call(self);
        if (!r) return -1;
        Py_ssize_t n = PyLong_AsSsize_t(r);
        Py_DECREF(r);
        return n;
    }
};

// __getitem__ with one converted parameter.
template <auto Fn, Name PName>
struct Subscript {
    using Tr = FnTraits<decltype(Fn)>;
    using T = typename SelfTraits<std::tuple_element_t<0, typename Tr::Args>>::T;
    static constexpr const ParamInfo* params = ParamTable<PName>::value;
    static PyObject* call(PyObject* self, PyObject* key) {
        auto* b = box_of<T>(self);
        Borrow borrow;
        if (!borrow.acquire(b, Mode::Shared)) return nullptr;
        PyObject* av[1] = {key};
        return convert_and_call<Fn, 1, params>(av, b->value);
    }
};

// ---------------------------------------------------------------------------
// Classes

struct ClassParts;  // defined in frame.cpp

// Builds one class object. Arrays handed to CPython live for the process:
// class objects are never released.
class ClassCore {
public:
    ClassCore(const char* name, std::size_t basicsize, destructor dealloc);
    ClassCore(const ClassCore&) = delete;
    ClassCore& operator=(const ClassCore&) = delete;
    ~ClassCore();

    // The class docstring: "<signature>\n--\n\n<description>" or free text.
    void doc(const char* text);
    void subclassable();
    void base(PyTypeObject* base);
    void add_method(const char* name, void* fn, int flags, const char* doc);
    void add_getset(const char* name, getter g, setter s, const char* doc, void* closure = nullptr);
    void slot(int id, void* fn);
    void tp_new(newfunc fn);
    bool has_slot(int id) const;
    // Creates the class; nullptr with an exception set on failure.
    PyTypeObject* create();

private:
    ClassParts* parts_;
};

// The value's destructor may drop Python references (finalizers run) or
// let the lock go: a thread Python ends meanwhile parks here.
template <class T>
void dealloc_box(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    auto* b = box_of<T>(o);
    if (b->constructed) {
        interpreter_exit::python_code([b] { b->value.~T(); });
        b->constructed = false;
    }
    tp->tp_free(o);
    interpreter_exit::python_code([tp] { Py_DECREF(tp); });
}

template <class T>
class ClassBuilder {
public:
    explicit ClassBuilder(const char* name) : core_(name, sizeof(Box<T>), &dealloc_box<T>) {}

    ClassBuilder& doc(const char* text) {
        core_.doc(text);
        return *this;
    }
    ClassBuilder& subclassable() {
        core_.subclassable();
        return *this;
    }
    ClassBuilder& base(PyTypeObject* b) {
        core_.base(b);
        return *this;
    }
    template <auto Fn, Name... Ps>
    ClassBuilder& init() {
        core_.tp_new(&Init<T, Fn, Ps...>::tp_new);
        return *this;
    }
    template <Name FName, auto Fn, Name... Ps>
    ClassBuilder& method(const char* doc) {
        core_.add_method(FName.c_str(), reinterpret_cast<void*>(&Method<FName, Fn, Ps...>::call),
                         METH_FASTCALL | METH_KEYWORDS, doc);
        return *this;
    }
    template <Name FName, auto Fn, Name... Ps>
    ClassBuilder& obj_method(const char* doc) {
        core_.add_method(FName.c_str(), reinterpret_cast<void*>(&ObjMethod<FName, Fn, Ps...>::call),
                         METH_FASTCALL | METH_KEYWORDS, doc);
        return *this;
    }
    template <Name FName, auto Fn, Name... Ps>
    ClassBuilder& static_method(const char* doc) {
        core_.add_method(FName.c_str(), reinterpret_cast<void*>(&StaticMethod<FName, Fn, Ps...>::call),
                         METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc);
        return *this;
    }
    template <Name PName, auto Get>
    ClassBuilder& property(const char* doc = nullptr) {
        core_.add_getset(PName.c_str(), &Getter<Get>::get, nullptr, doc);
        return *this;
    }
    template <Name PName, auto Get, auto Set>
    ClassBuilder& property(const char* doc = nullptr) {
        core_.add_getset(PName.c_str(), &Getter<Get>::get, &Setter<PName, Set>::set, doc);
        return *this;
    }
    // A data member of T as a property: read-write, or read-only.
    template <Name PName, auto Member>
    ClassBuilder& field(const char* doc = nullptr) {
        return property<PName, &MemberOf<Member>::get, &MemberOf<Member>::set>(doc);
    }
    template <Name PName, auto Member>
    ClassBuilder& readonly_field(const char* doc = nullptr) {
        return property<PName, &MemberOf<Member>::get>(doc);
    }
    ClassBuilder& raw_getset(const char* name, getter g, setter s, void* closure, const char* doc = nullptr) {
        core_.add_getset(name, g, s, doc, closure);
        return *this;
    }
    template <auto Fn>
    ClassBuilder& str() {
        core_.slot(Py_tp_str, reinterpret_cast<void*>(&Unary<Fn>::call));
        return *this;
    }
    template <auto Fn>
    ClassBuilder& repr() {
        core_.slot(Py_tp_repr, reinterpret_cast<void*>(&Unary<Fn>::call));
        return *this;
    }
    template <auto Fn>
    ClassBuilder& len() {
        core_.slot(Py_sq_length, reinterpret_cast<void*>(&Unary<Fn>::len));
        return *this;
    }
    template <auto Fn, Name PName>
    ClassBuilder& getitem() {
        core_.slot(Py_mp_subscript, reinterpret_cast<void*>(&Subscript<Fn, PName>::call));
        return *this;
    }
    ClassBuilder& slot(int id, void* fn) {
        core_.slot(id, fn);
        return *this;
    }
    ClassBuilder& raw_new(newfunc fn) {
        core_.tp_new(fn);
        return *this;
    }
    bool has_slot(int id) const { return core_.has_slot(id); }

    // Creates the class; the first class made for T becomes T's class.
    PyTypeObject* create() {
        PyTypeObject* t = core_.create();
        if (t && !TypeSlot<T>::type) TypeSlot<T>::type = t;
        return t;
    }

private:
    ClassCore core_;
};

// Sets a class attribute of a class built here (bypasses immutability).
bool set_class_attr(PyTypeObject* type, const char* name, PyObject* value);

// `__match_args__`: a tuple of the given field names.
bool set_match_args(PyTypeObject* type, std::initializer_list<const char*> names);

// ---------------------------------------------------------------------------
// Enumerations without data: a class whose named values are class attributes
// created once; int() gives the value; repr "Class.Variant".

template <class E>
struct EnumInfo {
    static inline const char* class_name = nullptr;
    static inline std::vector<std::pair<E, const char*>> names;
    static const char* name_of(E v) {
        for (auto& [e, n] : names)
            if (e == v) return n;
        return "?";
    }
};

template <class E>
PyObject* enum_int(PyObject* self) {
    return PyLong_FromLongLong(static_cast<long long>(box_of<E>(self)->value));
}

template <class E>
PyObject* enum_repr(PyObject* self) {
    return PyUnicode_FromFormat("%s.%s", EnumInfo<E>::class_name, EnumInfo<E>::name_of(box_of<E>(self)->value));
}

template <class E>
class EnumBuilder {
public:
    EnumBuilder(const char* name, std::initializer_list<std::pair<E, const char*>> values)
        : cls_(name), values_(values) {
        EnumInfo<E>::class_name = name;
        EnumInfo<E>::names.assign(values.begin(), values.end());
        cls_.slot(Py_nb_int, reinterpret_cast<void*>(&enum_int<E>));
    }
    // The class, for methods and slots of its own; a repr set here replaces
    // the usual "Class.Variant".
    ClassBuilder<E>& cls() { return cls_; }

    PyTypeObject* create() {
        if (!cls_.has_slot(Py_tp_repr)) cls_.slot(Py_tp_repr, reinterpret_cast<void*>(&enum_repr<E>));
        PyTypeObject* t = cls_.create();
        if (!t) return nullptr;
        for (auto& [v, n] : values_) {
            Ref o(make_box_in<E>(t, v));
            if (!o || !set_class_attr(t, n, o.get())) return nullptr;
        }
        return t;
    }

private:
    ClassBuilder<E> cls_;
    std::vector<std::pair<E, const char*>> values_;
};

template <class E>
    requires std::is_enum_v<E>
struct Arg<E> : BoxArg<E> {};
template <class E>
    requires std::is_enum_v<E>
struct ToPy<E> : BoxToPy<E> {};

// ---------------------------------------------------------------------------
// Enumerations with data: a base class and one final class per variant,
// reached only as class attributes of the base. Variant objects share the
// base's object layout (Box<T>).

struct VariantSpec {
    const char* name;                  // variant name: "Io"
    std::vector<const char*> fields;   // constructor/property names in order
    bool tuple_like;                   // __len__ / __getitem__ over the fields
    std::string doc;                   // "ZELKError_Io(_0)\n--\n\n"
};

struct VariantHooks {
    // Builds the value of variant `index` from its matched arguments (all
    // present); returns a new object of `type` or nullptr with an exception set.
    PyObject* (*construct)(PyTypeObject* type, int index, PyObject* const* args);
    // Reads field `field` of the value held by `self` (new reference).
    PyObject* (*field)(PyObject* self, int field);
};

// Creates the variant classes ("<Base>_<Variant>") under `base`, sets them
// as class attributes of `base` in order and returns them.
std::vector<PyTypeObject*> make_variant_classes(PyTypeObject* base, std::size_t basicsize, destructor dealloc,
                                                const std::vector<VariantSpec>& specs, VariantHooks hooks);

}  // namespace zelk::py
