"""The auth area's revocation list, sessions and permissions as Python sees them."""
import re
import socket
import time

import pytest

import services
import zelk
from heap_in_use import heap_in_use
from wait_until import wait_until

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def test_classes_are_registered_in_auth():
    for name in ("ZELKSessionManager", "ZELKSession", "ZELKPermissionManager", "ZELKPermission", "ZELKRole",
                 "ZELKJWTRevocationList", "ZELKRevokedTokenInfo"):
        assert getattr(zelk.auth, name) is getattr(zelk, name), name


# --- revocation list ----------------------------------------------------------

def test_revocation_list():
    rl = zelk.ZELKJWTRevocationList()
    assert rl.revoke_token("t0", "u", None, 0) is None
    assert rl.is_revoked("t0") is False and rl.get_revoked_count() == 0
    rl.revoke_token(token="t1", user_id="u", reason="logout", ttl_secs=3600)
    rl.revoke_token("t1", "u", None, 3600)
    rl.revoke_token("t2", "u", None, 3600)
    rl.revoke_token("t3", "v", None, 3600)
    assert rl.get_revoked_count() == 3
    assert rl.is_revoked("t1") and not rl.is_revoked("t1x")
    assert rl.cleanup() == 0
    assert rl.revoke_by_user("nobody") is False
    assert rl.revoke_by_user("u") is True
    assert rl.get_revoked_count() == 1 and not rl.is_revoked("t1")
    with pytest.raises(OverflowError):
        rl.revoke_token("t", "u", None, -1)
    with pytest.raises(TypeError, match="'reason'"):
        rl.revoke_token("t", "u", 5, 1)
    with pytest.raises(TypeError):
        rl.revoke_token("t", "u", None)  # every argument is required
    assert zelk.ZELKJWTRevocationList.revoke_token.__text_signature__ == "($self, token, user_id, reason, ttl_secs)"


def test_revoked_token_info_record():
    info = zelk.ZELKRevokedTokenInfo("id", "u", 1, 2, None)
    assert (info.token_id, info.user_id, info.revoked_at, info.expires_at, info.reason) == ("id", "u", 1, 2, None)
    info.reason = "why"
    info.reason = None
    info.expires_at = 2**64 - 1
    assert info.expires_at == 2**64 - 1
    with pytest.raises(OverflowError):
        info.revoked_at = -1
    with pytest.raises(TypeError, match="'user_id'"):
        info.user_id = None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del info.reason
    assert zelk.ZELKRevokedTokenInfo.__text_signature__ == "(token_id, user_id, revoked_at, expires_at, reason)"


# --- sessions -----------------------------------------------------------------

def test_session_record_defaults_and_properties():
    before = int(time.time())
    s = zelk.ZELKSession("sid", "u", None, None, None, None, None, None)
    after = int(time.time())
    assert s.id == "sid" and s.user_id == "u"
    assert before <= s.created_at <= after and s.last_accessed == s.created_at
    assert s.expires_at == s.created_at + 28800
    assert s.data == {} and s.ip_address is None and s.user_agent is None
    generated = zelk.ZELKSession(None, "u", 5, 6, 7, {"k": "v"}, "1.2.3.4", "agent")
    assert UUID.match(generated.id)
    assert (generated.created_at, generated.last_accessed, generated.expires_at) == (5, 6, 7)
    assert generated.expires_at == 7  # not tied to created_at
    d = generated.data
    d["x"] = "y"
    assert generated.data == {"k": "v"}
    generated.data = {"a": "b"}
    assert generated.data == {"a": "b"}
    with pytest.raises(TypeError, match="'data'"):
        generated.data = {"a": 1}
    with pytest.raises(TypeError, match="'user_id'"):
        zelk.ZELKSession(None, None, None, None, None, None, None, None)
    with pytest.raises(TypeError, match="'data'"):
        zelk.ZELKSession(None, "u", None, None, None, {1: "x"}, None, None)
    with pytest.raises(OverflowError):
        zelk.ZELKSession(None, "u", -1, None, None, None, None, None)
    with pytest.raises(TypeError):
        zelk.ZELKSession("sid", "u")
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del s.data
    assert zelk.ZELKSession.__doc__.startswith("Session structure for tracking user sessions.")
    assert zelk.ZELKSession.__text_signature__ == (
        "(id, user_id, created_at, last_accessed, expires_at, data, ip_address, user_agent)")
    assert zelk.ZELKSession.last_accessed.__doc__ == "Last access time as Unix timestamp (updated on each access)"


