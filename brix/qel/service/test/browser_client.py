"""An operator's view of the agent's object browser (standard library only):
every page needs a login that the service object accepts, a logged-in
administrator sees the service object and the log service manager, values
come escaped, and what is not the browser's is not found.

    browser_client.py --port N --user U --password P --marker TEXT

The marker is the message of an event the agent holds; it must appear on the
events page only in its escaped form.

Prints one line per failed check and exits with status 1 when any failed.
"""

import argparse
import base64
import html
import http.client
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "..", "tests", "peers"))
from soapclient_util import check, failures  # noqa: E402

BASE = "/mobqel"
COOKIE = "tolvex_debug_session"


def basic(user, password):
    token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    return {"Authorization": "Basic " + token}


def request(port, method, target, headers=None, body=None):
    """Status, headers and body text of one request on a fresh connection."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request(method, target, body=body, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, answer.getheaders(), answer.read().decode("utf-8", "replace")
    finally:
        connection.close()


def session_cookie(headers):
    for name, value in headers:
        if name.lower() == "set-cookie" and value.startswith(COOKIE + "="):
            return value.split(";", 1)[0]
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--marker", required=True)
    options = parser.parse_args()
    port = options.port

    # Without a login nothing is shown, not even one object's page.
    for target in (BASE + "/", BASE + "/?moid=qelService",
                   BASE + "/?moid=qelService&doPath=event"):
        status, headers, body = request(port, "GET", target)
        check(status == 401, "%s without a login: %d" % (target, status))
        check(any(name.lower() == "www-authenticate" and value.startswith("Basic ")
                  for name, value in headers), "%s asks for a login" % target)
        check("clusterState" not in body, "%s shows nothing without a login" % target)
    status, _, _ = request(port, "GET", BASE + "/", basic(options.user, options.password + "x"))
    check(status == 401, "a wrong password: %d" % status)
    status, _, _ = request(port, "POST", BASE + "/?moid=qelService&method=logout", body="")
    check(status == 401, "a call without a login: %d" % status)
    status, _, _ = request(port, "GET", "/elsewhere")
    check(status == 404, "a path outside the browser without a login: %d" % status)

    status, headers, home = request(port, "GET", BASE + "/", basic(options.user, options.password))
    check(status == 200, "the home page after the login: %d %s" % (status, home[:200]))
    cookie = session_cookie(headers)
    if not check(cookie is not None, "the login gives a session cookie: %s" % headers):
        return
    for root in ("qelService", "qelLogServiceManager"):
        check("Managed Object ID: <strong>%s</strong>" % root in home, "the root object " + root)
    check(home.index("qelService") < home.index("qelLogServiceManager"),
          "the service object comes first")
    session = {"Cookie": cookie}

    status, _, page = request(port, "GET", BASE + "/?moid=qelService", session)
    check(status == 200, "the service object's page: %d" % status)
    for name in ("clusterState", "serverTime", "event", "debugManager", "profileManager"):
        check(">%s<" % name in page, "the service object's property " + name)

    status, _, events = request(port, "GET", BASE + "/?moid=qelService&doPath=event", session)
    check(status == 200, "the events page: %d" % status)
    check(html.escape(options.marker) in events,
          "the event's message escaped: %s" % events[-2000:])
    check(options.marker not in events, "the event's message as it came")

    for target in (BASE + "/?moid=nowhere", BASE + "/other", "/elsewhere", "/mob/"):
        status, _, _ = request(port, "GET", target, session)
        check(status == 404, "%s: %d" % (target, status))

    # A call from the page needs the session's nonce as well.
    status, _, _ = request(port, "POST", BASE + "/?moid=qelService&method=logout",
                           dict(session, **{"Content-Type": "application/x-www-form-urlencoded"}),
                           body="")
    check(status == 403, "a call without the nonce: %d" % status)

    status, _, _ = request(port, "GET", BASE + "/logout", session)
    check(status == 303, "logging out: %d" % status)
    status, _, _ = request(port, "GET", BASE + "/?moid=qelService", session)
    check(status == 401, "the session after logging out: %d" % status)


if __name__ == "__main__":
    main()
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)
