#!/usr/bin/env python3
"""A SOAP client of the property collector (standard library only).

It creates a filter through the front "propertyCollector", takes the initial
update set, prints WAITING, and waits with WaitForUpdatesEx until the served
object changes; then checks the version texts and the change it was told.

    property_collector_client.py --port N --namespace URN --action VERSION-URI
"""

import argparse
import http.client
import sys
import xml.etree.ElementTree as ET

from soapclient_util import COOKIE, CSRF, ENV, XSD, XSI, check, failures

THIS = '<_this type="PropertyCollector">propertyCollector</_this>'


def local(tag):
    return tag.split("}")[-1]


def child(element, name):
    for item in [] if element is None else element:
        if local(item.tag) == name:
            return item
    return None


def children(element, name):
    return [item for item in ([] if element is None else element) if local(item.tag) == name]


class Client:
    def __init__(self, port, namespace, action):
        self.port = port
        self.ns = namespace
        self.action = action
        self.cookie = None
        self.csrf = None

    def call(self, method, params=""):
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<soapenv:Envelope xmlns:soapenv="%s" xmlns:xsd="%s" xmlns:xsi="%s">'
                '<soapenv:Body><%s xmlns="%s">%s%s</%s></soapenv:Body></soapenv:Envelope>'
                % (ENV, XSD, XSI, method, self.ns, THIS, params, method))
        headers = {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '"%s"' % self.action}
        if self.cookie:
            headers["Cookie"] = self.cookie
            headers[CSRF] = self.csrf
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        connection.request("POST", "/sdk", body=body.encode("utf-8"), headers=headers)
        response = connection.getresponse()
        text = response.read().decode("utf-8", "replace")
        for name, value in response.getheaders():
            if name.lower() == "set-cookie" and value.startswith(COOKIE + "="):
                self.cookie = value.split(";", 1)[0]
            if name.lower() == CSRF.lower():
                self.csrf = value
        connection.close()
        root = ET.fromstring(text)
        element = child(root.find("{%s}Body" % ENV), "%sResponse" % method)
        check(response.status == 200 and element is not None,
              "%s answered %s: %r" % (method, response.status, text[:400]))
        return child(element, "returnval")

    def wait(self, version, seconds):
        options = "<options><maxWaitSeconds>%d</maxWaitSeconds></options>" % seconds
        return self.call("WaitForUpdatesEx", "<version>%s</version>%s" % (version, options))


def changes(update_set):
    """(kind, object id, [(name, op, value)]) of every object update."""
    out = []
    for filter_update in children(update_set, "filterSet"):
        for update in children(filter_update, "objectSet"):
            listed = [(child(c, "name").text, child(c, "op").text,
                       None if child(c, "val") is None else child(c, "val").text)
                      for c in children(update, "changeSet")]
            out.append((child(update, "kind").text, child(update, "obj").text, listed))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--namespace", required=True)
    parser.add_argument("--action", required=True)
    args = parser.parse_args()
    client = Client(args.port, args.namespace, args.action)

    spec = ('<spec><propSet><type>Node</type><pathSet>name</pathSet></propSet>'
            '<objectSet><obj type="Node">n1</obj></objectSet></spec>'
            '<partialUpdates>false</partialUpdates>')
    filter_ref = client.call("CreateFilter", spec)
    check(filter_ref is not None and filter_ref.text.startswith("session["),
          "the filter has a session-scoped identifier")
    check(client.cookie is not None, "the session got its cookie")

    initial = client.wait("", 30)
    check(initial is not None and child(initial, "version").text == "1",
          "the first answer has version 1")
    check(changes(initial) == [("enter", "n1", [("name", "assign", "first")])],
          "the first answer enters the object: %r" % (changes(initial),))

    print("WAITING", flush=True)
    changed = client.wait("1", 60)
    check(changed is not None and child(changed, "version").text == "2",
          "the change comes as version 2")
    check(changes(changed) == [("modify", "n1", [("name", "assign", "second")])],
          "the change is the new name: %r" % (changes(changed),))

    nothing = client.call("CheckForUpdates", "<version>2</version>")
    check(nothing is None, "nothing further answers no update set")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