def test_session_manager_round_trip():
    m = zelk.ZELKSessionManager(3600)
    assert m.get_timeout() == 3600
    sid = m.create_session("u", "10.0.0.1", None)
    assert UUID.match(sid)
    s = m.get_session(sid)
    assert s.user_id == "u" and s.ip_address == "10.0.0.1" and s.user_agent is None
    assert s.expires_at == s.created_at + 3600
    s.user_id = "changed"
    assert m.get_session(sid).user_id == "u"
    assert m.update_session(sid, {"a": "0", "b": "2"}) is True
    assert m.update_session(session_id=sid, data={"a": "1"}) is True
    assert m.update_session(sid, {}) is True
    assert m.get_session(sid).data == {"a": "1", "b": "2"}
    assert m.extend_session(sid) is True
    assert m.destroy_session(sid) is True and m.destroy_session(sid) is False
    assert m.get_session(sid) is None and m.extend_session(sid) is False
    assert m.update_session(sid, {"x": "y"}) is False
    assert m.cleanup_expired() == 0
    ids = [m.create_session("v", None, None) for _ in range(7)]
    assert sum(m.get_session(i) is not None for i in ids) == 5
    with pytest.raises(TypeError, match="'data'"):
        m.update_session(sid, [("a", "b")])
    with pytest.raises(TypeError):
        m.create_session("u")
    with pytest.raises(OverflowError):
        zelk.ZELKSessionManager(-1)
    assert zelk.ZELKSessionManager(2**64 - 1).get_timeout() == 2**64 - 1
    assert zelk.ZELKSessionManager.create_session.__text_signature__ == "($self, user_id, ip_address, user_agent)"
    assert zelk.ZELKSessionManager.__doc__.startswith("Session manager for handling user sessions.")


def test_reading_a_large_session_keeps_no_copies_once_the_thread_idles():
    # Each get_session stores a fresh copy of the session and replaces the
    # old one: within about a second after the calls, with this thread
    # idle, the replaced copies are freed (60 of 1 MB were kept for good).
    m = zelk.ZELKSessionManager(3600)
    sid = m.create_session("u", None, None)
    assert m.update_session(sid, {"blob": "d" * 1_000_000}) is True
    before = heap_in_use()
    for _ in range(60):
        m.get_session(sid)
    assert wait_until(lambda: heap_in_use() < before + 8_000_000, 5.0), heap_in_use() - before
    assert len(m.get_session(sid).data["blob"]) == 1_000_000


def test_zero_timeout_session_expires_after_its_second():
    m = zelk.ZELKSessionManager(0)
    sid = m.create_session("u", None, None)
    deadline = time.time() + 3
    while m.get_session(sid) is not None and time.time() < deadline:
        time.sleep(0.05)
    assert m.get_session(sid) is None
    assert m.destroy_session(sid) is False


# --- permissions --------------------------------------------------------------

def test_permission_and_role_records():
    p = zelk.ZELKPermission(None, "Read posts", "", "posts", "read")
    assert not hasattr(p, "id") and not hasattr(p, "name")
    assert zelk.ZELKPermission.__text_signature__ == "(id, name, description, resource, action)"
    assert zelk.ZELKPermission.__doc__.startswith("Permission definition for fine-grained access control.")
    with pytest.raises(TypeError, match="'resource'"):
        zelk.ZELKPermission(None, "n", "d", None, "a")

    r = zelk.ZELKRole(None, "Content  Editor", "desc", ["a", "b", "a"], False)
    assert r.id == "content__editor" and r.permissions == {"a", "b"} and r.is_system is False
    assert zelk.ZELKRole(None, "ÄRGER\tX", "", (), True).id == "ärger\tx"
    r.permissions = frozenset({"c"})
    assert r.permissions == {"c"}
    r.permissions = {"d"}
    got = r.permissions
    got.add("e")
    assert r.permissions == {"d"}
    for bad in (["x"], ("x",), "x"):
        with pytest.raises(TypeError, match="'permissions'"):
            r.permissions = bad
    with pytest.raises(TypeError, match="'permissions'"):
        zelk.ZELKRole("id", "n", "d", "abc", False)
    with pytest.raises(TypeError, match="'permissions'"):
        zelk.ZELKRole("id", "n", "d", {"a"}, False)
    with pytest.raises(TypeError, match="'is_system'"):
        zelk.ZELKRole("id", "n", "d", [], 1)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del r.name
    assert zelk.ZELKRole.__doc__.startswith("Role definition for grouping permissions.")
    assert zelk.ZELKRole.is_system.__doc__ == "Whether this is a system role that cannot be deleted"


