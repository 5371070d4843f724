"""The OAuth client as Python sees it: records, registry, authorization URL and
the four exchanges against loopback peers."""
import itertools
import string
import threading
import time
import urllib.parse

import pytest

import zelk
from http_peer import Answer, HttpPeer, closed_port

DEFAULT_REDIRECT = "http%3A%2F%2Flocalhost%3A8080%2Fauth%2Fcallback"


@pytest.fixture(autouse=True)
def no_proxy(monkeypatch):
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def peer():
    with HttpPeer() as p:
        yield p


def provider(pid="g", token_url="http://127.0.0.1:9/token", user_info_url="http://127.0.0.1:9/me", scopes=None,
             enabled=True, redirect_uri=None, **changes):
    p = zelk.ZELKOAuthProvider(pid, "Google", "c1", "s3cret", "https://idp.example/authorize", token_url,
                               user_info_url, ["openid", "email"] if scopes is None else scopes, enabled,
                               redirect_uri)
    for k, v in changes.items():
        setattr(p, k, v)
    return p


def manager_with(*providers):
    m = zelk.ZELKOAuthManager()
    for p in providers:
        assert m.register_provider(p) is True
    return m


def form(recorded):
    return recorded.body.decode()


# --- records ---------------------------------------------------------------

def test_provider_record_face():
    p = zelk.ZELKOAuthProvider(id="i", name="n", client_id="c", client_secret="s", auth_url="a", token_url="t",
                               user_info_url="u", scopes=("x", "y"), enabled=False, redirect_uri="r")
    assert (p.id, p.name, p.client_id, p.client_secret, p.auth_url, p.token_url, p.user_info_url) == \
        ("i", "n", "c", "s", "a", "t", "u")
    assert p.scopes == ["x", "y"] and p.enabled is False and p.redirect_uri == "r"
    p.scopes.append("z")  # a copy
    assert p.scopes == ["x", "y"]
    p.scopes = ["only"]
    p.redirect_uri = None
    p.enabled = True
    assert p.scopes == ["only"] and p.redirect_uri is None and p.enabled is True
    assert zelk.ZELKOAuthProvider.__doc__.startswith("OAuth provider configuration.")
    assert zelk.ZELKOAuthProvider.__text_signature__ == (
        "(id, name, client_id, client_secret, auth_url, token_url, user_info_url, scopes, enabled, redirect_uri)")
    assert zelk.ZELKOAuthProvider.id.__doc__ == "Unique identifier for the OAuth provider"
    assert zelk.ZELKOAuthProvider.enabled.__doc__ == "Whether the provider is enabled for authentication"
    assert zelk.ZELKOAuthProvider.token_url.__doc__ == "Token endpoint URL for exchanging authorization codes"
    for name in ("name", "scopes", "redirect_uri"):
        assert getattr(zelk.ZELKOAuthProvider, name).__doc__

    args = ["i", "n", "c", "s", "a", "t", "u", ["x"], True, None]
    for index, bad, pname in ((7, "openid", "scopes"), (7, ["a", 1], "scopes"), (8, 1, "enabled"),
                              (9, 5, "redirect_uri"), (0, None, "id"), (6, b"u", "user_info_url")):
        wrong = list(args)
        wrong[index] = bad
        with pytest.raises(TypeError, match=f"'{pname}'"):
            zelk.ZELKOAuthProvider(*wrong)
    with pytest.raises(TypeError):
        zelk.ZELKOAuthProvider(*args[:9])
    with pytest.raises(TypeError, match="'enabled'"):
        p.enabled = 0
    with pytest.raises(TypeError, match="'client_secret'"):
        p.client_secret = None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del p.name
    assert p.name == "n"


