// The table repository's Python face. Each call waits on the pool and the
// statement with the interpreter lock released, then builds plain Python
// values from the rows: one dict per row, keys in byte order, a later
// column of the same name winning, absent and null values left out.
#include <algorithm>
#include <numeric>

#include "database/orm/repository.hpp"
#include "py/database.hpp"
#include "py/database_parts.hpp"

// Runs repository calls for Python and turns their rows into dicts. A query goes to the library
// through without_gil, and a failure is raised or handed on as a Result. Rows pass through
// RowDicts, which settles key order and duplicate names once per column list and then fills a dict
// for a row. Field values go through set_value and value_to_py, which call each other to follow
// nested arrays and objects. The PyObject pointers returned here are new references, and a null
// one means failure.
ZELK_PY_CLASS(zelk::ZELKPyORMRepository);

namespace zelk::py {

namespace {

using Repo = ZELKPyORMRepository;

PyObject* value_to_py(const DBValue& v);

// Sets `key` in `dict` to the value; a null value sets nothing.
bool set_value(PyObject* dict, PyObject* key, const DBValue& v) {
    // Leaving a value out is no failure, hence true; a row whose values are all null becomes an
    // empty dict.
    if (v.is_null()) return true;
    Ref o(value_to_py(v));
    return o && PyDict_SetItem(dict, key, o.get()) == 0;
}

PyObject* value_to_py(const DBValue& v) {
    using T = DBValue::value_t;
    switch (v.type()) {
        case T::boolean:
            return Py_NewRef(v.get<bool>() ? Py_True : Py_False);
        case T::number_integer:
            return PyLong_FromLongLong(v.get<std::int64_t>());
        case T::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            // 9223372036854775807 stays an int, while 9223372036854775808 comes out as the float
            // 9223372036854775808.0. Doubles of that size are 2048 apart, so neighbouring large
            // values can become equal in Python.
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return PyFloat_FromDouble(static_cast<double>(u));
            return PyLong_FromUnsignedLongLong(u);
        }
        case T::number_float:
            return PyFloat_FromDouble(v.get<double>());
        case T::string:
            return str_to_py(v.get_ref<const std::string&>());
        case T::array: {
            // Element i becomes a dict of one entry under the key "i".
            Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
            if (!list) return nullptr;
            Py_ssize_t i = 0;
            for (const auto& item : v) {
                // A dict is made even for a null item, so the list keeps its length: [7, null]
                // becomes [{"0": 7}, {}].
                Ref d(PyDict_New());
                Ref key(PyUnicode_FromFormat("%zd", i));
                if (!d || !key || !set_value(d.get(), key.get(), item)) return nullptr;
                // The list takes over the reference, hence release().
                PyList_SET_ITEM(list.get(), i++, d.release());
            }
            return list.release();
        }
        case T::object: {
            Ref d(PyDict_New());
            if (!d) return nullptr;
            for (const auto& [k, item] : v.items()) {
                Ref key(str_to_py(k));
                if (!key || !set_value(d.get(), key.get(), item)) return nullptr;
            }
            return d.release();
        }
        default:
            Py_RETURN_NONE;  // null is left out by the callers
    }
}

// The dict form of the rows that share one column list: the column names in
// byte order, each with the index of its last column, made once.
class RowDicts {
public:
    // With columns id, name, id the sorted order is 0, 2, 1. Index 0 opens the key id, index 2 has
    // the same name and replaces it, and index 1 opens name. The sort must be stable: it keeps
    // equal names in column order, which is what makes the last one win.
    explicit RowDicts(const ZELKDBRow::Columns& columns) {
        std::vector<std::size_t> order(columns.size());
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return columns[a] < columns[b]; });
        for (std::size_t i : order) {
            if (!keys_.empty() && columns[keys_.back().second] == columns[i]) {
                keys_.back().second = i;  // the later column wins
            } else {
                keys_.emplace_back(Ref(), i);
            }
        }
        for (auto& [key, index] : keys_) key = Ref(str_to_py(columns[index]));
    }

    // A constructor cannot return a failure, so a key that could not be made stays null and shows
    // up here. Call this before dict(), which uses the keys unchecked.
    bool ok() const {
        return std::all_of(keys_.begin(), keys_.end(), [](const auto& k) { return bool(k.first); });
    }

    // The row must have the column list given to the constructor, since the stored indexes go
    // straight into its values.
    PyObject* dict(const ZELKDBRow& row) const {
        Ref d(PyDict_New());
        if (!d) return nullptr;
        const auto& values = row.values();
        for (const auto& [key, index] : keys_) {
            if (values[index] && !set_value(d.get(), key.get(), *values[index])) return nullptr;
        }
        return d.release();
    }

