#!/usr/bin/env python3
"""An independent SOAP client for the server tests (standard library only).

It writes every envelope itself, sends it with http.client and reads every
answer with xml.etree. Each group of checks prints one line per failure and
exits with status 1 when any check failed.

    soap_server_client.py --port N --max-doc-size M GROUP
"""

import argparse
import socket
import sys
import xml.etree.ElementTree as ET

import soapclient_util as soap
from soapclient_util import COOKIE, ENV, XSI, check, detail_type, envelope, failures, \
    fault_parts

NS = "urn:srvtest"
THIS = '<_this type="Calc">calc-1</_this>'


def call(method, params="", ns=NS, this=THIS):
    return soap.call(method, params, ns, this)


class Client(soap.Client):
    def __init__(self, port):
        super().__init__(port, NS)

    def login(self, password="s3cret"):
        answer = self.post(envelope(call(
            "Login", "<userName>admin</userName><password>%s</password>" % password)))
        cookie = answer.cookie()
        if cookie:
            self.cookie = cookie
            self.csrf = answer.header(soap.CSRF)
        return answer


def child_text(element, local):
    """The text of the first child with that local name, in any namespace."""
    for child in [] if element is None else element:
        if child.tag.split("}")[-1] == local:
            return child.text
    return None


def returned(answer):
    value = answer.returnval()
    return None if value is None else value.text


# --- groups -----------------------------------------------------------------

def group_results(client):
    anonymous = Client(client.port)
    answer = anonymous.post(envelope(call("Add", "<a>1</a><b>2</b><c>3</c>")))
    code, text, detail = fault_parts(answer)
    name, xsi_type, _ = detail_type(detail)
    check(answer.status == 500 and code == "ServerFaultCode" and xsi_type
          and xsi_type.endswith("SecurityError"),
          "a call before login is refused: %s %s %s" % (answer.status, code, xsi_type))
    check(anonymous.cookie is None and answer.cookie() is None,
          "an anonymous request gets no session cookie")
    for body in (call("Fetch", "<prop>label</prop>"), call("Compute", "<n>1</n>"),
                 call("Compute_Task", "<n>1</n>")):
        code, text, detail = fault_parts(anonymous.post(envelope(body)))
        name, xsi_type, _ = detail_type(detail)
        check(xsi_type and xsi_type.endswith("SecurityError"),
              "every call but login needs a login: %s %s" % (body[:20], xsi_type))

    answer = client.login("wrong")
    check(answer.status == 500 and answer.cookie() is None,
          "a failed login gets a fault and no cookie")
    answer = client.login()
    check(answer.status == 200 and returned(answer) == "admin",
          "login answers the user: %s %r" % (answer.status, answer.body[:300]))
    check(client.cookie is not None, "login sets the session cookie")
    check(client.csrf and len(client.csrf) >= 32, "login hands out a CSRF token")
    forged = Client(client.port)
    forged.cookie = client.cookie
    code, text, detail = fault_parts(forged.post(envelope(call("WhichVersion"))))
    check(detail_type(detail)[1] and detail_type(detail)[1].endswith("SecurityError"),
          "the cookie without its CSRF token is not the session")
    forged.csrf = "0" * len(client.csrf)
    code, text, detail = fault_parts(forged.post(envelope(call("WhichVersion"))))
    check(detail_type(detail)[1] and detail_type(detail)[1].endswith("SecurityError"),
          "the cookie with a wrong CSRF token is not the session")
    element = answer.element()
    check(element is not None and element.tag == "{%s}LoginResponse" % NS,
          "the response element is LoginResponse in the version's namespace")

    answer = client.post(envelope(call("Add", "<a>2</a><b>40</b><c>100</c>")))
    check(answer.status == 200 and returned(answer) == "142",
          "Add in 2.0 with c: %s %r" % (answer.status, answer.body[:300]))
    answer = client.post(envelope(call("Add", "<a>2</a><b>40</b><note>xy</note><c>0</c>")))
    check(returned(answer) == "2042", "an optional parameter is read: %r" % returned(answer))
    answer = client.post(envelope(call(
        "Echo", "<items>a</items><items>b &amp; c</items><items>d</items>")))
    values = [] if answer.element() is None else \
        [e.text for e in answer.element().findall("{%s}returnval" % NS)]
    check(values == ["d", "b & c", "a"], "an array parameter and result: %r" % values)
    # The server answers the item "not-utf8" with Latin-1 bytes and a stray byte.
    answer = client.post(envelope(call("Echo", "<items>not-utf8</items><items>z</items>")))
    values = [] if answer.element() is None else \
        [e.text for e in answer.element().findall("{%s}returnval" % NS)]
    check(values == ["z", "caf\ufffd cr\ufffdme \ufffd"],
          "text that is not UTF-8 arrives replaced: %r" % values)
    answer = client.post(envelope(call("Echo")))
    check(answer.status == 200 and answer.returnval() is None,
          "an omitted optional array is empty: %r" % answer.body[:300])
    answer = client.post(envelope(call("Fail", "<kind>0</kind>")))
    element = answer.element()
    check(answer.status == 200 and element is not None and
          element.tag == "{%s}FailResponse" % NS and len(element) == 0,
          "a void method answers an empty response element: %r" % answer.body[:300])
    answer = client.post(envelope(call("Fetch", "<prop>label</prop>")))
    value = answer.returnval()
    check(answer.status == 200 and answer.element() is not None and
          answer.element().tag == "{%s}FetchResponse" % NS and value is not None and
          value.text == "calculator <one>" and value.get("{%s}type" % XSI) is not None,
          "a property fetch: %r" % answer.body[:400])
    answer = client.post(envelope(call("Compute", "<n>21</n>")))
    element = answer.element()
    check(element is not None and element.tag == "{%s}ComputeResponse" % NS and
          returned(answer) == "42",
          "a task method in its plain form answers the result: %r" % answer.body[:400])
    answer = client.post(envelope(call("Compute_Task", "<n>21</n>")))
    element, value = answer.element(), answer.returnval()
    check(element is not None and element.tag == "{%s}Compute_TaskResponse" % NS and
          value is not None and value.text == "task-7" and
          (value.get("type") or "").endswith("Task"),
          "its task form answers the task: %r" % answer.body[:400])
    answer = client.post(envelope(call("Add", "<a>1</a><b>1</b><c>1</c>",
                                       this='<_this type="Calc">calc-2</_this>')))
    code, text, detail = fault_parts(answer)
    name, xsi_type, _ = detail_type(detail)
    check(xsi_type and xsi_type.endswith("ManagedObjectNotFound"),
          "an unknown object: %r" % answer.body[:300])