def test_token_and_user_info_records():
    t = zelk.ZELKOAuthToken("a", "Bearer", None, "s", -5)
    assert (t.access_token, t.token_type, t.refresh_token, t.scope, t.expires_in) == ("a", "Bearer", None, "s", -5)
    assert zelk.ZELKOAuthToken.__doc__.startswith("OAuth token response.")
    assert zelk.ZELKOAuthToken.__text_signature__ == "(access_token, token_type, refresh_token, scope, expires_in)"
    assert zelk.ZELKOAuthToken("a", "b", "r", None, 2**63 - 1).expires_in == 2**63 - 1
    assert zelk.ZELKOAuthToken("a", "b", "r", None, -2**63).expires_in == -2**63
    with pytest.raises(OverflowError):
        zelk.ZELKOAuthToken("a", "b", None, None, 2**63)
    with pytest.raises(TypeError, match="'expires_in'"):
        zelk.ZELKOAuthToken("a", "b", None, None, 1.5)
    with pytest.raises(TypeError, match="'token_type'"):
        zelk.ZELKOAuthToken("a", None, None, None, None)
    with pytest.raises(AttributeError):
        t.access_token = "x"  # read-only

    u = zelk.ZELKOAuthUserInfo(id="i", email="e", name=None, avatar_url="av", provider="p")
    assert (u.id, u.email, u.name, u.avatar_url, u.provider) == ("i", "e", None, "av", "p")
    assert zelk.ZELKOAuthUserInfo.__doc__.startswith("OAuth user information.")
    assert zelk.ZELKOAuthUserInfo.__text_signature__ == "(id, email, name, avatar_url, provider)"
    assert zelk.ZELKOAuthUserInfo.email.__doc__ == "User's email address from the provider"
    assert zelk.ZELKOAuthUserInfo.provider.__doc__ == "Name of the OAuth provider that authenticated the user"
    u.name = "N"
    assert u.name == "N"
    u.name = None
    assert u.name is None
    with pytest.raises(TypeError, match="'email'"):
        u.email = None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del u.name
    for cls in (zelk.ZELKOAuthProvider, zelk.ZELKOAuthToken, zelk.ZELKOAuthUserInfo, zelk.ZELKOAuthManager):
        assert cls in (getattr(zelk.auth, cls.__name__),)


# --- registry and authorization URL -----------------------------------------

def test_registry_replaces_copies_and_switches():
    m = zelk.ZELKOAuthManager()
    assert m.list_providers() == [] and m.get_provider("g") is None and m.get_auth_url("g", "s") is None
    assert m.enable_provider("g") is False and m.disable_provider(provider_id="g") is False
    assert m.list_providers() == []

    p = provider()
    m.register_provider(provider=p)
    p.name = "changed"
    got = m.get_provider("g")
    assert got.name == "Google" and got is not m.get_provider("g")
    got.client_id = "other"
    assert m.get_provider("g").client_id == "c1"

    assert m.register_provider(provider(name="Second", enabled=False)) is True
    [only] = m.list_providers()
    assert only.name == "Second" and only.enabled is False
    assert m.get_auth_url("g", "s") is None
    assert m.enable_provider("g") is True and m.enable_provider("g") is True
    assert m.get_auth_url("g", "s") is not None
    assert m.disable_provider("g") is True and m.get_auth_url("g", "s") is None
    assert m.get_provider("g").enabled is False
    for near in ("G", "g ", " g", ""):
        assert m.get_provider(near) is None and m.enable_provider(near) is False
    assert len(m.list_providers()) == 1
    assert zelk.ZELKOAuthManager().list_providers() == []


def test_manager_face():
    assert zelk.ZELKOAuthManager.__doc__.startswith("OAuth manager for handling multiple identity providers.")
    assert zelk.ZELKOAuthManager.__text_signature__ == "()"
    signatures = {
        "register_provider": "($self, provider)",
        "get_provider": "($self, provider_id)",
        "list_providers": "($self)",
        "enable_provider": "($self, provider_id)",
        "disable_provider": "($self, provider_id)",
        "get_auth_url": "($self, provider_id, state)",
        "exchange_code_for_token": "($self, provider_id, code, redirect_uri)",
        "refresh_token": "($self, provider_id, refresh_token)",
        "get_user_info": "($self, provider_id, access_token)",
        "revoke_token": "($self, provider_id, access_token)",
    }
    for name, sig in signatures.items():
        assert getattr(zelk.ZELKOAuthManager, name).__text_signature__ == sig, name
    m = zelk.ZELKOAuthManager()
    with pytest.raises(TypeError, match="'provider'"):
        m.register_provider({"id": "g"})
    with pytest.raises(TypeError, match="'provider_id'"):
        m.get_provider(1)
    with pytest.raises(TypeError, match="'state'"):
        m.get_auth_url("g", None)
    with pytest.raises(TypeError, match="'code'"):
        m.exchange_code_for_token("g", b"c", "r")
    with pytest.raises(TypeError):
        m.revoke_token("g")
    with pytest.raises(TypeError):
        zelk.ZELKOAuthManager(None)


