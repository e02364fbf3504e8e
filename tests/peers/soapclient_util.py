"""What the SOAP peers of the tests share (standard library only): envelopes
written by hand, answers read with xml.etree, an HTTP client that keeps the
session's cookie and CSRF token, and the list of failed checks.

A script outside this folder puts the folder on sys.path before importing.
"""

import http.client
import xml.etree.ElementTree as ET

ENV = "http://schemas.xmlsoap.org/soap/envelope/"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
XSD = "http://www.w3.org/2001/XMLSchema"
COOKIE = "tolvex_soap_session"
CSRF = "Tolvex-CSRF-Token"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def envelope(body, header=""):
    head = "<soapenv:Header>%s</soapenv:Header>" % header if header else ""
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<soapenv:Envelope xmlns:soapenv="%s" xmlns:xsd="%s" xmlns:xsi="%s">'
            '%s<soapenv:Body>%s</soapenv:Body></soapenv:Envelope>'
            % (ENV, XSD, XSI, head, body))


def call(method, params, ns, this):
    """A request element; this is the <_this> element, or empty."""
    return '<%s xmlns="%s">%s%s</%s>' % (method, ns, this, params, method)


class Answer:
    def __init__(self, status, headers, raw, ns):
        """raw: the body's bytes, parsed as they came (a byte that is not
        UTF-8 makes the answer unparsable); body is their text for messages."""
        self.status = status
        self.headers = headers
        self.body = raw.decode("utf-8", "replace")
        self.ns = ns
        self.root = None
        try:
            self.root = ET.fromstring(raw) if raw else None
        except ET.ParseError as e:
            failures.append("unparsable answer (%s): %r" % (e, self.body[:300]))

    def element(self):
        """The first element inside the SOAP body."""
        if self.root is None:
            return None
        body = self.root.find("{%s}Body" % ENV)
        return None if body is None or len(body) == 0 else body[0]

    def fault(self):
        element = self.element()
        if element is None or element.tag != "{%s}Fault" % ENV:
            return None
        return element

    def returnval(self):
        element = self.element()
        return None if element is None else element.find("{%s}returnval" % self.ns)

    def cookie(self):
        for name, value in self.headers:
            if name.lower() == "set-cookie" and value.startswith(COOKIE + "="):
                return value.split(";", 1)[0]
        return None

    def header(self, wanted):
        for name, value in self.headers:
            if name.lower() == wanted.lower():
                return value
        return None


class Client:
    """Posts to /sdk on 127.0.0.1; one connection a request."""

    def __init__(self, port, ns, timeout=20):
        self.port = port
        self.ns = ns
        self.timeout = timeout
        self.cookie = None
        self.csrf = None

    def post(self, text, soap_action=None, raw=None, chunked=False):
        connection = http.client.HTTPConnection("127.0.0.1", self.port,
                                                timeout=self.timeout)
        headers = {"Content-Type": "text/xml; charset=utf-8"}
        if soap_action is not None:
            headers["SOAPAction"] = soap_action
        if self.cookie:
            headers["Cookie"] = self.cookie
        if self.csrf:
            headers[CSRF] = self.csrf
        body = raw if raw is not None else text.encode("utf-8")
        if chunked:
            connection.request("POST", "/sdk", body=iter([body]), headers=headers,
                               encode_chunked=True)
        else:
            connection.request("POST", "/sdk", body=body, headers=headers)
        response = connection.getresponse()
        answer = Answer(response.status, response.getheaders(), response.read(), self.ns)
        connection.close()
        return answer

    def get(self, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.port,
                                                timeout=self.timeout)
        connection.putrequest("GET", path, skip_accept_encoding=True)
        connection.endheaders()
        response = connection.getresponse()
        answer = (response.status, response.getheaders(),
                  response.read().decode("utf-8", "replace"))
        connection.close()
        return answer


def fault_parts(answer):
    """(faultcode, faultstring, detail element) of a fault answer."""
    fault = answer.fault()
    if fault is None:
        return None, None, None
    return (fault.findtext("faultcode"), fault.findtext("faultstring"),
            fault.find("detail"))


def detail_type(detail):
    """(element local name, xsi:type, element) of the fault inside detail."""
    if detail is None or len(detail) == 0:
        return None, None, None
    element = detail[0]
    return element.tag.split("}")[-1], element.get("{%s}type" % XSI), element