private:
    std::vector<std::pair<Ref, std::size_t>> keys_;
};

PyObject* row_dict(const ZELKDBRow& row) {
    RowDicts dicts(row.columns());
    if (!dicts.ok()) return nullptr;
    return dicts.dict(row);
}

Result<Repo> make_repo(const ZELKDatabasePool& pool, std::string& table_name) {
    return Repo::create(pool, std::move(table_name));
}

PyObject* find_all(const Repo& r) {
    // The lambda runs without the interpreter lock, so it must not touch Python objects; the error
    // is raised once the lock is held again.
    auto result = without_gil([&] { return r.find_all(); });
    if (!result) {
        raise_error(result.error());
        return nullptr;
    }
    auto rows = std::move(*result).into_iter();
    Ref list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) return nullptr;
    std::optional<RowDicts> dicts;
    const ZELKDBRow::Columns* columns = nullptr;
    Py_ssize_t i = 0;
    for (const auto& row : rows) {
        // Addresses are compared, not names: rows that share one column list reuse the keys, while
        // an equal list stored elsewhere just has them built again.
        if (&row.columns() != columns) {
            columns = &row.columns();
            dicts.emplace(*columns);
            if (!dicts->ok()) return nullptr;
        }
        PyObject* d = dicts->dict(row);
        if (!d) return nullptr;
        PyList_SET_ITEM(list.get(), i++, d);
    }
    return list.release();
}

// Three outcomes: a failed query raises, no matching row gives None, and a match gives its dict.
// In the last line the first star unwraps the Result and the second the optional.
PyObject* find_by_id(const Repo& r, std::string_view id) {
    auto row = without_gil([&] { return r.find_by_id(id); });
    if (!row) {
        raise_error(row.error());
        return nullptr;
    }
    if (!*row) Py_RETURN_NONE;
    return row_dict(**row);
}

Result<std::int64_t> count(const Repo& r) {
    return without_gil([&] { return r.count(); });
}
// Bound as "delete", which is a C++ keyword and so cannot name a function here.
Result<void> remove(const Repo& r, std::string_view id) {
    return without_gil([&] { return r.remove(id); });
}
Result<bool> exists(const Repo& r, std::string_view id) {
    return without_gil([&] { return r.exists(id); });
}
std::string table_name(const Repo& r) { return r.table_name(); }

}  // namespace

bool bind_database_repository(ClassRegistry& registry) {
    static const ClassMaker kMakers[] = {
        {"ZELKPyORMRepository",
         [] {
             return ClassBuilder<Repo>("ZELKPyORMRepository")
                 .doc("ZELKPyORMRepository(pool, table_name)\n--\n\n")
                 .init<&make_repo, "pool", "table_name">()
                 .method<"find_all", &find_all>("find_all($self)\n--\n\n")
                 .method<"find_by_id", &find_by_id, "id">("find_by_id($self, id)\n--\n\n")
                 .method<"count", &count>("count($self)\n--\n\n")
                 .method<"delete", &remove, "id">("delete($self, id)\n--\n\n")
                 .method<"exists", &exists, "id">("exists($self, id)\n--\n\n")
                 .method<"get_table_name", &table_name>("get_table_name($self)\n--\n\n")
                 .create();
         }},
    };
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