@pytest.mark.parametrize("changes, state, tail", [
    ({}, "s1", f"{DEFAULT_REDIRECT}&response_type=code&scope=openid%20email&state=s1"),
    ({"redirect_uri": ""}, "s1", "&response_type=code&scope=openid%20email&state=s1"),
    ({"scopes": []}, "", f"{DEFAULT_REDIRECT}&response_type=code&scope=&state="),
    ({"scopes": ["openid"]}, "a&b=c", f"{DEFAULT_REDIRECT}&response_type=code&scope=openid&state=a%26b%3Dc"),
    ({}, "é", f"{DEFAULT_REDIRECT}&response_type=code&scope=openid%20email&state=%C3%A9"),
    ({}, "AZaz09-._~", f"{DEFAULT_REDIRECT}&response_type=code&scope=openid%20email&state=AZaz09-._~"),
    ({"redirect_uri": "https://app/cb?x=1"}, "x#y",
     "https%3A%2F%2Fapp%2Fcb%3Fx%3D1&response_type=code&scope=openid%20email&state=x%23y"),
])
def test_auth_url(changes, state, tail):
    m = manager_with(provider(**changes))
    assert m.get_auth_url("g", state) == "https://idp.example/authorize?client_id=c1&redirect_uri=" + tail


def test_auth_url_cannot_gain_parameters():
    m = manager_with(provider(client_id="c 1&redirect_uri=http://evil", auth_url="whatever, as stored"))
    url = m.get_auth_url(provider_id="g", state="s&redirect_uri=http://evil#frag")
    assert url.startswith("whatever, as stored?client_id=c%201%26redirect_uri%3Dhttp%3A%2F%2Fevil&")
    query = urllib.parse.parse_qs(url.split("?", 1)[1])
    assert query["redirect_uri"] == ["http://localhost:8080/auth/callback"]
    assert query["state"] == ["s&redirect_uri=http://evil#frag"]
    assert query["scope"] == ["openid email"]


# --- exchanges ---------------------------------------------------------------

def test_requests_on_the_wire(peer):
    peer.answer = Answer(200, b'{"access_token": "at", "id": "u", "email": "e"}')
    m = manager_with(provider(token_url=peer.url("/oauth/token"), user_info_url=peer.url("/me?x=1")))
    assert m.exchange_code_for_token("g", "co de", "http://app/cb~").access_token == "at"
    assert m.refresh_token(provider_id="g", refresh_token="").access_token == "at"
    assert m.get_user_info("g", "tok.en").id == "u"
    assert m.revoke_token("g", "t*k") is True
    code, refresh, info, revoke = peer.requests
    assert [r.method for r in peer.requests] == ["POST", "POST", "GET", "POST"]
    assert [r.path for r in peer.requests] == ["/oauth/token", "/oauth/token", "/me?x=1", "/oauth/token/revoke"]
    assert form(code) == ("grant_type=authorization_code&code=co+de&redirect_uri=http%3A%2F%2Fapp%2Fcb%7E"
                          "&client_id=c1&client_secret=s3cret")
    assert form(refresh) == "grant_type=refresh_token&refresh_token=&client_id=c1&client_secret=s3cret"
    assert form(revoke) == "token=t*k&client_id=c1&client_secret=s3cret"
    for r in (code, refresh, revoke):
        assert r.headers["Content-Type"] == "application/x-www-form-urlencoded"
        assert "Authorization" not in r.headers
    assert info.headers["Authorization"] == "Bearer tok.en" and info.body == b""
    for r in peer.requests:
        assert "Accept" not in r.headers and "Expect" not in r.headers and "User-Agent" not in r.headers


@pytest.mark.parametrize("body, expected", [
    (b'{"access_token": "a"}', ("a", "Bearer", None, None, None)),
    (b'{"access_token": "a", "token_type": "mac", "refresh_token": "r", "scope": "x", "expires_in": 3600,'
     b' "other": [1]}', ("a", "mac", "r", "x", 3600)),
    (b'{"access_token": "a", "expires_in": -1}', ("a", "Bearer", None, None, -1)),
    (b'{"access_token": "a", "expires_in": 3600.0}', ("a", "Bearer", None, None, None)),
    (b'{"access_token": "a", "expires_in": "3600"}', ("a", "Bearer", None, None, None)),
    (b'{"access_token": "a", "expires_in": 9223372036854775808}', ("a", "Bearer", None, None, None)),
    (b'{"access_token": "a", "expires_in": 1e3}', ("a", "Bearer", None, None, None)),
])
def test_token_mapping(peer, body, expected):
    peer.answer = Answer(200, body, {"Content-Type": "text/html"})
    m = manager_with(provider(token_url=peer.url("/t")))
    for t in (m.exchange_code_for_token("g", "c", "r"), m.refresh_token("g", "old-refresh")):
        assert (t.access_token, t.token_type, t.refresh_token, t.scope, t.expires_in) == expected


