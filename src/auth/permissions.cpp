/*
 * Answers which permissions a user has through the roles assigned to them. Three sharded maps hold
 * the state: permission records, roles with their permission ids, and each user's set of role ids.
 * A check goes from the user's set to each role and looks for the wanted id or the wildcard there;
 * the permission records play no part in it. Assigning, removing and deleting roles are
 * coordinated by one further lock, so that a deleted role does not linger in a user's set.
 */
#include "auth/permissions.hpp"

#include <mutex>
#include <utility>

#include "core/text.hpp"

namespace zelk {

namespace {
// Built once as a std::string, so that has_permission needs no temporary for each role it looks
// at.
const std::string kWildcardText(ZELKPermissionManager::kWildcard);
}  // namespace

// "documents" and "read" give "documents:read". Neither part is trimmed or lower-cased, unlike the
// name in a role's default id.
std::string ZELKPermission::default_id(std::string_view resource, std::string_view action) {
    std::string id(resource);
    id.push_back(':');
    id += action;
    return id;
}

// "Content Editor" becomes "content_editor". Each space is replaced on its own, so two in a row
// give two underscores.
std::string ZELKRole::default_id(std::string_view name) {
    std::string id = text::to_lower(name);
    for (char& c : id)
        if (c == ' ') c = '_';
    return id;
}

struct ZELKPermissionManager::Stores {
    ZELKShardedLock<std::string, ZELKPermission> permissions;
    ZELKShardedLock<std::string, ZELKRole> roles;
    ZELKShardedLock<std::string, std::unordered_set<std::string>> user_roles;
    // Assignments hold it shared across their role check and their write;
    // a role deletion holds it exclusively across the removal and the sweep
    // of the users' sets. Without it an assignment overlapping a deletion
    // could leave the deleted id assigned, and a role created later under
    // that id would be granted silently.
    std::shared_mutex assignments;
};

// Seeds the two built-in roles. The "*" of "admin" is the wildcard that has_permission accepts for
// any id, and the closing true marks both as system roles, which delete_role refuses to remove.
ZELKPermissionManager::ZELKPermissionManager() : stores_(std::make_shared<Stores>()) {
    stores_->roles.insert("admin", ZELKRole{"admin", "Administrator", "Full system access", {"*"}, true});
    stores_->roles.insert("user", ZELKRole{"user",
                                           "User",
                                           "Standard user access",
                                           {"read:profile", "update:profile", "read:own_data"},
                                           true});
}

std::optional<ZELKRole> ZELKPermissionManager::get_role(std::string_view role_id) const {
    return stores_->roles.get(role_id);
}

std::vector<ZELKRole> ZELKPermissionManager::list_roles() const {
    return stores_->roles.collect_where([](const std::string&, const ZELKRole&) { return true; });
}

void ZELKPermissionManager::create_role(ZELKRole role) {
    std::string id = role.id;
    stores_->roles.insert(std::move(id), std::move(role));
}

bool ZELKPermissionManager::delete_role(std::string_view role_id) {
    std::unique_lock lock(stores_->assignments);
    std::string id(role_id);
    // The system test and the removal in one step on the role's shard.
    bool removed = stores_->roles.modify(id, [](std::optional<ZELKRole>& slot) {
        if (!slot || slot->is_system) return false;
        slot.reset();
        return true;
    });
    // An unknown or system role stops here, before the sweep, so its assignments stay untouched.
    if (!removed) return false;
    // Visits every user's set, so the cost grows with the number of users. A set may be left
    // empty, which the lookups below treat like having no roles.
    stores_->user_roles.modify_each([&](const std::string&, std::unordered_set<std::string>& roles) {
        roles.erase(id);
    });
    return true;
}

std::optional<ZELKPermission> ZELKPermissionManager::get_permission(std::string_view permission_id) const {
    return stores_->permissions.get(permission_id);
}

std::vector<ZELKPermission> ZELKPermissionManager::list_permissions() const {
    return stores_->permissions.collect_where([](const std::string&, const ZELKPermission&) { return true; });
}

void ZELKPermissionManager::create_permission(ZELKPermission permission) {
    std::string id = permission.id;
    stores_->permissions.insert(std::move(id), std::move(permission));
}

// Only the record goes. Roles carry permission ids as text of their own, so a role listing this id
// still grants it.
bool ZELKPermissionManager::delete_permission(std::string_view permission_id) {
    return stores_->permissions.remove(permission_id).has_value();
}

bool ZELKPermissionManager::assign_role_to_user(std::string_view user_id, std::string_view role_id) {
    std::shared_lock lock(stores_->assignments);
    std::string role(role_id);
    // The role must exist before it can be assigned; the lock taken above keeps a deletion from
    // slipping in between this check and the write.
    if (!stores_->roles.contains_key(role)) return false;
    // One step on the user's shard: no concurrent change of the set is lost.
    return stores_->user_roles.modify(user_id, [&](std::optional<std::unordered_set<std::string>>& set) {
        if (!set) set.emplace();
        // False when the user already holds the role, so a false result covers both an unknown
        // role and a repeated assignment.
        return set->insert(std::move(role)).second;
    });
}

bool ZELKPermissionManager::remove_role_from_user(std::string_view user_id, std::string_view role_id) {
    // Shared is enough, since only one user's set changes; it still keeps the removal apart from a
    // role deletion's sweep.
    std::shared_lock lock(stores_->assignments);
    return stores_->user_roles.modify(user_id, [&](std::optional<std::unordered_set<std::string>>& set) {
        if (!set) return false;
        bool held = set->erase(std::string(role_id)) > 0;
        // Clearing the slot drops the user's entry with the last role, so the map does not collect
        // empty sets.
        if (set->empty()) set.reset();
        return held;
    });
}

std::vector<ZELKRole> ZELKPermissionManager::get_user_roles(std::string_view user_id) const {
    std::vector<ZELKRole> out;
    stores_->user_roles.visit(user_id, [&](const std::unordered_set<std::string>& ids) {
        for (const std::string& id : ids) {
            // An id without a role behind it is skipped, so the result can be shorter than the
            // user's set.
            if (auto role = stores_->roles.get(id)) out.push_back(std::move(*role));
        }
    });
    return out;
}

// Collecting into a set lists a permission once even if several roles grant it. The wildcard is
// returned as a plain "*", not expanded into the permissions it covers.
std::vector<std::string> ZELKPermissionManager::get_user_permissions(std::string_view user_id) const {
    std::unordered_set<std::string> all;
    stores_->user_roles.visit(user_id, [&](const std::unordered_set<std::string>& ids) {
        for (const std::string& id : ids) {
            stores_->roles.visit(id, [&](const ZELKRole& role) {
                all.insert(role.permissions.begin(), role.permissions.end());
            });
        }
    });
    return std::vector<std::string>(all.begin(), all.end());
}

// Reads the user's set and each role's permission set in place, without a
// lock and without copying them.
bool ZELKPermissionManager::has_permission(std::string_view user_id, std::string_view permission_id) const {
    bool granted = false;
    std::string wanted(permission_id);
    stores_->user_roles.visit(user_id, [&](const std::unordered_set<std::string>& ids) {
        for (const std::string& id : ids) {
            stores_->roles.visit(id, [&](const ZELKRole& role) {
                granted = role.permissions.contains(kWildcardText) || role.permissions.contains(wanted);
            });
            // The callback assigns `granted` afresh for each role, so the loop must stop at the
            // first grant; otherwise a later role without the permission would turn it back to
            // false. An unknown user or a user without roles leaves it false.
            if (granted) return;
        }
    });
    return granted;
}

// An empty list gives false, as no permission in it is held.
bool ZELKPermissionManager::has_any_permission(std::string_view user_id,
                                               const std::vector<std::string>& permission_ids) const {
    for (const std::string& p : permission_ids)
        if (has_permission(user_id, p)) return true;
    return false;
}

// An empty list gives true. Each id is checked by a separate lookup, so a role change made during
// the loop may affect only the later ones.
bool ZELKPermissionManager::has_all_permissions(std::string_view user_id,
                                                const std::vector<std::string>& permission_ids) const {
    for (const std::string& p : permission_ids)
        if (!has_permission(user_id, p)) return false;
    return true;
}

}  // namespace zelk
