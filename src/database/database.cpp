/*
 * Default batch calls for drivers that do not supply their own: both pass a lambda over the
 * virtual single-statement call to one shared loop, which gathers the results in parameter order.
 * No transaction is opened around the loop.
 */
#include "database/database.hpp"

namespace zelk {

namespace {

template <class T, class Run>
Result<std::vector<T>> run_batch(const std::vector<DBParams>& param_sets, Run&& run) {
    std::vector<T> out;
    out.reserve(param_sets.size());
    for (const auto& params : param_sets) {
        auto r = run(params);
        // Results gathered so far are dropped, but the statements behind them have already run.
        if (!r) return Unexpected(std::move(r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace

Result<std::vector<std::uint64_t>> ZELKDatabase::batch_execute(std::string_view sql,
                                                               const std::vector<DBParams>& param_sets) {
    return run_batch<std::uint64_t>(param_sets, [&](const DBParams& p) { return execute_with_params(sql, p); });
}

Result<std::vector<ZELKDBResult>> ZELKDatabase::batch_query(std::string_view sql,
                                                            const std::vector<DBParams>& param_sets) {
    return run_batch<ZELKDBResult>(param_sets, [&](const DBParams& p) { return query_with_params(sql, p); });
}

}  // namespace zelk
