"""The auth area through Python against the libraries a user would otherwise pick, in one process.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/auth_bench.py
Prints each case's time per call and the speed-up of zelk over the other
(higher is better), on the same secret and claims:
  - validate_token against PyJWT's jwt.decode(..., algorithms=["HS256"]) and
    authlib's jwt.decode + claims.validate();
  - generate_token against both encoders;
  - has_permission (two roles of 50 permissions) against a dict-of-sets check;
  - is_revoked against a set, get_session against a dict store (for information).
"""
import sys
import time
import timeit

import jwt as pyjwt
from authlib.jose import jwt as authlib_jwt

import ratios
import zelk

SECRET = "bench-secret-0123456789abcdef"
ROLES = ["admin", "user"]
PERMISSIONS = ["read:profile", "update:profile"]


def best(stmt, env, number, repeat=5):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat)) / number


def main():
    m = zelk.ZELKJWTManager(SECRET, 3600)
    token = m.generate_token("user-42", ROLES, PERMISSIONS)
    now = int(time.time())
    claims = {"sub": "user-42", "exp": now + 3600, "iat": now, "roles": ROLES, "permissions": PERMISSIONS}
    header = {"alg": "HS256"}
    key = SECRET.encode()
    assert pyjwt.decode(token, SECRET, algorithms=["HS256"])["sub"] == "user-42"
    decoded = authlib_jwt.decode(token, key)
    decoded.validate()

    pm = zelk.ZELKPermissionManager()
    plain_roles = {}
    for r in ("editor", "viewer"):
        perms = [f"{r}:perm{i}" for i in range(50)]
        pm.create_role(zelk.ZELKRole(r, r, "", perms, False))
        plain_roles[r] = set(perms)
        pm.assign_role_to_user("alice", r)
    plain_users = {"alice": {"editor", "viewer"}}

    def plain_has_permission(user, permission):
        for role in plain_users.get(user, ()):
            perms = plain_roles.get(role)
            if perms is not None and ("*" in perms or permission in perms):
                return True
        return False

    rl = zelk.ZELKJWTRevocationList()
    revoked = set()
    for i in range(1000):
        rl.revoke_token(f"tok{i}", "u", None, 3600)
        revoked.add(f"tok{i}")
    sm = zelk.ZELKSessionManager(3600)
    sid = sm.create_session("alice", None, None)
    store = {sid: {"user_id": "alice", "last_accessed": 0}}

    def dict_get_session(session_id):
        s = store.get(session_id)
        if s is not None:
            s["last_accessed"] = int(time.time())
            return dict(s)
        return None

    env = dict(globals(), **locals())
    cases = [
        ("validate_token vs PyJWT decode", "m.validate_token(token)",
         "pyjwt.decode(token, SECRET, algorithms=['HS256'])", 20_000),
        ("validate_token vs authlib decode+validate", "m.validate_token(token)",
         "authlib_jwt.decode(token, key).validate()", 20_000),
        ("generate_token vs PyJWT encode", "m.generate_token('user-42', ROLES, PERMISSIONS)",
         "pyjwt.encode(claims, SECRET, algorithm='HS256')", 20_000),
        ("generate_token vs authlib encode", "m.generate_token('user-42', ROLES, PERMISSIONS)",
         "authlib_jwt.encode(header, claims, key)", 20_000),
        ("has_permission vs dict of sets", "pm.has_permission('alice', 'viewer:perm49')",
         "plain_has_permission('alice', 'viewer:perm49')", 300_000),
        ("is_revoked vs set", "rl.is_revoked('tok500')", "'tok500' in revoked", 300_000),
        ("get_session vs dict store", "sm.get_session(sid)", "dict_get_session(sid)", 100_000),
    ]
    print(f"{'case':44} {'zelk us':>9} {'other us':>9} {'speed-up':>9}")
    for label, ours, theirs, number in cases:
        z = best(ours, env, number) * 1e6
        o = best(theirs, env, number) * 1e6
        print(f"{label:44} {z:9.3f} {o:9.3f} {o / z:8.2f}x")
        ratios.times(*label.split(" vs "), z, o)


if __name__ == "__main__":
    main()
    sys.exit(0)