def group_faults(client):
    client.login()
    for kind in (1, 2):
        answer = client.post(envelope(call("Fail", "<kind>%d</kind>" % kind)))
        code, text, detail = fault_parts(answer)
        name, xsi_type, element = detail_type(detail)
        check(answer.status == 500 and code == "ServerFaultCode",
              "fault %d: status and code %s %s" % (kind, answer.status, code))
        check(text == "calculation failed: 1 < 2 & 3 > 2",
              "fault %d: the fault string keeps '<' and '&': %r" % (kind, text))
        check(name == "CalcFaultFault" and xsi_type is not None and
              xsi_type.split(":")[-1] == "CalcFault",
              "fault %d: detail element and xsi:type: %s %s" % (kind, name, xsi_type))
        check(element is not None and element.findtext("{%s}code" % NS) == str(40 + kind),
              "fault %d: the fault's property: %r" % (kind, answer.body[:500]))
    answer = client.post(envelope(call("Fail", "<kind>3</kind>")))
    code, text, detail = fault_parts(answer)
    name, xsi_type, element = detail_type(detail)
    check(xsi_type is not None and xsi_type.endswith("SystemError") and
          child_text(element, "reason") == "Invalid fault"
          and text == "srvtest.StrayFault",
          "an undeclared fault becomes a system fault: %r" % answer.body[:500])
    answer = client.post(envelope(call("Fail", "<kind>9</kind>")))
    code, text, detail = fault_parts(answer)
    name, xsi_type, element = detail_type(detail)
    check(answer.status == 500 and xsi_type is not None and xsi_type.endswith("SystemError")
          and child_text(element, "reason") == "Internal error"
          and "the calculator broke" in (text or ""),
          "an internal error: %r" % answer.body[:500])
    answer = client.post(envelope(call("Add", "<a>1</a><b>1</b><c>1</c>")))
    check(returned(answer) == "3", "the connection's next call still works")


