"""Calls the agent's managed objects through the SOAP glue (standard library
only): every call runs as a long-running operation on the server.

    glue_client.py --port N --open ID --broken ID --owned ID

Prints one line per failed check and exits with status 1 when any failed.
"""

import argparse
import http.client
import sys
import xml.etree.ElementTree as ET

ENV = "http://schemas.xmlsoap.org/soap/envelope/"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
NS = "urn:zund25"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def post(port, method, task_id, params="", this_type="Task"):
    body = ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<soapenv:Envelope xmlns:soapenv="%s" xmlns:xsi="%s"><soapenv:Body>'
            '<%s xmlns="%s"><_this type="%s">%s</_this>%s</%s>'
            '</soapenv:Body></soapenv:Envelope>'
            % (ENV, XSI, method, NS, this_type, task_id, params, method))
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request("POST", "/sdk", body=body.encode("utf-8"),
                       headers={"Content-Type": "text/xml; charset=utf-8"})
    response = connection.getresponse()
    status, text = response.status, response.read().decode("utf-8", "replace")
    connection.close()
    try:
        root = ET.fromstring(text)
    except ET.ParseError:
        failures.append("%s: unparsable answer %r" % (method, text[:300]))
        return status, None, text
    element = root.find("{%s}Body" % ENV)
    return status, (element[0] if element is not None and len(element) else None), text


def fault_type(method, element):
    """The xsi:type of the fault inside the detail, without its prefix."""
    if not check(element is not None and element.tag == "{%s}Fault" % ENV,
                 "%s: no fault" % method):
        return None
    detail = element.find("detail")
    if not check(detail is not None and len(detail) == 1, "%s: no detail" % method):
        return None
    xsi_type = detail[0].get("{%s}type" % XSI) or ""
    return xsi_type.split(":")[-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--open", required=True)
    parser.add_argument("--broken", required=True)
    parser.add_argument("--owned", required=True)
    args = parser.parse_args()

    status, element, text = post(args.port, "UpdateProgress", args.open,
                                 "<percentDone>30</percentDone>")
    check(status == 200 and element is not None and
          element.tag == "{%s}UpdateProgressResponse" % NS,
          "UpdateProgress: %s %s" % (status, text[:300]))

    status, element, text = post(args.port, "CancelTask", "task-nowhere")
    check(status == 500, "missing object: status %s" % status)
    found = fault_type("missing object", element)
    check(found == "ManagedObjectNotFound", "missing object: %s" % found)
    check("task-nowhere" in text, "missing object: the reference is not named")

    status, element, text = post(args.port, "Logout", args.open)
    found = fault_type("wrong type", element)
    check(found == "InvalidType", "wrong type: %s %s" % (found, text[:300]))
    check("zund.SessionManager" in text, "wrong type: the declaring type is not named")

    status, element, text = post(args.port, "CancelTask", args.broken)
    found = fault_type("framework exception", element)
    check(found == "SystemError", "framework exception: %s" % found)
    check("the task broke" in text, "framework exception: reason missing: %s" % text[:300])

    status, element, text = post(args.port, "CancelTask", args.owned)
    found = fault_type("other session", element)
    check(found == "NoPermission", "other session: %s %s" % (found, text[:300]))

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
