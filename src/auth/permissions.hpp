// Role-based access control in process memory: permissions, roles, and the
// roles assigned to each user. A user is granted a permission when one of
// the user's roles lists its id, or lists "*" (the whole id, no pattern).
// Ids of every kind are whole texts compared byte for byte.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/sharded_lock.hpp"

namespace zelk {

struct ZELKPermission {
    std::string id;
    std::string name;
    std::string description;
    std::string resource;
    std::string action;

    // "resource:action".
    static std::string default_id(std::string_view resource, std::string_view action);
};

struct ZELKRole {
    std::string id;
    std::string name;
    std::string description;
    std::unordered_set<std::string> permissions;
    bool is_system = false;

    // The name in lower case (full Unicode mapping), each space an underscore.
    static std::string default_id(std::string_view name);
};

class ZELKPermissionManager {
public:
    static constexpr std::string_view kWildcard = "*";

    // A manager holding the two system roles "admin" (every permission) and
    // "user"; no permissions and no assignments.
    ZELKPermissionManager();

    std::optional<ZELKRole> get_role(std::string_view role_id) const;
    std::vector<ZELKRole> list_roles() const;
    // Files the role under its id, replacing any role of that id (a system
    // role included).
    void create_role(ZELKRole role);
    // False for an unknown id and for a system role; removing a role also
    // takes its id out of every user's set (users keep their entry).
    bool delete_role(std::string_view role_id);

    std::optional<ZELKPermission> get_permission(std::string_view permission_id) const;
    std::vector<ZELKPermission> list_permissions() const;
    void create_permission(ZELKPermission permission);
    bool delete_permission(std::string_view permission_id);

    // True when the role exists and was new to the user's set.
    bool assign_role_to_user(std::string_view user_id, std::string_view role_id);
    // True when the user held the role; an emptied set removes the user's entry.
    bool remove_role_from_user(std::string_view user_id, std::string_view role_id);
    // The user's roles that have a record, and the union of their permission
    // ids ("*" listed as it is).
    std::vector<ZELKRole> get_user_roles(std::string_view user_id) const;
    std::vector<std::string> get_user_permissions(std::string_view user_id) const;
    bool has_permission(std::string_view user_id, std::string_view permission_id) const;
    // Each id a full check; an empty list gives false (any) or true (all).
    bool has_any_permission(std::string_view user_id, const std::vector<std::string>& permission_ids) const;
    bool has_all_permissions(std::string_view user_id, const std::vector<std::string>& permission_ids) const;

private:
    struct Stores;
    std::shared_ptr<Stores> stores_;
};

}  // namespace zelk
