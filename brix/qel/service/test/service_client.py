"""The management server's side of the agent's SOAP service (standard
library only): refused without a session, logs in with the host's
credentials, pushes a host list and a cluster configuration, reads the
cluster state, slaves and events, has a dump name with ".." refused, and
drives the debug, log-service and profile managers beside the service.

    service_client.py --port N --user U --password P --lumd-port N

With --push-metadata VM..., it logs in and pushes VM metadata whose
protection list names those VMs; with --expect-protected VM..., it logs in
and checks that the protectedVm property lists exactly those VMs; with
--update-stm FAULT HOST TIMEOUT CLEAR VM..., it logs in, marks the VMs as
about to be suspended to memory and checks that the call ends with that
fault ("none": it returns); with --round-trip VM..., it logs in, pushes a
newer host list, a cluster configuration and VM metadata protecting those
VMs, and checks that the versions and every field of the host list come
back; with --failed-logins N, it sends N wrong passwords one after another,
each refused, then the right one, which gets in, and prints the rate of the
refusals and how long the right one took.

Prints one line per failed check and exits with status 1 when any failed.
"""

import argparse
import os
import sys
import time
from xml.sax.saxutils import escape

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "..", "tests", "peers"))
from soapclient_util import CSRF, Client, check, failures
from qelservice import NOT_AUTHENTICATED, NS, fault_name, post, said, vm_metadata

HOST_LIST = ('<hostList><faultDomainId>domain-7</faultDomainId><version>3</version>'
             '<host><hostId>host-1</hostId><hostName>one</hostName>'
             '<sslThumbprint>AA:BB</sslThumbprint><ipAddress>127.0.0.1</ipAddress>'
             '<lumdPort>443</lumdPort><version>1.0</version><build>1</build></host>'
             '</hostList><hostId>host-1</hostId>')
CONFIG = ('<config><vmSwapPlacement>vmDirectory</vmSwapPlacement>'
          '<hovaConfig></hovaConfig><vantleConfig></vantleConfig>'
          '<faultDomainId>domain-7</faultDomainId><version>5</version>'
          '<vantleFlattenSharesEnabled>false</vantleFlattenSharesEnabled></config>')


def diagnostics(client):
    """The managed objects served beside the service object."""
    debug = '<_this type="BrixDebugManager">qelDebugManager</_this>'
    logs = '<_this type="BrixLogsvcManager">qelLogServiceManager</_this>'
    profile = '<_this type="BrixProfileManager">qelProfileManager</_this>'

    def value(method, params, this):
        answer = post(client, method, params, this)
        check(answer.status == 200, "%s: %s" % (method, said(answer)))
        found = answer.returnval()
        return None if found is None else found.text

    check(value("IsTagEnabled", "<tag>t1</tag>", debug) == "false", "a tag before enabling")
    value("EnableTag", "<tag>t1</tag>", debug)
    check(value("IsTagEnabled", "<tag>t1</tag>", debug) == "true", "an enabled tag")
    answer = post(client, "GetTagData", "<tag>t1</tag>", debug)
    check(answer.status == 200 and answer.returnval() is None, "a tag without data: %s" % said(answer))
    value("Reset", "", debug)
    check(value("IsTagEnabled", "<tag>t1</tag>", debug) == "false", "a tag after reset")

    value("SetLogLevel", "<name>QelDiag</name><level>trivia</level><prefix>true</prefix>", logs)
    value("SetLogLevel", "<name>QelDiag</name><level>loud</level><prefix>true</prefix>", logs)
    answer = post(client, "GetLoggers", "<prefix>QelDiag</prefix>", logs)
    levels = {}
    element = answer.element()
    for info in ([] if element is None else element.findall("{%s}returnval" % NS)):
        levels[info.findtext("{%s}name" % NS)] = info.findtext("{%s}logLevel" % NS)
    check(levels == {"QelDiag": "trivia", "QelDiag.child": "trivia", "QelDiagQuiet": "quiet"},
          "loggers after the level changes: %r" % levels)

    value("Enable", "", profile)
    check(value("IsEnabled", "", profile) == "true", "profiling enabled")
    value("Disable", "", profile)
    check(value("IsEnabled", "", profile) == "false", "profiling disabled")
    value("Clear", "", profile)

    answer = post(client, "Fetch", "<prop>profiler</prop>")
    found = answer.returnval()
    check(found is not None and found.text == "kvxa-profiler",
          "the profiler property: %s" % said(answer))


def log_in(args):
    client = Client(args.port, NS)
    login = "<username>%s</username><password>%s</password><lumdPort>%d</lumdPort>" % (
        args.user, args.password, args.lumd_port)
    answer = post(client, "QelServiceLogin", login)
    check(answer.status == 200, "login: %s" % said(answer))
    client.cookie = answer.cookie()
    client.csrf = answer.header(CSRF)
    return client