@pytest.mark.parametrize("body, message", [
    (b'{"token_type": "Bearer"}', "External error: Missing access_token"),
    (b'{"access_token": 42}', "External error: Missing access_token"),
    (b'[{"access_token": "a"}]', "External error: Missing access_token"),
    (b"", "External error: error decoding response body: "),
    (b"<html>", "External error: error decoding response body: "),
    (b"[" * 100000 + b"]" * 100000, "External error: error decoding response body: "),
])
def test_token_failures(peer, body, message):
    peer.answer = Answer(200, body)
    m = manager_with(provider(token_url=peer.url("/t")))
    with pytest.raises(RuntimeError) as e:
        m.exchange_code_for_token("g", "c", "r")
    assert str(e.value).startswith(message)
    assert "s3cret" not in str(e.value)


@pytest.mark.parametrize("body, outcome", [
    (b'{"id": "u1", "email": "e@x", "name": "N", "avatar_url": "http://a", "provider": "x"}',
     ("u1", "e@x", "N", "http://a", "g")),
    (b'{"id": "u1", "email": "e@x", "name": 3}', ("u1", "e@x", None, None, "g")),
    (b'{"id": 42, "email": "e@x"}', "External error: Missing user id"),
    (b'{"id": "u1"}', "External error: Missing email"),
    (b"{}", "External error: Missing user id"),
])
def test_user_info_mapping(peer, body, outcome):
    peer.answer = Answer(200, body)
    m = manager_with(provider(user_info_url=peer.url("/me")))
    if isinstance(outcome, str):
        with pytest.raises(RuntimeError, match=f"^{outcome}$"):
            m.get_user_info("g", "at")
    else:
        u = m.get_user_info("g", "at")
        assert (u.id, u.email, u.name, u.avatar_url, u.provider) == outcome


def test_answer_of_many_members_is_read_quickly(peer):
    # 110,000 members under the 1 MiB cap took 20 s to read, after the
    # transfer. Well under a second, or, where even that is too fast for the
    # build or machine, about as fast as the same members one level down,
    # which are passed over unread.
    digits = string.digits + string.ascii_letters
    names = ("".join(t) for t in itertools.product(digits, repeat=3))
    members = "".join(f',"{n}":0' for n in itertools.islice(names, 110_000)).encode()
    head = b'{"access_token":"at","id":"u","email":"e"'
    flat, nested = head + members + b"}", head + b',"n":{"x":0' + members + b"}}"
    assert len(nested) < 1 << 20
    m = manager_with(provider(token_url=peer.url("/t"), user_info_url=peer.url("/me")))
    for call, expected in ((lambda: m.exchange_code_for_token("g", "c", "r").access_token, "at"),
                           (lambda: m.get_user_info("g", "a").id, "u")):
        took = []
        for body in (nested, flat):
            peer.answer = Answer(200, body)
            start = time.perf_counter()
            assert call() == expected
            took.append(time.perf_counter() - start)
        assert took[1] < max(1.0, 5 * took[0]), took


@pytest.mark.parametrize("status", [400, 401, 404, 500, 503])
def test_status_outside_success_gives_none(peer, status):
    peer.answer = Answer(status, b'{"error": "invalid_grant", "access_token": "x", "id": "u", "email": "e"}')
    m = manager_with(provider(token_url=peer.url("/t"), user_info_url=peer.url("/me")))
    assert m.exchange_code_for_token("g", "c", "r") is None
    assert m.refresh_token("g", "r") is None
    assert m.get_user_info("g", "a") is None
    assert m.revoke_token("g", "a") is False


@pytest.mark.parametrize("status", [200, 204])
def test_revocation_success(peer, status):
    peer.answer = Answer(status, b"" if status == 204 else b"not even json")
    m = manager_with(provider(token_url=peer.url("/oauth/token/")))
    assert m.revoke_token("g", "a") is True
    assert peer.requests[0].path == "/oauth/token//revoke"


