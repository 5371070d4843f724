// The names of a query and schema layer that Python can use as constants.
// Nothing in the library builds or reads a query, schema or migration from
// them: the record types are names only.
#pragma once

#include <cstdint>

namespace zelk::orm {

enum class LogicalOperator : std::uint8_t { And = 0, Or = 1, Not = 2 };

enum class ComparisonOperator : std::uint8_t {
    Equal = 0,
    NotEqual = 1,
    GreaterThan = 2,
    GreaterThanOrEqual = 3,
    LessThan = 4,
    LessThanOrEqual = 5,
    Like = 6,
    ILike = 7,
    In = 8,
    NotIn = 9,
    IsNull = 10,
    IsNotNull = 11,
    Between = 12,
};

enum class JoinType : std::uint8_t { Inner = 0, Left = 1, Right = 2, Full = 3 };

struct Criteria {};
struct QueryBuilder {};
struct JoinClause {};
struct Pagination {};
struct SortOrder {};
struct TableDefinition {};
struct ColumnDefinition {};
struct IndexDefinition {};
struct ForeignKeyDefinition {};

}  // namespace zelk::orm

namespace zelk {

struct ZELKDatabaseMigration {};

}  // namespace zelk
