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

// Makes a Python class with a name and a docstring and nothing else: no init, method or property
// is added before create(). Python code can refer to such a class but gets no way here to build an
// object or read its fields. The record entries in bind_database_orm all go through this template,
// so giving one of them behaviour means replacing its entry with a create function of its own, as
// the enumerations have.
template <class T>
PyTypeObject* name_only(const char* name, const char* doc) {
    return ClassBuilder<T>(name).doc(doc).create();
}

PyTypeObject* create_logical() {
    // Each pair ties a C++ enumerator to the name Python sees. The compiler does not check the
    // strings against the enumerators, so a new enumerator stays unknown to Python until a pair is
    // added here.
    EnumBuilder<LogicalOperator> b("LogicalOperator", {{LogicalOperator::And, "And"},
                                                       {LogicalOperator::Or, "Or"},
                                                       {LogicalOperator::Not, "Not"}});
    // cls() reaches the class under construction, so the docstring has to be set before create()
    // finishes the type.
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
    // Pairs a class name with the function that makes it. The records need a lambda to pass
    // arguments to name_only; the enumerations' functions take none and are listed by address. A
    // record's name appears both here and in the call, and the two are kept alike.
    static const ClassMaker kMakers[] = {
        {"ColumnDefinition",
         [] { return name_only<orm::ColumnDefinition>("ColumnDefinition", "A column definition."); }},
        {"IndexDefinition", [] { return name_only<orm::IndexDefinition>("IndexDefinition", "An index definition."); }},
        {"ForeignKeyDefinition",
         [] { return name_only<orm::ForeignKeyDefinition>("ForeignKeyDefinition", "A foreign-key definition."); }},
        {"TableDefinition", [] { return name_only<orm::TableDefinition>("TableDefinition", "A table definition."); }},
        {"ComparisonOperator", &create_comparison},
        {"LogicalOperator", &create_logical},
        {"Criteria", [] { return name_only<orm::Criteria>("Criteria", "A query criterion."); }},
        {"JoinClause", [] { return name_only<orm::JoinClause>("JoinClause", "A join clause."); }},
        {"SortOrder", [] { return name_only<orm::SortOrder>("SortOrder", "A sort order."); }},
        {"Pagination", [] { return name_only<orm::Pagination>("Pagination", "A page of results."); }},
        {"QueryBuilder", [] { return name_only<orm::QueryBuilder>("QueryBuilder", "A query builder."); }},
        {"JoinType", &create_join},
        {"ZELKDatabaseMigration",
         [] { return name_only<ZELKDatabaseMigration>("ZELKDatabaseMigration", "A database migration."); }},
    };
    // One slot per maker, sized from kMakers so that the two cannot drift apart. Being static, the
    // slots start as null and outlive the call.
    static PyTypeObject* made[std::size(kMakers)] = {};
    return add_classes(registry, kMakers, made);
}

}  // namespace zelk::py
