"""The management server's side of the agent's SOAP service (standard
library only): refused without a session, logs in with the host's
credentials, pushes a host list and a cluster configuration, reads the
cluster state, slaves and events, and has a dump name with ".." refused.

    service_client.py --port N --user U --password P --lumd-port N

Prints one line per failed check and exits with status 1 when any failed.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "tests", "peers"))
from soapclient_util import CSRF, Client, check, failures
from qelservice import NOT_AUTHENTICATED, NS, fault_name, post, said

HOST_LIST = ('<hostList><faultDomainId>domain-7</faultDomainId><version>3</version>'
             '<host><hostId>host-1</hostId><hostName>one</hostName>'
             '<sslThumbprint>AA:BB</sslThumbprint><ipAddress>127.0.0.1</ipAddress>'
             '<lumdPort>443</lumdPort><version>1.0</version><build>1</build></host>'
             '</hostList><hostId>host-1</hostId>')
CONFIG = ('<config><vmSwapPlacement>vmDirectory</vmSwapPlacement>'
          '<hovaConfig></hovaConfig><vantleConfig></vantleConfig>'
          '<faultDomainId>domain-7</faultDomainId><version>5</version>'
          '<vantleFlattenSharesEnabled>false</vantleFlattenSharesEnabled></config>')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--lumd-port", type=int, required=True)
    args = parser.parse_args()

    anonymous = Client(args.port, NS)
    refused = [("RetrieveClusterInfo", ""), ("SetHostList", HOST_LIST),
               ("SetClusterConfig", CONFIG), ("DumpDebugInfo", "<filename>x</filename>"),
               ("QelServiceShutdown", ""), ("QelServiceLogout", ""),
               ("Fetch", "<prop>slave</prop>")]
    for method, params in refused:
        answer = post(anonymous, method, params)
        check(answer.status == 500 and fault_name(answer) == NOT_AUTHENTICATED,
              "%s without a session: %s %s" % (method, said(answer), ""))

    login = "<username>%s</username><password>%%s</password><lumdPort>%d</lumdPort>" % (
        args.user, args.lumd_port)
    client = Client(args.port, NS)
    answer = post(client, "QelServiceLogin", login % "wrong")
    check(answer.status == 500 and fault_name(answer) == "HostCommunicationFault",
          "a wrong password: %s %s" % (said(answer), ""))
    check(answer.cookie() is None, "a failed login gets no session cookie")
    answer = post(client, "RetrieveClusterInfo")
    check(fault_name(answer) == NOT_AUTHENTICATED,
          "after a failed login: %s" % said(answer))

    answer = post(client, "QelServiceLogin", login % args.password)
    check(answer.status == 200, "login: %s %s" % (said(answer), ""))
    client.cookie = answer.cookie()
    client.csrf = answer.header(CSRF)
    check(client.cookie is not None and client.csrf, "login: no session cookie and token")

    answer = post(client, "SetHostList", HOST_LIST)
    check(answer.status == 200, "SetHostList: %s %s" % (said(answer), ""))
    answer = post(client, "SetClusterConfig", CONFIG)
    check(answer.status == 200, "SetClusterConfig: %s %s" % (said(answer), ""))

    answer = post(client, "RetrieveClusterInfo")
    info = answer.returnval()
    check(info is not None and info.findtext("{%s}clusterState" % NS) == "Uninitialized" and
          info.findtext("{%s}hostListVersion" % NS) == "3" and
          info.findtext("{%s}faultDomainId" % NS) == "domain-7",
          "RetrieveClusterInfo: %s" % said(answer))

    for prop, expected in [("clusterState", "Uninitialized"), ("slave", None), ("event", None),
                           ("lockedDatastore", None)]:
        answer = post(client, "Fetch", "<prop>%s</prop>" % prop)
        check(answer.status == 200, "Fetch %s: %s %s" % (prop, said(answer), ""))
        if expected is not None:
            value = answer.returnval()
            check(value is not None and value.text == expected,
                  "Fetch %s: %s" % (prop, said(answer)))

    answer = post(client, "DumpDebugInfo", "<filename>../outside</filename>")
    check(answer.status == 500 and fault_name(answer) == "InvalidArgumentFault",
          "a dump name with '..': %s %s" % (said(answer), ""))

    answer = post(client, "QelServiceLogout")
    check(answer.status == 200, "logout: %s" % said(answer))
    answer = post(client, "RetrieveClusterInfo")
    check(fault_name(answer) == NOT_AUTHENTICATED,
          "after logout: %s" % said(answer))

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