def group_versions(client):
    client.login()
    version = call("WhichVersion")
    version_uri = '<versionURI xmlns="%s">%s</versionURI>'
    cases = [
        # (what, SOAPAction, header, expected version or fault code)
        ("no header, no SOAPAction: the namespace's version", None, "", "2.0"),
        ("empty SOAPAction", "", "", "2.0"),
        ("SOAPAction naming 1.0", "urn:srvtest/1.0", "", "1.0"),
        ("quoted SOAPAction", '"urn:srvtest/1.0"', "", "1.0"),
        ("versionURI header naming 1.0", None, version_uri % (NS, "urn:srvtest/1.0"), "1.0"),
        ("header wins over SOAPAction", "urn:srvtest/2.0",
         version_uri % (NS, "urn:srvtest/1.0"), "1.0"),
        ("string-typed versionURI", None,
         '<versionURI xmlns="%s" xsi:type="xsd:string">urn:srvtest/1.0</versionURI>' % NS,
         "1.0"),
        ("versionURI of another namespace is not this body's", None,
         version_uri % ("urn:other", "urn:srvtest/1.0"), "2.0"),
        ("two versionURI headers of different namespaces", None,
         version_uri % ("urn:other", "urn:srvtest/9.9") + version_uri % (NS, "urn:srvtest/1.0"),
         "1.0"),
        ("the same two in the other order", None,
         version_uri % (NS, "urn:srvtest/1.0") + version_uri % ("urn:other", "urn:srvtest/9.9"),
         "1.0"),
        ("unknown versionURI header", None, version_uri % (NS, "urn:srvtest/9.9"),
         "VersionMismatchFaultCode"),
        ("int-typed versionURI", None,
         '<versionURI xmlns="%s" xsi:type="xsd:int">urn:srvtest/1.0</versionURI>' % NS,
         "ClientFaultCode"),
    ]
    for what, action, header, expected in cases:
        answer = client.post(envelope(version, header), soap_action=action)
        if expected.endswith("FaultCode"):
            code, text, _ = fault_parts(answer)
            check(answer.status == 500 and code == expected,
                  "%s: %s %s %r" % (what, answer.status, code, answer.body[:300]))
        else:
            check(answer.status == 200 and returned(answer) == expected,
                  "%s: %s %r" % (what, answer.status, answer.body[:300]))
    answer = client.post(envelope(version, '<clientTag xmlns="urn:x">abc</clientTag>'))
    check(returned(answer) == "2.0 tag=abc",
          "a header value reaches the request context: %r" % returned(answer))
    security = ('<wsse:Security xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/'
                'oasis-200401-wss-wssecurity-secext-1.0.xsd"><wsse:Token>t</wsse:Token>'
                '</wsse:Security>')
    answer = client.post(envelope(version, security))
    check(returned(answer) == "2.0 text",
          "WS-Security content keeps the request text: %r" % returned(answer))
    answer = client.post(envelope(version), soap_action="urn:srvtest/9.9")
    check(returned(answer) == "2.0" and
          answer.header("x-applied-SOAPAction") == "urn:srvtest/2.0",
          "an unknown SOAPAction falls back to the default: %r" % answer.headers)
    answer = client.post(envelope(version), soap_action='"')
    check(returned(answer) == "2.0" and
          answer.header("x-applied-SOAPAction") == "urn:srvtest/2.0",
          "a SOAPAction of one quote is looked up as it is")
    code, text, _ = fault_parts(client.post(envelope(call("WhichVersion", ns="urn:nosuch"))))
    check(code == "ClientFaultCode" and
          'Unsupported namespace "urn:nosuch" in content of SOAP body' in (text or ""),
          "an unknown namespace: %s %r" % (code, text))
    code, text, _ = fault_parts(client.post(envelope(version, version_uri % (
        NS, "urn:srvtest/9.9"))))
    check('Unsupported version URI "urn:srvtest/9.9"' in (text or ""),
          "the unsupported URI is named: %r" % text)
    # c exists only from 2.0 on: required there, left out in 1.0.
    answer = client.post(envelope(call("Add", "<a>1</a><b>2</b>")), soap_action="urn:srvtest/1.0")
    check(returned(answer) == "3", "a parameter newer than the version is not required")
    answer = client.post(envelope(call("Add", "<a>1</a><b>2</b>")))
    code, text, _ = fault_parts(answer)
    check(code == "ServerFaultCode" and "Required parameter c is missing" in (text or ""),
          "in 2.0 it is required: %s %r" % (code, text))