def protection(args):
    client = log_in(args)
    if args.push_metadata is not None:
        answer = post(client, "SetVmMetadata",
                      vm_metadata("domain-7", 1, ["host-1"], args.push_metadata,
                                  args.push_metadata))
        check(answer.status == 200, "SetVmMetadata: %s" % said(answer))
    else:
        answer = post(client, "Fetch", "<prop>protectedVm</prop>")
        check(answer.status == 200, "Fetch protectedVm: %s" % said(answer))
        element = answer.element()
        listed = []
        for value in element.findall("{%s}returnval" % NS) if element is not None else []:
            items = list(value)
            listed += [item.text for item in items] if items else [value.text]
        listed = sorted(text for text in listed if text)
        check(listed == sorted(args.expect_protected),
              "protectedVm lists %s, not %s" % (listed, sorted(args.expect_protected)))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


def update_stm(args):
    expect, host, timeout, clear = args.update_stm[:4]
    client = log_in(args)
    params = "".join("<vmCfgPaths>%s</vmCfgPaths>" % escape(vm) for vm in args.update_stm[4:])
    params += "<hostId>%s</hostId><timeoutSecs>%d</timeoutSecs>" % (escape(host), int(timeout))
    params += "<clearFailoverDelay>%s</clearFailoverDelay>" % clear
    answer = post(client, "UpdateSuspendToMemoryVMsHAAttributes", params)
    if expect == "none":
        check(answer.status == 200, "UpdateSuspendToMemoryVMsHAAttributes: %s" % said(answer))
    else:
        check(answer.status == 500 and fault_name(answer) == expect,
              "UpdateSuspendToMemoryVMsHAAttributes, not %s: %s" % (expect, said(answer)))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


def round_trip(args):
    client = log_in(args)
    host = ('<hostId>host-1</hostId><hostName>one</hostName><sslThumbprint>AA:BB</sslThumbprint>'
            '<ipAddress>127.0.0.1</ipAddress><mac>00:11:22:33:44:55</mac>'
            '<heartbeatDatastore>/tqfs/volumes/hb1</heartbeatDatastore>'
            '<lumdPort>8443</lumdPort><version>7.0.1</version><build>4711</build>')
    pushes = [
        ("SetHostList", '<hostList><faultDomainId>domain-7</faultDomainId><version>4</version>'
                        '<host>%s</host></hostList><hostId>host-1</hostId>' % host),
        ("SetClusterConfig", CONFIG.replace("<version>5</version>", "<version>7</version>")),
        ("SetVmMetadata", vm_metadata("domain-7", 9, ["host-1"], args.round_trip,
                                      args.round_trip)),
    ]
    for method, params in pushes:
        answer = post(client, method, params)
        check(answer.status == 200, "%s: %s" % (method, said(answer)))

    answer = post(client, "RetrieveClusterInfo")
    info = answer.returnval()
    versions = None if info is None else [
        info.findtext("{%s}%s" % (NS, name))
        for name in ("hostListVersion", "configVersion", "vmMetadataVersion")]
    check(versions == ["4", "7", "9"], "RetrieveClusterInfo versions %r: %s" % (versions, said(answer)))

    answer = post(client, "RetrieveHostList")
    listed = answer.returnval()
    hosts = [] if listed is None else listed.findall("{%s}host" % NS)
    check(len(hosts) == 1, "RetrieveHostList: %s" % said(answer))
    if hosts:
        fields = {child.tag.split("}")[-1]: child.text for child in hosts[0]}
        expected = {"hostId": "host-1", "hostName": "one", "sslThumbprint": "AA:BB",
                    "ipAddress": "127.0.0.1", "mac": "00:11:22:33:44:55",
                    "heartbeatDatastore": "/tqfs/volumes/hb1", "lumdPort": "8443",
                    "version": "7.0.1", "build": "4711"}
        check(fields == expected, "the host list's host: %r" % fields)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


def failed_logins(args):
    login = "<username>%s</username><password>%%s</password><lumdPort>%d</lumdPort>" % (
        args.user, args.lumd_port)
    client = Client(args.port, NS)
    began = time.monotonic()
    for attempt in range(args.failed_logins):
        answer = post(client, "QelServiceLogin", login % "wrong")
        check(answer.status == 500 and fault_name(answer) == "HostCommunicationFault",
              "wrong password %d: %s" % (attempt + 1, said(answer)))
    refusals = time.monotonic() - began
    began = time.monotonic()
    answer = post(client, "QelServiceLogin", login % args.password)
    check(answer.status == 200, "the right password after the wrong ones: %s" % said(answer))
    print("%d refusals in %.2f s (%.1f a second); the right password took %.2f s" % (
        args.failed_logins, refusals, args.failed_logins / max(refusals, 1e-6),
        time.monotonic() - began))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--lumd-port", type=int, required=True)
    parser.add_argument("--push-metadata", nargs="*")
    parser.add_argument("--expect-protected", nargs="*")
    parser.add_argument("--update-stm", nargs="+")
    parser.add_argument("--round-trip", nargs="+")
    parser.add_argument("--failed-logins", type=int)
    args = parser.parse_args()
    if args.failed_logins is not None:
        return failed_logins(args)
    if args.update_stm is not None:
        return update_stm(args)
    if args.round_trip is not None:
        return round_trip(args)
    if args.push_metadata is not None or args.expect_protected is not None:
        return protection(args)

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

    answer = post(client, "RetrieveHostList")
    check(answer.status == 200 and answer.returnval() is None,
          "RetrieveHostList before a list is held: %s" % said(answer))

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

    diagnostics(client)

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