def test_permission_manager():
    m = zelk.ZELKPermissionManager()
    assert sorted(r.id for r in m.list_roles()) == ["admin", "user"]
    admin = m.get_role("admin")
    assert (admin.name, admin.permissions, admin.is_system) == ("Administrator", {"*"}, True)
    assert m.delete_role("admin") is False and m.delete_role("nobody") is False
    assert m.get_role("Admin") is None

    perm = zelk.ZELKPermission(None, "Read", "", "posts", "read")
    assert m.create_permission(perm) is None
    assert isinstance(m.get_permission("posts:read"), zelk.ZELKPermission)
    assert len(m.list_permissions()) == 1
    assert m.delete_permission("posts:read") is True and m.delete_permission("posts:read") is False

    role = zelk.ZELKRole("editor", "Editor", "", ["posts:write"], False)
    m.create_role(role)
    role.name = "changed"
    assert m.get_role("editor").name == "Editor"
    assert m.assign_role_to_user("alice", "editor") is True
    assert m.assign_role_to_user("alice", "editor") is False
    assert m.assign_role_to_user("alice", "missing") is False
    assert m.assign_role_to_user("bob", "admin") is True
    assert m.has_permission("bob", "anything") and m.get_user_permissions("bob") == ["*"]
    assert m.has_permission("alice", "posts:write") and not m.has_permission("alice", "POSTS:WRITE")
    assert [r.id for r in m.get_user_roles("alice")] == ["editor"]
    assert m.has_any_permission("alice", []) is False and m.has_all_permissions("alice", []) is True
    assert m.has_any_permission("alice", ("x", "posts:write")) is True
    assert m.has_all_permissions("alice", ["posts:write", "x"]) is False
    for bad in ("posts:write", {"posts:write"}):
        with pytest.raises(TypeError, match="'permissions'"):
            m.has_any_permission("alice", bad)
        with pytest.raises(TypeError, match="'permissions'"):
            m.has_all_permissions("alice", bad)
    with pytest.raises(TypeError, match="'role'"):
        m.create_role(perm)
    assert m.delete_role("editor") is True
    assert m.get_user_roles("alice") == [] and not m.has_permission("alice", "posts:write")
    assert m.remove_role_from_user("bob", "admin") is True and m.remove_role_from_user("bob", "admin") is False
    assert zelk.ZELKPermissionManager.has_permission.__text_signature__ == "($self, user_id, permission_id)"
    assert zelk.ZELKPermissionManager.__doc__.startswith(
        "Permission manager for handling permissions, roles, and user assignments.")


# --- JWT ------------------------------------------------------------------------

import base64  # noqa: E402
import json  # noqa: E402

import jwt as pyjwt  # noqa: E402