def test_refused_connection_raises():
    m = manager_with(provider(token_url=f"http://127.0.0.1:{closed_port()}/t"))
    with pytest.raises(RuntimeError, match=r"^External error: .*127\.0\.0\.1"):
        m.revoke_token("g", "a")


def test_unknown_or_disabled_provider_sends_nothing(peer):
    peer.answer = Answer(200, b'{"access_token": "a", "id": "u", "email": "e"}')
    m = manager_with(provider(token_url=peer.url("/t"), user_info_url=peer.url("/me")))
    m.disable_provider("g")
    for pid in ("g", "unknown", "G"):
        assert m.exchange_code_for_token(pid, "c", "r") is None
        assert m.refresh_token(pid, "r") is None
        assert m.get_user_info(pid, "a") is None
        assert m.revoke_token(pid, "a") is False
    assert zelk.ZELKOAuthManager().exchange_code_for_token("g", "c", "r") is None
    assert peer.requests == []


def test_redirect_is_not_followed(peer):
    with HttpPeer(Answer(200, b'{"access_token": "stolen"}')) as elsewhere:
        peer.answer = Answer(307, b"", {"Location": elsewhere.url("/t")})
        m = manager_with(provider(token_url=peer.url("/t"), user_info_url=peer.url("/me")))
        assert m.exchange_code_for_token("g", "c", "r") is None
        assert m.get_user_info("g", "a") is None
        assert m.revoke_token("g", "a") is False
        assert len(peer.requests) == 3
        assert elsewhere.requests == []


def test_self_signed_https_peer_is_refused():
    with HttpPeer(Answer(200, b'{"access_token": "a"}'), https=True) as tls:
        m = manager_with(provider(token_url=tls.url("/t")))
        with pytest.raises(RuntimeError, match=r"^External error: .*certificate"):
            m.exchange_code_for_token("g", "c", "r")


@pytest.mark.parametrize("token_url", ["file:///etc/passwd", "", "not a url", "ftp://127.0.0.1/x"])
def test_unusable_token_urls_raise(token_url):
    m = manager_with(provider(token_url=token_url))
    for call in (lambda: m.exchange_code_for_token("g", "c", "r"), lambda: m.revoke_token("g", "a")):
        with pytest.raises(RuntimeError, match="^External error: .+"):
            call()


def test_oversized_or_endless_body_raises(peer):
    peer.answer = Answer(200, b'{"access_token": "' + b"a" * (1 << 20) + b'"}')
    m = manager_with(provider(token_url=peer.url("/t"), user_info_url=peer.url("/me")))
    with pytest.raises(RuntimeError, match="^External error: response body too large$"):
        m.exchange_code_for_token("g", "c", "r")

    def endless():
        while True:
            yield b"x" * 65536

    peer.answer = Answer(200, stream=endless())
    with pytest.raises(RuntimeError, match="^External error: response body too large$"):
        m.get_user_info("g", "a")
    peer.answer = Answer(500, stream=endless())
    assert m.get_user_info("g", "a") is None


def test_exchange_releases_the_interpreter_and_the_registry(peer):
    peer.answer = Answer(200, b'{"access_token": "slow"}', delay=2.0)
    m = manager_with(provider(token_url=peer.url("/t")))
    events = []
    ticks = []
    done = threading.Event()

    def exchange():
        events.append(("exchange", m.exchange_code_for_token("g", "c", "r").access_token))

    def register():
        m.register_provider(provider("h"))
        events.append(("register", None))

    def ticker():
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.01)

    threads = [threading.Thread(target=exchange), threading.Thread(target=ticker)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 5
    while not peer.requests and time.monotonic() < deadline:
        time.sleep(0.01)
    assert peer.requests, "the exchange never reached the peer"
    ticks_before = len(ticks)
    registrar = threading.Thread(target=register)
    registrar.start()
    time.sleep(0.3)
    assert len(ticks) > ticks_before  # other Python threads run during the exchange
    # The registration waits for the registry lock the exchange holds.
    assert registrar.is_alive() and events == []
    registrar.join(timeout=10)
    threads[0].join(timeout=10)
    done.set()
    threads[1].join(timeout=10)
    assert not registrar.is_alive()
    assert sorted(events) == [("exchange", "slow"), ("register", None)]
    assert m.get_provider("h") is not None
