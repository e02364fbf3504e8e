#!/usr/bin/env python3
"""A scriptable SOAP server for the stub adapter's keep-alive tests
(standard library only).

Prints its port on the first line, then serves HTTP/1.1 with keep-alive:
  GET  <path>/service   answers with the next step of the service script
  POST <path>           answers with the current call behaviour
  GET  /control/service/STEP,STEP,...   sets the service script (the last
                        step repeats): ok:ID, empty, 404, 500, stall,
                        late:SECONDS:ID
  GET  /control/call/BEHAVIOUR          result, stall (until released),
                        bad500, mismatch, 503
  GET  /control/release                 answers every stalled call
  GET  /control/count                   "<service requests> <calls>"
"""

import http.server
import sys
import threading
import time

ENVELOPE = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"'
            ' xmlns:xsd="http://www.w3.org/2001/XMLSchema"'
            ' xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">'
            '<soapenv:Body>%s</soapenv:Body></soapenv:Envelope>')
RESULT = ENVELOPE % '<AddResponse xmlns="urn:srvtest"><returnval>7</returnval></AddResponse>'
MISMATCH = ENVELOPE % ('<soapenv:Fault><faultcode>VersionMismatchFaultCode</faultcode>'
                       '<faultstring>no such version</faultstring></soapenv:Fault>')

lock = threading.Condition()
state = {"service": ["ok:first"], "call": "result", "generation": 0,
         "services": 0, "calls": 0}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="text/xml; charset=utf-8"):
        data = body.encode("utf-8")
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            pass

    def wait_release(self, limit):
        with lock:
            generation = state["generation"]
            lock.wait_for(lambda: state["generation"] != generation, timeout=limit)

    def do_GET(self):
        if self.path.startswith("/control/"):
            return self.control(self.path[len("/control/"):])
        if not self.path.endswith("/service"):
            return self.answer(404, "")
        with lock:
            state["services"] += 1
            script = state["service"]
            step = script.pop(0) if len(script) > 1 else script[0]
        kind, _, rest = step.partition(":")
        if kind == "ok":
            self.answer(200, "<service><instanceId>%s</instanceId></service>" % rest)
        elif kind == "empty":
            self.answer(200, "<service><instanceId></instanceId></service>")
        elif kind == "stall":
            self.wait_release(30)
            self.answer(200, "<service><instanceId>late</instanceId></service>")
        elif kind == "late":
            seconds, _, instance = rest.partition(":")
            time.sleep(float(seconds))
            self.answer(200, "<service><instanceId>%s</instanceId></service>" % instance)
        else:
            self.answer(int(kind), "")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        with lock:
            state["calls"] += 1
            behaviour = state["call"]
        if behaviour == "stall":
            self.wait_release(30)
            behaviour = "result"
        if behaviour == "result":
            self.answer(200, RESULT)
        elif behaviour == "bad500":
            self.answer(500, "<soapenv:Envelope><soapenv:Body>")
        elif behaviour == "mismatch":
            self.answer(500, MISMATCH)
        else:
            self.answer(int(behaviour), "")

    def control(self, command):
        verb, _, argument = command.partition("/")
        with lock:
            if verb == "service":
                state["service"] = argument.split(",")
            elif verb == "call":
                state["call"] = argument
            elif verb == "release":
                state["generation"] += 1
                lock.notify_all()
            text = "%d %d" % (state["services"], state["calls"])
        self.answer(200, text, "text/plain")


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