def group_bad(client):
    client.login()
    cases = [
        ("missing _this", call("Add", "<a>1</a><b>2</b><c>3</c>", this=""),
         "Got <a> tag when expecting <_this> tag"),
        ("_this not first", call("Add", "<a>1</a>%s<b>2</b><c>3</c>" % THIS, this=""),
         "Got <a> tag when expecting <_this> tag"),
        ("no _this at all", call("WhichVersion", this=""), "Expected <_this> tag not found"),
        ("wrong order", call("Add", "<b>2</b><a>1</a><c>3</c>"), "Required parameter a is missing"),
        ("missing required parameter", call("Add", "<a>1</a><c>3</c>"),
         "Required parameter b is missing"),
        ("missing last parameter", call("Add", "<a>1</a><b>2</b>"),
         "Required parameter c is missing"),
        ("extra element", call("Add", "<a>1</a><b>2</b><c>3</c><d>4</d>"),
         'Unexpected element tag "d" seen'),
        ("an element where none is expected", call("WhichVersion", THIS + "<x>1</x>", this=""),
         "Tag x seen with no more properties expected."),
        ("header after body", envelope(call("WhichVersion")).replace(
            "</soapenv:Envelope>", "<soapenv:Header/></soapenv:Envelope>"),
         "SOAP header should be before SOAP body"),
        ("parameter twice", call("Add", "<a>1</a><a>2</a><b>2</b><c>3</c>"),
         "Single field a provided multiple times"),
        ("two request elements", call("WhichVersion") + call("WhichVersion"),
         "multiple request method tags found"),
        ("unknown method", call("Divide", "<a>1</a>"), "Unable to resolve WSDL method name Divide"),
        ("not a number", call("Add", "<a>one</a><b>2</b><c>3</c>"), ""),
        ("two _this", call("WhichVersion", THIS), "multiple <_this> tags seen"),
        ("unknown property", call("Fetch", "<prop>nothing</prop>"),
         'Unable to locate property "nothing"'),
    ]
    for what, body, message in cases:
        answer = client.post(body if body.startswith("<?xml") else envelope(body))
        code, text, detail = fault_parts(answer)
        name, xsi_type, _ = detail_type(detail)
        check(answer.status == 500 and code is not None,
              "%s: refused with a fault: %s %r" % (what, answer.status, answer.body[:300]))
        check(message in (text or ""), "%s: message %r in %r" % (what, message, text))
        check(xsi_type is not None and xsi_type.endswith("InvalidRequest"),
              "%s: an InvalidRequest fault: %r" % (what, answer.body[:400]))
        check((answer.header("Connection") or "").lower() == "close",
              "%s: the connection is not kept" % what)
    # Before the version is known the fault is a plain one without detail.
    plain = [
        ("empty body", b""),
        ("not XML", b"this is not XML"),
        ("no envelope", b'<Body xmlns="%s"/>' % ENV.encode()),
        ("mustUnderstand header with a non-string type",
         envelope(call("WhichVersion"), '<x xmlns="urn:a" soapenv:mustUnderstand="1" '
                  'xsi:type="xsd:int">1</x>').encode()),
        ("no body", envelope("").replace("<soapenv:Body></soapenv:Body>", "").encode()),
    ]
    for what, raw in plain:
        answer = client.post(None, raw=raw)
        code, text, detail = fault_parts(answer)
        check(answer.status == 500 and code == "ClientFaultCode" and detail is None,
              "%s: a plain client fault: %s %s %r" % (what, answer.status, code,
                                                       answer.body[:300]))
    answer = client.post(envelope(call("Add", "<a>1</a><b>1</b><c>1</c>")))
    check(returned(answer) == "3", "the server still answers after refusals")


