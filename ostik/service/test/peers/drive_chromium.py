#!/usr/bin/env python3
"""Drives the object browser in headless Chromium over the DevTools protocol.

Steps: the login challenge (401 without credentials), the home page with its
roots after a login through the challenge, a followed reference, a method
invoked through its form with its result page, and a forged nonce answered
with 403. Writes a screenshot of the home page. Exit status 0 on success.
"""
import argparse
import base64
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

DEADLINE_S = 60


class WebSocket:
    """The client side of RFC 6455, text frames only, enough for DevTools."""

    def __init__(self, host, port, path):
        self.sock = socket.create_connection((host, port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise RuntimeError("websocket handshake closed")
            head += chunk
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("websocket handshake refused: %r" % head)

    def send(self, text):
        data = text.encode()
        header = bytes([0x81])
        if len(data) < 126:
            header += bytes([0x80 | len(data)])
        elif len(data) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(header + mask + masked)

    def _exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise RuntimeError("websocket closed")
            out += chunk
        return out

    def recv(self):
        message = b""
        while True:
            first, second = self._exact(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._exact(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._exact(8))[0]
            payload = self._exact(length)
            opcode = first & 0x0F
            if opcode == 9:  # ping
                continue
            message += payload
            if first & 0x80:
                return message.decode()


class DevTools:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        self.ws.send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == my_id:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            self.handle(message)

    def handle(self, message):
        self.events.append(message)

    def wait_event(self, name, deadline):
        while time.time() < deadline:
            for i, event in enumerate(self.events):
                if event.get("method") == name:
                    return self.events.pop(i)
            self.handle(json.loads(self.ws.recv()))
        raise RuntimeError("no event " + name)


class Browser:
    def __init__(self, chromium, no_sandbox):
        self.profile = tempfile.mkdtemp(prefix="qel-browser-")
        args = [chromium, "--headless", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + self.profile,
                "--remote-debugging-port=0", "about:blank"]
        if no_sandbox:
            args.insert(2, "--no-sandbox")
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        deadline = time.time() + 30
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            if time.time() > deadline or self.process.poll() is not None:
                raise RuntimeError("Chromium did not start")
            time.sleep(0.05)
        time.sleep(0.1)
        port = int(open(port_file).read().split()[0])
        # The first page target of the browser.
        browser = DevTools(WebSocket("127.0.0.1", port, open(port_file).read().split()[1]))
        targets = browser.call("Target.getTargets")["targetInfos"]
        page = [t for t in targets if t["type"] == "page"][0]
        self.browser = browser
        self.page = DevTools(WebSocket("127.0.0.1", port, "/devtools/page/" + page["targetId"]))

    def close(self):
        try:
            self.browser.call("Browser.close")
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


class Session:
    """One page: navigations that answer challenges and record statuses."""

    def __init__(self, page):
        self.page = page
        self.credentials = None
        self.statuses = []
        page.call("Page.enable")
        page.call("Network.enable")
        page.call("Fetch.enable", handleAuthRequests=True, patterns=[{"urlPattern": "*"}])
        page.handle = self.handle

    def handle(self, message):
        method = message.get("method")
        params = message.get("params", {})
        if method == "Fetch.requestPaused":
            self.page.ws.send(json.dumps({"id": 0, "method": "Fetch.continueRequest",
                                          "params": {"requestId": params["requestId"]}}))
        elif method == "Fetch.authRequired":
            if self.credentials:
                answer = {"response": "ProvideCredentials", "username": self.credentials[0],
                          "password": self.credentials[1]}
            else:
                answer = {"response": "CancelAuth"}
            self.page.ws.send(json.dumps({"id": 0, "method": "Fetch.continueWithAuth",
                                          "params": {"requestId": params["requestId"],
                                                     "authChallengeResponse": answer}}))
        elif method == "Network.responseReceived" and params.get("type") == "Document":
            self.statuses.append(params["response"]["status"])
        else:
            self.page.events.append(message)

    def wait_load(self):
        self.page.wait_event("Page.loadEventFired", time.time() + 20)

    def goto(self, url):
        self.page.events.clear()
        self.page.call("Page.navigate", url=url)
        self.wait_load()

    def evaluate(self, expression):
        result = self.page.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result.get("result", {}).get("value")

    def run_and_wait(self, expression):
        self.page.events.clear()
        self.evaluate(expression)
        self.wait_load()

    def text(self):
        return self.evaluate("document.body ? document.body.innerText : ''") or ""


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok:", what)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--screenshot", required=True)
    parser.add_argument("--no-sandbox", action="store_true")
    parser.add_argument("--chromium", default=shutil.which("chromium") or "chromium")
    args = parser.parse_args()
    base = "http://localhost:%d/mob" % args.port

    browser = Browser(args.chromium, args.no_sandbox)
    try:
        s = Session(browser.page)
        # The login page: the browser's Basic challenge, refused without credentials.
        s.goto(base + "/")
        check(s.statuses and s.statuses[-1] == 401, "without credentials: 401 challenge")

        s.credentials = ("admin", "s3cret")
        s.goto(base + "/")
        check(s.statuses[-1] == 200, "login through the challenge")
        body = s.text()
        check("Managed Object ID: folder-1" in body and "Managed Object ID: folder-4" in body,
              "the home page lists both roots")
        check("Top <&> Folder" in body, "markup in a value shows as text")
        shot = browser.page.call("Page.captureScreenshot", format="png")
        with open(args.screenshot, "wb") as out:
            out.write(base64.b64decode(shot["data"]))
        check(os.path.getsize(args.screenshot) > 1000, "home page screenshot written")

        # No further challenge: the session cookie carries the login.
        s.credentials = None
        s.run_and_wait("document.querySelector('a[href$=\"moid=folder-2\"]').click()")
        check(s.statuses[-1] == 200 and "Managed Object ID: folder-2" in s.text(),
              "following a reference opens the referenced object")
        check("Child" in s.text(), "the referenced object's page shows its name")

        s.goto(base + "/?moid=folder-1&method=rename")
        check("Method: Rename" in s.text(), "the method page")
        s.run_and_wait("document.forms['method'].newName.value = 'Renamed by the browser';"
                       "invokeMethod()")
        result = s.text()
        check(s.statuses[-1] == 200 and "Method Invocation Result: string" in result,
              "invoking a method shows its result page")
        check("Top <&> Folder -> Renamed by the browser" in result, "the result value is shown")

        s.goto(base + "/?moid=folder-1&method=touch")
        s.run_and_wait("document.forms['method']['tolvex-session-nonce'].value = 'forged';"
                       "invokeMethod()")
        check(s.statuses[-1] == 403 and "403: Forbidden" in s.text(),
              "a forged nonce is answered with 403")
    finally:
        browser.close()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as error:  # the test reads the status; the text is for its log
        print("failed:", error, file=sys.stderr)
        sys.exit(1)