def b64url_json(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def test_jwt_round_trip_and_pyjwt_interoperability():
    m = zelk.ZELKJWTManager("s3cret", 3600)
    assert m.get_token_expiry() == 3600 and m.py_get_token_expiry() == 3600
    token = m.generate_token("u1", ["admin", "user"], [])
    header, payload, _ = token.split(".")
    assert b64url_json(header) == b'{"typ":"JWT","alg":"HS256"}'
    body = b64url_json(payload)
    assert list(json.loads(body)) == ["sub", "exp", "iat", "roles", "permissions"]
    decoded = pyjwt.decode(token, "s3cret", algorithms=["HS256"])
    assert decoded["sub"] == "u1" and decoded["exp"] - decoded["iat"] == 3600
    assert decoded["roles"] == ["admin", "user"] and decoded["permissions"] == []
    claims = m.validate_token(token)
    assert type(claims) is zelk.ZELKJWTClaims and not [a for a in dir(claims) if not a.startswith("__")]
    assert type(m.py_validate_token(token)) is zelk.ZELKJWTClaims
    assert m.py_generate_token(user_id="u", roles=(), permissions=("p",)).count(".") == 2

    now = int(time.time())
    theirs = pyjwt.encode({"sub": "x", "exp": now + 60, "iat": now, "roles": ["r"], "permissions": ["p"]},
                          "s3cret", algorithm="HS256")
    m.validate_token(theirs)

    odd = [
        ({"sub": "x", "exp": now + 60, "iat": now, "roles": [], "permissions": [], "aud": "a"}, "HS256",
         "InvalidAudience"),
        ({"sub": "x", "exp": now + 60, "iat": now, "roles": [], "permissions": []}, "HS512", "InvalidAlgorithm"),
        ({"sub": "x", "exp": now + 60, "iat": now, "permissions": []}, "HS256", "JSON error: missing field `roles`"),
        ({"sub": "x", "exp": now + 60, "iat": now, "roles": [], "permissions": [], "nbf": now + 3600}, "HS256",
         "ImmatureSignature"),
        ({"sub": "x", "exp": now - 61, "iat": now - 100, "roles": [], "permissions": []}, "HS256",
         "ExpiredSignature"),
        ({"sub": "x", "exp": now + 60, "iat": now, "roles": [1], "permissions": []}, "HS256", "JSON error: "),
    ]
    for payload, alg, reason in odd:
        forged = pyjwt.encode(payload, "s3cret", algorithm=alg)
        with pytest.raises(RuntimeError, match="^JWT decoding failed: " + re.escape(reason)):
            m.validate_token(forged)
    with pytest.raises(RuntimeError, match="^JWT decoding failed: InvalidSignature$"):
        zelk.ZELKJWTManager("other", 60).validate_token(token)
    with pytest.raises(RuntimeError, match="^JWT decoding failed: InvalidToken$"):
        m.validate_token("no dots")
    jti = pyjwt.encode({"sub": "x", "exp": now + 60, "iat": now, "roles": [], "permissions": [], "jti": "j"},
                       "s3cret", algorithm="HS256")
    m.validate_token(jti)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def test_jwt_header_is_bounded_before_the_signature_check():
    now = int(time.time())
    claims = {"sub": "x", "exp": now + 60, "iat": now, "roles": [], "permissions": []}
    m = zelk.ZELKJWTManager("s3cret", 3600)
    module = zelk.ZELKAuthModule(zelk.ZELKAuthConfig(jwt_secret="s3cret"))
    # PyJWT adds "alg" and "typ": 62 more members make 64, which is the most.
    extra = {f"x{i}": i for i in range(62)}
    m.validate_token(pyjwt.encode(claims, "s3cret", algorithm="HS256", headers=extra))
    refused = [
        pyjwt.encode(claims, "s3cret", algorithm="HS256", headers={**extra, "x62": 62}),
        pyjwt.encode(claims, "s3cret", algorithm="HS256", headers={"kid": "k" * 6200}),
    ]
    # Anyone's token: 60,000 members (845 KiB) stalled the interpreter for
    # seconds before the signature was looked at.
    many = "{" + ",".join(f'"m{i:05}":{i}' for i in range(60_000)) + "}"
    refused.append(b64url(many.encode()) + "." + b64url(json.dumps(claims).encode()) + ".x")
    for token in refused:
        took = []
        for _ in range(3):  # the best of three: a busy machine's pause is not the reader's
            start = time.perf_counter()
            with pytest.raises(RuntimeError, match="^JWT decoding failed: InvalidToken$"):
                m.validate_token(token)
            assert module.validate_jwt_token(token) is False
            took.append(time.perf_counter() - start)
        assert min(took) < 0.1, (len(token), took)


def test_jwt_argument_rules():
    with pytest.raises(OverflowError):
        zelk.ZELKJWTManager("s", -1)
    with pytest.raises(TypeError, match="'secret'"):
        zelk.ZELKJWTManager(None, 1)
    m = zelk.ZELKJWTManager("", 0)
    assert m.validate_token(m.generate_token("u", [], [])) is not None
    with pytest.raises(TypeError, match="'roles'"):
        m.generate_token("u", "admin", [])
    with pytest.raises(TypeError, match="cannot create"):
        zelk.ZELKJWTClaims()
    opts = zelk.ZELKJWTValidationOptions(True, False, ["r"], [])
    assert not [a for a in dir(opts) if not a.startswith("__")]
    with pytest.raises(TypeError):
        zelk.ZELKJWTValidationOptions(True, False, ["r"])
    with pytest.raises(TypeError, match="'validate_exp'"):
        zelk.ZELKJWTValidationOptions(1, False, [], [])


# --- configuration ----------------------------------------------------------------

HEX128 = re.compile(r"^[0-9a-f]{128}$")


def test_auth_config_defaults_and_secret_source(monkeypatch):
    monkeypatch.delenv("ZELK_JWT_SECRET", raising=False)
    a, b = zelk.ZELKAuthConfig(), zelk.ZELKAuthConfig()
    assert HEX128.match(a.jwt_secret) and HEX128.match(b.jwt_secret) and a.jwt_secret != b.jwt_secret
    assert (a.enabled, a.enable_api_keys, a.enable_session_auth) == (True, True, True)
    assert (a.jwt_expiry_secs, a.session_timeout_secs, a.oauth_providers) == (3600, 86400, [])
    for made in (zelk.ZELKAuthConfig.default(), zelk.ZELKAuthConfig.from_env()):
        assert HEX128.match(made.jwt_secret) and made.jwt_expiry_secs == 3600

    monkeypatch.setenv("ZELK_JWT_SECRET", "from-env")
    assert zelk.ZELKAuthConfig().jwt_secret == "from-env"
    assert zelk.ZELKAuthConfig(jwt_secret="").jwt_secret == "from-env"
    assert zelk.ZELKAuthConfig(jwt_secret="explicit").jwt_secret == "explicit"
    assert zelk.ZELKAuthConfig.default().jwt_secret == "from-env"
    monkeypatch.setenv("ZELK_JWT_SECRET", "")  # empty counts as unset
    assert HEX128.match(zelk.ZELKAuthConfig().jwt_secret)


def test_auth_config_arguments():
    c = zelk.ZELKAuthConfig(False, "s", 0, 2**64 - 1, ("a", "b"), False, False, "Redis", "redis://x")
    assert (c.enabled, c.jwt_secret, c.jwt_expiry_secs, c.session_timeout_secs) == (False, "s", 0, 2**64 - 1)
    assert c.oauth_providers == ["a", "b"] and not c.enable_api_keys and not c.enable_session_auth
    for kind in ("redis", "REDIS", None, "Memory"):
        zelk.ZELKAuthConfig(oauth_cache_backend_type=kind)
    for name, bad in (("enabled", None), ("jwt_secret", None), ("jwt_expiry_secs", None),
                      ("oauth_providers", None), ("oauth_providers", "abc"), ("enable_api_keys", 1),
                      ("oauth_cache_redis_url", None), ("oauth_cache_backend_type", 5)):
        with pytest.raises(TypeError, match=f"'{name}'"):
            zelk.ZELKAuthConfig(**{name: bad})
    with pytest.raises(OverflowError):
        zelk.ZELKAuthConfig(jwt_expiry_secs=-1)
    with pytest.raises(AttributeError):
        c.enabled = True
    assert not hasattr(c, "oauth_cache_backend_type") and not hasattr(c, "oauth_cache_redis_url")
    assert zelk.ZELKAuthConfig.__doc__.endswith("Configuration for the authentication module.")
    assert zelk.ZELKAuthConfig.__text_signature__.startswith("(enabled=True, jwt_secret=''")
    assert zelk.ZELKAuthConfig.jwt_secret.__doc__ == "Returns the JWT secret key."
    assert zelk.ZELKAuthConfig.default.__doc__.endswith(
        "Creates a new authentication configuration with default values.")


# --- module -----------------------------------------------------------------------

def test_auth_module_round_trip():
    config = zelk.ZELKAuthConfig(jwt_secret="shared", jwt_expiry_secs=120, session_timeout_secs=77,
                                 oauth_providers=["github"], enable_api_keys=False)
    m = zelk.ZELKAuthModule(config)
    assert zelk.auth.ZELKAuthModule is zelk.ZELKAuthModule
    assert (m.is_enabled, m.jwt_expiry_secs, m.session_timeout_secs, m.oauth_providers, m.is_api_keys_enabled,
            m.is_session_auth_enabled) == (True, 120, 77, ["github"], False, True)
    first, second = m.config, m.config
    assert first is not second
    assert (first.jwt_secret, first.jwt_expiry_secs, first.oauth_providers) == ("shared", 120, ["github"])

    token = m.generate_test_token("alice", ["admin"], ("users:read",))
    assert m.validate_jwt_token(token)
    claims = pyjwt.decode(token, "shared", algorithms=["HS256"])
    assert (claims["sub"], claims["roles"], claims["permissions"]) == ("alice", ["admin"], ["users:read"])
    assert claims["exp"] - claims["iat"] == 120
    now = int(time.time())
    assert m.validate_jwt_token(pyjwt.encode(
        {"sub": "bob", "exp": now + 60, "iat": now, "roles": [], "permissions": []}, "shared", algorithm="HS256"))

    # The same secret validates, switched off or not; another secret does not.
    off = zelk.ZELKAuthModule(zelk.ZELKAuthConfig(enabled=False, jwt_secret="shared"))
    assert off.is_enabled is False and off.validate_jwt_token(token)
    assert not zelk.ZELKAuthModule(zelk.ZELKAuthConfig(jwt_secret="other")).validate_jwt_token(token)
    header, payload, signature = token.split(".")
    altered = base64.urlsafe_b64encode(json.dumps({**claims, "sub": "mallory"}).encode()).rstrip(b"=").decode()
    for bad in (f"{header}.{altered}.{signature}", "", "x", "a.b.c", "..", token + "x"):
        assert m.validate_jwt_token(bad) is False, bad


def test_auth_module_arguments_and_docs():
    m = zelk.ZELKAuthModule(config=zelk.ZELKAuthConfig(jwt_secret="s"))
    with pytest.raises(TypeError, match="'config'"):
        zelk.ZELKAuthModule("s")
    with pytest.raises(TypeError):
        zelk.ZELKAuthModule()
    with pytest.raises(TypeError, match="'roles'"):
        m.generate_test_token("s", "admin", [])
    with pytest.raises(TypeError, match="'token'"):
        m.validate_jwt_token(None)
    assert m.validate_jwt_token(token=m.generate_test_token(subject="s", roles=[], permissions=[]))
    with pytest.raises(AttributeError):
        m.is_enabled = False
    assert zelk.ZELKAuthModule.__doc__.endswith("Main authentication module for ZELK.")
    assert zelk.ZELKAuthModule.__text_signature__ == "(config)"
    assert zelk.ZELKAuthModule.validate_jwt_token.__text_signature__ == "($self, token)"
    assert zelk.ZELKAuthModule.generate_test_token.__text_signature__ == "($self, subject, roles, permissions)"


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def redis_module(url, kind="Redis"):
    return zelk.ZELKAuthModule(zelk.ZELKAuthConfig(jwt_secret="s", oauth_cache_backend_type=kind,
                                                   oauth_cache_redis_url=url))


def test_auth_module_redis_cache():
    prefix = "Redis error: Failed to create Redis cache for OAuth: "
    with services.redis_database() as db:
        m = redis_module(db.url)
        assert m.validate_jwt_token(m.generate_test_token("a", [], []))
        wrong = f"redis://:wrong{db.password}@{db.host}:{db.port}/{db.db}"
        with pytest.raises(RuntimeError) as refused:
            redis_module(wrong)
        assert str(refused.value).startswith(prefix + "Redis connection error: WRONGPASS")
        assert db.password not in str(refused.value)
    # Only "Redis" selects the Redis cache: nothing is contacted otherwise.
    for kind in ("redis", "REDIS", None):
        redis_module("redis://:hunter2@127.0.0.1:1", kind)
    with pytest.raises(RuntimeError) as bad:
        redis_module("redis://:hunter2@127.0.0.1:port")
    assert str(bad.value) == prefix + "Redis client error: invalid port number"
    # Nothing listens: the cache's connection policy is waited out.
    with pytest.raises(RuntimeError) as closed:
        redis_module(f"redis://:hunter2@127.0.0.1:{closed_port()}")
    assert str(closed.value) == prefix + "Redis connection error: Connection refused"