def sized(client, size):
    """A WhichVersion envelope padded to exactly size bytes."""
    text = envelope(call("WhichVersion"))
    padding = size - len(text.encode("utf-8")) - len("<!---->")
    assert padding >= 0
    return text.replace("<soapenv:Body>", "<!--%s--><soapenv:Body>" % ("x" * padding), 1)


def declared_only(port, length):
    """Posts a head declaring a body of length bytes and sends no body; the
    bytes answered, and whether the server then closed the connection."""
    head = ("POST /sdk HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: text/xml; charset=utf-8\r\nContent-Length: %d\r\n\r\n" % length)
    data = b""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(head.encode())
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    return data, True
                data += chunk
        except OSError:
            return data, False


def check_declared_too_long(port, length, maximum):
    data, closed = declared_only(port, length)
    message = ("Length of HTTP request body exceeds configured maximum; %d > %d"
               % (length, maximum)).encode()
    check(data.startswith(b"HTTP/1.1 413 ") and message in data and closed,
          "a head declaring %d bytes is answered 413 and closed: %s %r"
          % (length, closed, data[:300]))


def group_size(client, max_doc_size):
    client.login()
    text = sized(client, max_doc_size)
    check(len(text.encode("utf-8")) == max_doc_size, "the envelope has the maximum size")
    answer = client.post(text)
    check(answer.status == 200 and returned(answer) == "2.0",
          "a body of exactly the maximum is read: %s %r" % (answer.status, answer.body[:300]))
    # A chunked body declares no length: it is counted as it is read.
    answer = client.post(sized(client, max_doc_size + 1), chunked=True)
    code, text, _ = fault_parts(answer)
    check(answer.status == 500 and
          "Length of HTTP request body exceeds configured maximum; %d > %d"
          % (max_doc_size + 1, max_doc_size) in (text or ""),
          "one byte more is refused with both numbers: %s %r" % (answer.status, text))
    answer = client.post(sized(client, 3 * max_doc_size), chunked=True)
    check(answer.status == 500, "a much longer body is refused")
    for length in (max_doc_size + 1, 99999999999):
        check_declared_too_long(client.port, length, max_doc_size)
    answer = client.post(sized(client, max_doc_size))
    check(returned(answer) == "2.0", "the server still answers after refusals")


def group_unauthenticated(client, max_doc_size):
    limit = 1024
    login = envelope(call("Login", "<userName>admin</userName><password>s3cret</password>"))
    padded = login.replace("<soapenv:Body>", "<!--%s--><soapenv:Body>"
                           % ("x" * (limit + 1 - len(login) - 7)), 1)
    answer = client.post(padded, chunked=True)
    code, text, _ = fault_parts(answer)
    check(len(padded) == limit + 1 and
          "exceeds configured maximum; %d > %d" % (limit + 1, limit) in (text or ""),
          "a session without login sends at most %d bytes: %r" % (limit, text))
    check_declared_too_long(client.port, limit + 1, limit)
    check(client.login().status == 200, "a short login passes")
    answer = client.post(sized(client, 2 * limit))
    check(returned(answer) == "2.0", "after login the general maximum holds: %r"
          % answer.body[:300])
    answer = client.post(sized(client, max_doc_size + 1), chunked=True)
    check(answer.status == 500, "and it still holds")


def group_login(client):
    answer = client.login()
    check(answer.status == 200 and returned(answer) == "admin",
          "login answers the user: %s %r" % (answer.status, answer.body[:300]))
    check(client.cookie is not None, "login sets the session cookie")


