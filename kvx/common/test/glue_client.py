"""Calls the agent's managed objects through the SOAP glue (standard library
only): every call runs as a long-running operation on the server.

    glue_client.py --port N --open ID --broken ID --owned ID

Prints one line per failed check and exits with status 1 when any failed.
"""

import argparse
import os
import sys

# The SOAP peer code the tests share lives with the other peers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "tests", "peers"))
from soapclient_util import ENV, Client, call, check, detail_type, envelope, failures

NS = "urn:zund25"


def post(port, method, task_id, params="", this_type="Task"):
    this = '<_this type="%s">%s</_this>' % (this_type, task_id)
    answer = Client(port, NS, timeout=30).post(envelope(call(method, params, NS, this)))
    return answer.status, answer.element(), answer.body


def fault_type(method, element):
    """The xsi:type of the fault inside the detail, without its prefix."""
    if not check(element is not None and element.tag == "{%s}Fault" % ENV,
                 "%s: no fault" % method):
        return None
    detail = element.find("detail")
    if not check(detail is not None and len(detail) == 1, "%s: no detail" % method):
        return None
    return (detail_type(detail)[1] or "").split(":")[-1]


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
