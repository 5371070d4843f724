"""The OAuth client through Python against authlib, in one process.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/oauth_bench.py
Prints each case's time per call and the speed-up of ZELKOAuthManager over
authlib for the same work (higher is better):
  - the authorization URL, against authlib's prepare_grant_uri with the same
    values;
  - the code exchange against a token endpoint on loopback (http.server in a
    thread of this process, closing every connection, so both clients open a
    new connection per call), against OAuth2Session.fetch_token over requests
    with client_secret_post.
"""
import http.server
import os
import sys
import threading
import timeit

os.environ["AUTHLIB_INSECURE_TRANSPORT"] = "1"  # the loopback endpoint is plain http
for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
    os.environ.pop(name, None)

from authlib.integrations.requests_client import OAuth2Session  # noqa: E402
from authlib.oauth2.rfc6749.parameters import prepare_grant_uri  # noqa: E402

import ratios  # noqa: E402
import zelk  # noqa: E402

AUTH_URL = "https://accounts.example.com/o/oauth2/v2/auth"
REDIRECT = "http://localhost:8080/auth/callback"
TOKEN_BODY = b'{"access_token": "ya29.a0AfH6SM", "token_type": "Bearer", "expires_in": 3599, "scope": "openid email"}'


class TokenEndpoint(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(TOKEN_BODY)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(TOKEN_BODY)
        self.close_connection = True


def best(stmt, env, number, repeat):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=repeat)) / number


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TokenEndpoint)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    token_url = f"http://127.0.0.1:{server.server_address[1]}/token"

    m = zelk.ZELKOAuthManager()
    m.register_provider(zelk.ZELKOAuthProvider("google", "Google", "client-123.apps", "s3cret", AUTH_URL, token_url,
                                               "http://127.0.0.1:9/userinfo", ["openid", "email"], True, None))
    session = OAuth2Session("client-123.apps", "s3cret", token_endpoint_auth_method="client_secret_post",
                            redirect_uri=REDIRECT)

    # Both give the same URL for these values.
    ours = m.get_auth_url("google", "state-xyz")
    theirs = prepare_grant_uri(AUTH_URL, "client-123.apps", "code", redirect_uri=REDIRECT, scope="openid email",
                               state="state-xyz")
    assert ours.split("?")[0] == theirs.split("?")[0], (ours, theirs)
    assert m.exchange_code_for_token("google", "4/0AX4", REDIRECT).access_token == "ya29.a0AfH6SM"
    assert session.fetch_token(token_url, code="4/0AX4")["access_token"] == "ya29.a0AfH6SM"

    env = {"m": m, "prepare_grant_uri": prepare_grant_uri, "AUTH_URL": AUTH_URL, "REDIRECT": REDIRECT,
           "session": session, "token_url": token_url}
    cases = [
        ("authorization URL",
         "m.get_auth_url('google', 'state-xyz')",
         "prepare_grant_uri(AUTH_URL, 'client-123.apps', 'code', redirect_uri=REDIRECT, "
         "scope='openid email', state='state-xyz')", 200_000, 5),
        ("code exchange (new connection per call)",
         "m.exchange_code_for_token('google', '4/0AX4', REDIRECT)",
         "session.fetch_token(token_url, code='4/0AX4')", 300, 3),
    ]
    print(f"{'case':42} {'zelk us':>9} {'authlib us':>11} {'speed-up':>9}")
    for label, zelk_stmt, authlib_stmt, number, repeat in cases:
        z = best(zelk_stmt, env, number, repeat) * 1e6
        a = best(authlib_stmt, env, number, repeat) * 1e6
        print(f"{label:42} {z:9.2f} {a:11.2f} {a / z:8.2f}x")
        ratios.times(label, "authlib", z, a)
    server.shutdown()
    server.server_close()


if __name__ == "__main__":
    main()
    sys.exit(0)