def group_get(client):
    first = client.get("/service")
    second = client.get("/sdk/service?x=1")
    check(first[0] == 200 and second[0] == 200, "GET of /service: %s %s" % (first[0], second[0]))
    try:
        ids = [ET.fromstring(a[2]).findtext("instanceId") for a in (first, second)]
    except ET.ParseError:
        ids = [None, None]
    check(ids[0] and ids[0] == ids[1], "one instance id for every request: %r" % ids)
    check(dict((k.lower(), v) for k, v in first[1]).get("cache-control") == "no-cache",
          "the service state is not cached")
    status = client.get("/servicex")[0]
    check(status == 404, "one more letter after /service is a file request: %s" % status)
    wsdl = client.get("/calc.wsdl")
    check(wsdl[0] == 200 and "calc" in wsdl[2], "a WSDL file: %s" % wsdl[0])
    check(client.get("/calc?wsdl")[2] == wsdl[2], "?wsdl names the same file")
    check(client.get("/sub/inner.wsdl")[0] == 200, "a file in a subdirectory")
    for path in ("/../secret.wsdl", "/sub/../../secret.wsdl", "/sub/../calc.wsdl",
                 "/%2e%2e/secret.wsdl", "/evil/secret.wsdl", "/sub", "/missing.wsdl"):
        status = client.get(path)[0]
        check(status == 404, "%s is refused: %s" % (path, status))


def group_sessions(client):
    # Anonymous requests, many more than the limit, take no session of it.
    for i in range(12):
        answer = Client(client.port).post(envelope(call("WhichVersion")))
        check(answer.status == 500 and answer.fault() is not None,
              "anonymous request %d is answered, not turned away: %s" % (i, answer.status))
    for i in range(12):
        check(Client(client.port).get("/service")[0] == 200, "service state %d" % i)
    # Clients that hold their requests open (half a body sent) hold no
    # session of the limit either.
    held = []
    for i in range(5):
        sock = socket.create_connection(("127.0.0.1", client.port), timeout=20)
        sock.sendall(b"POST /sdk HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
                     b"Content-Length: 1000\r\n\r\n<?xml version=\"1.0\"?>")
        held.append(sock)
    first, second = Client(client.port), Client(client.port)
    check(first.login().status == 200 and first.cookie, "the first login")
    check(second.login().status == 200 and second.cookie, "the second login")
    check(first.cookie != second.cookie, "each login has its own cookie")
    old = first.cookie
    check(first.login().status == 200 and first.cookie != old,
          "logging in again rotates the cookie")
    answer = first.post(envelope(call("WhichVersion")))
    check(returned(answer) == "2.0", "the first session is authenticated")
    answer = second.post(envelope(call("WhichVersion")))
    check(returned(answer) == "2.0", "the second session is authenticated")
    # Both sessions of the limit are logged in: a new client has to wait.
    third = Client(client.port)
    answer = third.login()
    check(answer.status == 503, "a third client waits: %s" % answer.status)
    stale = Client(client.port)
    stale.cookie = COOKIE + "=0123456789"
    check(stale.post(envelope(call("WhichVersion"))).status == 503,
          "an unknown cookie is a new client")
    for sock in held:
        sock.close()


def group_negotiation(client):
    """Composite versions on: the version-namespace object answers in the
    infrastructure version, without a login."""
    offer = ("<versionList><ns>srvtest</ns><id>2.0</id></versionList>"
             "<versionList><ns>srvtest</ns><id>1.0</id></versionList>")
    answer = client.post(envelope(call(
        "SelectCommonVersions", offer, ns="urn:infra",
        this='<_this type="InfraPravlNs">infra-pravl-ns</_this>')),
        soap_action="urn:infra/1.0")
    element = answer.element()
    check(answer.status == 200 and element is not None and
          element.tag == "{urn:infra}SelectCommonVersionsResponse",
          "the negotiation is answered: %s %r" % (answer.status, answer.body[:600]))
    chosen = [] if element is None else [
        (v.findtext("{urn:infra}ns"), v.findtext("{urn:infra}id"))
        for v in element.iter("{urn:infra}versionList")]
    check(chosen == [("srvtest", "2.0")], "the newest common release: %r" % chosen)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--max-doc-size", type=int, default=4096)
    parser.add_argument("group")
    args = parser.parse_args()
    client = Client(args.port)
    groups = {
        "results": lambda: group_results(client),
        "faults": lambda: group_faults(client),
        "versions": lambda: group_versions(client),
        "bad": lambda: group_bad(client),
        "size": lambda: group_size(client, args.max_doc_size),
        "get": lambda: group_get(client),
        "unauthenticated": lambda: group_unauthenticated(client, args.max_doc_size),
        "sessions": lambda: group_sessions(client),
        "login": lambda: group_login(client),
        "negotiation": lambda: group_negotiation(client),
    }
    groups[args.group]()
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
