// The query and schema vocabulary: three enumerations usable as named
// constants and ten record classes that are names only (no constructor).
#include "database/orm/vocabulary.hpp"
#include "py/database_parts.hpp"
#include "py/frame.hpp"

namespace zelk::py {

namespace {

using orm::ComparisonOperator;
using orm::JoinType;
using orm::LogicalOperator;

template <class T>
PyTypeObject* name_only(const char* name, const char* doc) {
    return ClassBuilder<T>(name).doc(doc).create();
}

PyTypeObject* create_logical() {
    EnumBuilder<LogicalOperator> b("LogicalOperator", {{LogicalOperator::And, "And"},
                                                       {LogicalOperator::Or, "Or"},
                                                       {LogicalOperator::Not, "Not"}});
    b.cls().doc("A logical operator: And, Or, Not.");
    return b.create();
}

PyTypeObject* create_comparison() {
    using C = ComparisonOperator;
    EnumBuilder<C> b("ComparisonOperator", {{C::Equal, "Equal"},
                                            {C::NotEqual, "NotEqual"},
                                            {C::GreaterThan, "GreaterThan"},
                                            {C::GreaterThanOrEqual, "GreaterThanOrEqual"},
                                            {C::LessThan, "LessThan"},
                                            {C::LessThanOrEqual, "LessThanOrEqual"},
                                            {C::Like, "Like"},
                                            {C::ILike, "ILike"},
                                            {C::In, "In"},
                                            {C::NotIn, "NotIn"},
                                            {C::IsNull, "IsNull"},
                                            {C::IsNotNull, "IsNotNull"},
                                            {C::Between, "Between"}});
    b.cls().doc("A comparison operator, Equal to Between.");
    return b.create();
}

PyTypeObject* create_join() {
    EnumBuilder<JoinType> b("JoinType", {{JoinType::Inner, "Inner"},
                                         {JoinType::Left, "Left"},
                                         {JoinType::Right, "Right"},
                                         {JoinType::Full, "Full"}});
    b.cls().doc("A join type: Inner, Left, Right, Full.");
    return b.create();
}

}  // namespace

bool bind_database_orm(ClassRegistry& registry) {
    static PyTypeObject* column_t = name_only<orm::ColumnDefinition>("ColumnDefinition", "A column definition.");
    static PyTypeObject* index_t = name_only<orm::IndexDefinition>("IndexDefinition", "An index definition.");
    static PyTypeObject* foreign_t =
        name_only<orm::ForeignKeyDefinition>("ForeignKeyDefinition", "A foreign-key definition.");
    static PyTypeObject* table_t = name_only<orm::TableDefinition>("TableDefinition", "A table definition.");
    static PyTypeObject* comparison_t = create_comparison();
    static PyTypeObject* logical_t = create_logical();
    static PyTypeObject* criteria_t = name_only<orm::Criteria>("Criteria", "A query criterion.");
    static PyTypeObject* join_clause_t = name_only<orm::JoinClause>("JoinClause", "A join clause.");
    static PyTypeObject* sort_t = name_only<orm::SortOrder>("SortOrder", "A sort order.");
    static PyTypeObject* page_t = name_only<orm::Pagination>("Pagination", "A page of results.");
    static PyTypeObject* query_t = name_only<orm::QueryBuilder>("QueryBuilder", "A query builder.");
    static PyTypeObject* join_t = create_join();
    static PyTypeObject* migration_t =
        name_only<ZELKDatabaseMigration>("ZELKDatabaseMigration", "A database migration.");
    return registry.add("ColumnDefinition", column_t) && registry.add("IndexDefinition", index_t) &&
           registry.add("ForeignKeyDefinition", foreign_t) && registry.add("TableDefinition", table_t) &&
           registry.add("ComparisonOperator", comparison_t) && registry.add("LogicalOperator", logical_t) &&
           registry.add("Criteria", criteria_t) && registry.add("JoinClause", join_clause_t) &&
           registry.add("SortOrder", sort_t) && registry.add("Pagination", page_t) &&
           registry.add("QueryBuilder", query_t) && registry.add("JoinType", join_t) &&
           registry.add("ZELKDatabaseMigration", migration_t);
}

}  // namespace zelk::py
