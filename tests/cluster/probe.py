#!/usr/bin/env python3
"""Drives a running cluster's master with bad input from independent peers:
its SOAP service with absent, empty, huge, wrong-typed and hostile values,
and its agent-message port with malformed frames. After each group the
master must still run and answer.

Usage: probe.py BUILD_DIR [soap|managers|wire|utf8|lumd|all]

Prints one line per input and what came back; exits 1 when the master died.
QEL_PROBE_ONLY=M1,M2 runs only those SOAP methods, in that order;
QEL_PROBE_KEEP=DIR keeps the master's log there. Needs root, like the
scenarios.
"""

import os
import socket
import ssl
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "peers"))
import harness  # noqa: E402
import qelservice  # noqa: E402
import qelwire  # noqa: E402
from soapclient_util import Client, envelope, call  # noqa: E402

ACCOUNT = "admin:secret"
BIG = "x" * (1 << 20)
# String values as they go into the XML: a NUL character reference, a
# non-ASCII letter, markup and references that must stay text.
HOSTILE = ["", BIG, "../../../../etc/passwd", "/etc/passwd", "a&#0;b", "\xff",
           "]]&gt;&lt;x&gt;", "&amp;#0;", "&amp;amp;", "-1", "99999999999999999999999"]


def esc(text):
    return qelservice._text("v", text)[3:-4]


def methods():
    """(method, parameter sets) for every method of the service."""
    t = qelservice._text
    many = "".join("<vmCfgPaths>/v/ds/vm%d/vm%d.tqx</vmCfgPaths>" % (i, i)
                   for i in range(100000))
    cases = {}
    strings = lambda tag: ["<%s>%s</%s>" % (tag, v, tag) for v in HOSTILE] + ["", "<%s/>" % tag]
    for m, tag in [("MarkFT", "vmCfgPath"), ("MarkFTDone", "vmCfgPath"),
                   ("SetDatastoreDisabled", "dsMountPath"),
                   ("UnsetDatastoreDisabled", "dsMountPath"),
                   ("MarkSTravin", "srcVmCfgPath"), ("MarkSTravinDone", "srcVmCfgPath"),
                   ("SetFallbackToSPE", "reason"), ("DumpDebugInfo", "filename")]:
        cases[m] = strings(tag)
    cases["DumpDebugInfo"] += [t("filename", "/tmp/qelprobe-dump"), t("filename", "."),
                               t("filename", "..")]
    cases["UpdateSuspendToMemoryVMsHAAttributes"] = [
        "", "<hostId>h</hostId>",
        "<hostId>h</hostId><timeoutSecs>x</timeoutSecs><clearFailoverDelay>2</clearFailoverDelay>",
        many + "<hostId>h</hostId><timeoutSecs>-1</timeoutSecs>"
        "<clearFailoverDelay>false</clearFailoverDelay>",
        "<vmCfgPaths>%s</vmCfgPaths><hostId>%s</hostId><timeoutSecs>-9223372036854775808"
        "</timeoutSecs><clearFailoverDelay>true</clearFailoverDelay>" % (BIG, BIG),
        "<vmCfgPaths>../x</vmCfgPaths><hostId></hostId><timeoutSecs>9223372036854775807"
        "</timeoutSecs><clearFailoverDelay>false</clearFailoverDelay>",
        # A negative time-out whose microseconds wrap round to a far deadline.
        "<vmCfgPaths>%s/shared-1/vm1/vm1.tqx</vmCfgPaths><hostId>h</hostId><timeoutSecs>"
        "-13846744073709</timeoutSecs><clearFailoverDelay>false</clearFailoverDelay>"
        % harness.VOLUMES,
    ]
    def host(i, hid="h", name="n", addr="10.9.9.9", port=443):
        return ("<host><hostId>%s</hostId><hostName>%s</hostName><sslThumbprint>AA</sslThumbprint>"
                "<ipAddress>%s</ipAddress><lumdPort>%d</lumdPort><version>1</version>"
                "<build>1</build></host>" % (esc(hid + str(i)), esc(name), esc(addr), port))
    hl = lambda ver, hosts, dom="dom-p", tail="": (
        "<hostList><faultDomainId>%s</faultDomainId><version>%d</version>%s</hostList>%s"
        % (esc(dom), ver, hosts, tail))
    cases["SetHostList"] = [
        hl(900, "".join(host(i) for i in range(100000))),
        hl(901, host(0, hid="", name="") + host(1, hid="../x", addr="not-an-address", port=-5)
           + host(2, hid="a") + host(2, hid="a"), tail="<hostId>%s</hostId>" % BIG),
        hl(-1, host(0, addr="::1%zz"), dom=BIG),
        hl(902, host(0, hid=BIG, name=BIG, addr=BIG)),
        hl(9223372036854775807, ""),
        hl(0, "", dom=""),
    ]
    cfg = lambda ver, body: ("<config><vmSwapPlacement>vmDirectory</vmSwapPlacement>%s"
                             "<faultDomainId>dom-p</faultDomainId><version>%d</version>"
                             "<vantleFlattenSharesEnabled>false</vantleFlattenSharesEnabled>"
                             "</config>" % (body, ver))
    cases["SetClusterConfig"] = [
        cfg(903, "<hovaConfig/><vantleConfig/>"),
        cfg(904, "<hovaConfig><defaultVmSettings><restartPriority>bogus</restartPriority>"
                 "<isolationResponse>bogus</isolationResponse></defaultVmSettings>"
                 "</hovaConfig><vantleConfig/>"),
        cfg(905, "<hovaConfig/>" + "".join(
            '<hovaVmConfig xsi:type="BrixHovaVmConfigInfo"><key type="VirtualMachine">vm-%d'
            '</key><cfgFilePath>/x/%d</cfgFilePath></hovaVmConfig>' % (i, i)
            for i in range(100000)) + "<vantleConfig/>"),
        cfg(-7, "<hovaConfig/><vantleConfig/>"),
    ]
    md = lambda ver, body: ("<vmMetadata><faultDomainId>dom-p</faultDomainId><version>%d"
                            "</version>%s</vmMetadata>" % (ver, body))
    entry = lambda kind, i, name: "<%s><index>%d</index><name>%s</name></%s>" % (
        kind, i, esc(name), kind)
    cases["SetVmMetadata"] = [
        md(906, "<dictionary>%s%s</dictionary><compatMatrix><restartCompat><index>77</index>"
                "<compatMask>AAAA</compatMask></restartCompat></compatMatrix>"
                "<protectionList><vms>12345</vms><vms>-4</vms><vms>0</vms></protectionList>"
           % (entry("hosts", -1, "h"), entry("vms", 99999, "/v/x/vm.tqx"))),
        md(907, "<dictionary>%s%s%s</dictionary><protectionList><vms>0</vms><vms>1</vms>"
                "</protectionList>" % (entry("vms", 0, "../../x"), entry("vms", 0, "/v/a/b"),
                                       entry("vms", 1, ""))),
        md(908, "<dictionary>%s</dictionary><protectionList>%s</protectionList>" % (
            "".join(entry("vms", i, "/v/ds/vm%d/vm%d.tqx" % (i, i)) for i in range(100000)),
            "".join("<vms>%d</vms>" % i for i in range(100000)))),
        md(909, "<dictionary>%s</dictionary><protectionList><vms>0</vms></protectionList>"
           % entry("vms", 2147483647, BIG)),
        md(-1, ""),
    ]
    kv = lambda ver, body: ("<kvStore><faultDomainId>dom-p</faultDomainId><version>%d</version>"
                            "%s</kvStore>" % (ver, body))
    pair = lambda k, v, ver=1: ("<keyValues><key>%s</key><value>%s</value><version>%d"
                                "</version></keyValues>" % (esc(k), esc(v), ver))
    cases["SetKvStore"] = [
        kv(910, pair(BIG, BIG)) + "<isUpdate>false</isUpdate>",
        kv(911, "".join(pair("k%d" % i, "v") for i in range(50000))) + "<isUpdate>true</isUpdate>",
        kv(-1, pair("", "", -5) + pair("", "x")) + "<isUpdate>true</isUpdate>",
        kv(0, "") + "<isUpdate>false</isUpdate>",
        kv(912, pair("../k", "v\x01")) + "<isUpdate>true</isUpdate>",
    ]
    up = lambda rid, body: ("<update><requestId>%d</requestId><requestStatus>completed"
                            "</requestStatus>%s</update>" % (rid, body))
    cases["SetPlacementUpdate"] = [
        up(0, "<recommendation><hostIndex>h</hostIndex><vms>/v/a</vms><vms>/v/b</vms>"
              "<types>restart</types><recommendedHosts>7</recommendedHosts>"
              "<recommendedHosts>-1</recommendedHosts><recommendedHosts>99</recommendedHosts>"
              "</recommendation>"),
        up(1, "<recommendation></recommendation>"),
        up(-1, "<recommendation><hostIndex>h0</hostIndex><hostIndex>h1</hostIndex>"
               "<vms>/v/a</vms><types>bogus</types></recommendation>"),
        up(0, "".join("<notPlacedVms><vm>/v/%d</vm><vmStatus>x</vmStatus><placementType>y"
                      "</placementType><fault/><eventFault/></notPlacedVms>" % i
                      for i in range(20000))),
        up(2147483647, "<recommendation>%s</recommendation>" % "".join(
            "<hostIndex>h</hostIndex><vms>/v/%d</vms><types>restart</types>"
            "<recommendedHosts>0</recommendedHosts>" % i for i in range(20000))),
    ]
    cases["QelServiceLogin"] = [
        "", "<username>admin</username>", "<username>%s</username><password>%s</password>"
        "<lumdPort>-1</lumdPort>" % (BIG, BIG),
        "<username>admin</username><password>x</password><lumdPort>70000</lumdPort>",
    ]
    for m in ("RetrieveHostList", "RetrieveClusterInfo", "SetHeartBeat", "QelServiceLogout"):
        cases[m] = ["", "<junk>" + BIG + "</junk>"]
    # The host lists last: they take the master out of its own cluster.
    cases["SetHostList"] = cases.pop("SetHostList")
    return cases


def soap_probe(port, master, log):
    def alive(what):
        if not master.running():
            raise RuntimeError("the master died after " + what)

    def login():
        user, password = ACCOUNT.split(":")
        return qelservice.QelService(port, timeout=120).login(user, password)

    service = None
    for _ in range(120):
        try:
            service = login()
            break
        except ConnectionRefusedError:
            time.sleep(0.5)
    anonymous = Client(port, qelservice.NS, timeout=120)
    # Raw bodies: not XML, non-UTF-8, an envelope without a body.
    for raw in [] if os.environ.get("QEL_PROBE_ONLY") else [b"", b"\xff\xfe\x00garbage", b"<a>" * 100000, b"<?xml version='1.0'?><x/>",
                envelope("").encode(), envelope(call("NoSuchMethod", "", qelservice.NS,
                                                     qelservice.THIS)).encode()]:
        for client in (anonymous, service.client):
            try:
                answer = client.post(None, soap_action=qelservice.ACTION, raw=raw)
                log("raw %r: %s" % (raw[:20], answer.status))
            except Exception as failure:  # noqa: BLE001
                log("raw %r: ERROR %r" % (raw[:20], failure))
            alive("raw body %r" % raw[:20])
    only = os.environ.get("QEL_PROBE_ONLY")
    table = methods()
    for method in only.split(",") if only else list(table):
        params = table[method]
        for p in params:
            for who, client in (("anon", anonymous), ("session", service.client)):
                if method == "QelServiceLogout" and who == "session":
                    continue
                started = time.monotonic()
                try:
                    answer = qelservice.post(client, method, p)
                    outcome = qelservice.said(answer)
                except Exception as failure:  # noqa: BLE001
                    outcome = "ERROR %r" % failure
                log("%s %s %r (%d bytes): %s in %.1fs" % (
                    who, method, p[:60], len(p), outcome, time.monotonic() - started))
                alive("%s %s %r" % (who, method, p[:60]))
    # Idle and half-written requests hold connections; a new caller must
    # still be answered.
    held = []
    for i in range(600):
        try:
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            if i % 2:
                c.sendall(b"POST /sdk HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n<a")
            held.append(c)
        except OSError as failure:
            log("SOAP flood %d: %r" % (i, failure))
            break
    started = time.monotonic()
    try:
        answer = qelservice.post(service.client, "RetrieveClusterInfo")
        log("SOAP flood of %d: RetrieveClusterInfo %s in %.1fs" % (
            len(held), answer.status, time.monotonic() - started))
    except Exception as failure:  # noqa: BLE001
        log("SOAP flood of %d: RetrieveClusterInfo ERROR %r after %.1fs" % (
            len(held), failure, time.monotonic() - started))
    for c in held:
        c.close()
    alive("SOAP connection flood")
    time.sleep(1)
    answer = qelservice.post(service.client, "RetrieveClusterInfo")
    log("after the flood: RetrieveClusterInfo %s" % answer.status)
    return service


def managers_probe(port, master, log):
    """The managed objects beside the service, and property reads."""
    user, password = ACCOUNT.split(":")
    service = None
    for _ in range(120):
        try:
            service = qelservice.QelService(port, timeout=60).login(user, password)
            break
        except ConnectionRefusedError:
            time.sleep(0.5)
    debug = '<_this type="BrixDebugManager">qelDebugManager</_this>'
    logs = '<_this type="BrixLogsvcManager">qelLogServiceManager</_this>'
    profile = '<_this type="BrixProfileManager">qelProfileManager</_this>'
    t = qelservice._text
    calls = [
        ("EnableTag", t("tag", BIG), debug), ("EnableTag", t("tag", ""), debug),
        ("EnableTag", t("tag", "t") + "<additionalData><tags>bogus</tags></additionalData>",
         debug),
        ("EnableTag", t("tag", "t2") + "<additionalData/>", debug),
        ("GetTagData", t("tag", "t2"), debug), ("IsTagEnabled", t("tag", BIG), debug),
        ("DisableTag", t("tag", "never"), debug),
        ("SetLogLevel", t("name", "") + t("level", "trivia") + t("prefix", "true"), logs),
        ("SetLogLevel", t("name", "Cluster") + t("level", "bogus") + t("prefix", "false"), logs),
        ("SetLogLevel", t("name", BIG) + t("level", BIG) + t("prefix", "true"), logs),
        ("SetLogLevel", t("name", "nosuch") + t("level", "quiet") + t("prefix", "false"), logs),
        ("GetLoggers", t("prefix", ""), logs), ("GetLoggers", t("prefix", BIG), logs),
        ("Enable", "", profile), ("Clear", "", profile), ("Disable", "", profile),
        ("Fetch", t("prop", ""), qelservice.THIS), ("Fetch", t("prop", BIG), qelservice.THIS),
        ("Fetch", t("prop", "slave[../x]"), qelservice.THIS),
        ("Fetch", t("prop", "event[999999999999]"), qelservice.THIS),
        ("Fetch", t("prop", "vmPlacementRequest"), qelservice.THIS),
        ("Fetch", t("prop", "profiler"), qelservice.THIS),
    ]
    for method, params, this in calls:
        try:
            answer = qelservice.post(service.client, method, params, this)
            outcome = " ".join(qelservice.said(answer).split())[:200]
        except Exception as failure:  # noqa: BLE001
            outcome = "ERROR %r" % failure
        log("%s %r: %s" % (method, params[:60], outcome))
        if not master.running():
            raise RuntimeError("the master died after %s %r" % (method, params[:60]))
    # A dump with the trivia level on every logger and the tags above.
    answer = qelservice.post(service.client, "DumpDebugInfo", t("filename", "probe-dump"))
    log("DumpDebugInfo after: %s" % qelservice.said(answer).split("\n")[0])


def tls_connect(address, port, cert=None, key=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if cert:
        context.load_cert_chain(cert, key)
    raw = socket.create_connection((address, port), timeout=10)
    return context.wrap_socket(raw)


def wire_probe(address, port, master, cert, key, own_id, log):
    def alive(what):
        if not master.running():
            raise RuntimeError("the master died after " + what)

    def send(data, what, read=True):
        try:
            s = tls_connect(address, port, cert, key)
        except Exception as failure:  # noqa: BLE001
            log("%s: connect %r" % (what, failure))
            alive(what)
            return
        try:
            s.sendall(data)
            if read:
                s.settimeout(3)
                try:
                    got = s.recv(65536)
                    log("%s: %d bytes back" % (what, len(got)))
                except (socket.timeout, ssl.SSLError, OSError) as failure:
                    log("%s: %r" % (what, failure))
        except OSError as failure:
            log("%s: send %r" % (what, failure))
        finally:
            s.close()
        time.sleep(0.05)
        alive(what)

    f = qelwire.frame
    send(b"\x01\x02\x03", "truncated header")
    send(struct.pack("<II", 5, 0), "length below the header")
    send(struct.pack("<II", 0xFFFFFFFF, 0), "huge length")
    send(struct.pack("<II", 2000001, 0), "length just over the limit")
    send(struct.pack("<II", 100, 0) + b"abc", "truncated payload")
    send(f(99, b"junk"), "unknown type 99")
    send(f(12345, b"junk"), "type over the limit")
    for kind in range(0, 32):
        for payload in (b"", b"\0", b"\xff" * 7, b"\xff" * 64, os.urandom(300),
                        b"9999999999 " + b"a" * 20, b"-1 x", b"4294967295 abc"):
            send(f(kind, payload), "type %d payload %r" % (kind, payload[:12]), read=False)
    # A slave hello first, then garbage of each type on that connection.
    for kind in range(0, 32):
        send(f(0, qelwire.slave_hello(1, "host-2")) + f(kind, os.urandom(200)),
             "hello then type %d" % kind, read=False)
    # As the host the certificate belongs to: a registered slave's
    # connection, then garbage of each type on it.
    for kind in range(0, 32):
        for payload in (os.urandom(200), b"\xff" * 16, b"4294967295 " + b"a" * 40, b""):
            send(f(0, qelwire.slave_hello(1, own_id)) + f(kind, payload),
                 "registered, then type %d %r" % (kind, payload[:8]), read=False)
    # A flood of connections that never speak.
    held = []
    for i in range(300):
        try:
            held.append(socket.create_connection((address, port), timeout=5))
        except OSError as failure:
            log("flood %d: %r" % (i, failure))
            break
    log("flood: %d connections held" % len(held))
    alive("connection flood")
    for s in held:
        s.close()


LUMD_METHODS = ["CurrentTime", "RetrieveServiceContent", "Login", "AcquireLocalTicket",
                "WaitForUpdatesEx", "CreateFilter", "RetrievePropertiesEx", "RetrieveContents",
                "QueryOverheadEx", "RetrieveAllMetadata", "UpdateMetadata", "PowerOnVM_Task",
                "PowerOffVM_Task", "RegisterVM_Task", "ReconfigVM_Task", "RefreshFirewall",
                "UpdateDefaultPolicy", "RetrieveInternalContent", "AddEndpoint"]


def lumd_probe(cluster, master, log):
    """lumdsim of every host answers each call the agent makes with odd
    faults, then holds them unanswered; the agents must stay up and the
    master's service must answer meanwhile."""
    def service_answers():
        def ask():
            user, password = ACCOUNT.split(":")
            return qelservice.QelService(9089, timeout=30).login(user, password).cluster_state()
        try:
            return harness.in_netns(master.netns, ask)
        except Exception as failure:  # noqa: BLE001
            return "ERROR %r" % failure
    vms = cluster.create_vms(4)
    cluster.protect(master, vms)
    time.sleep(3)
    for fault in ("SystemError", "InvalidArgument", "NotFound",
                  "InvalidState"):
        for host in cluster.hosts:
            for method in LUMD_METHODS:
                host.lumd_do("/fault", {"method": method, "mode": "fail", "fault": fault,
                                        "message": "m<x>&amp;" * 2000, "times": 0})
        time.sleep(6)
        log("lumd fail %s: running %s, service %s" % (
            fault, [h.running() for h in cluster.hosts], service_answers()))
        for host in cluster.hosts:
            host.lumd_do("/fault/clear", {})
    for host in cluster.hosts:
        for method in LUMD_METHODS:
            host.lumd_do("/fault", {"method": method, "mode": "failTask", "times": 0})
    time.sleep(6)
    log("lumd failTask: running %s" % [h.running() for h in cluster.hosts])
    for host in cluster.hosts:
        host.lumd_do("/fault/clear", {})
        for method in LUMD_METHODS:
            host.lumd_do("/fault", {"method": method, "mode": "hang", "times": 0})
    time.sleep(20)
    log("lumd hang: running %s, service %s" % ([h.running() for h in cluster.hosts],
                                               service_answers()))
    for host in cluster.hosts:
        host.lumd_do("/fault/clear", {})
    time.sleep(15)
    log("lumd cleared: running %s, service %s, settled %s, vms %s" % (
        [h.running() for h in cluster.hosts], service_answers(),
        cluster.settled() is not None, cluster.running_vms()))


def utf8_probe(port, master, log):
    """Bytes that are not UTF-8 inside string values."""
    service = None
    for _ in range(120):
        try:
            user, password = ACCOUNT.split(":")
            service = qelservice.QelService(port, timeout=60).login(user, password)
            break
        except ConnectionRefusedError:
            time.sleep(0.5)
    client = service.client

    def raw(method, params):
        body = envelope(call(method, "@@", qelservice.NS, qelservice.THIS)).encode()
        body = body.replace(b"@@", params)
        answer = client.post(None, soap_action=qelservice.ACTION, raw=body)
        log("%s %r: %s" % (method, params[:80], qelservice.said(answer)))
        return answer
    for method, tag in [("MarkFT", b"vmCfgPath"), ("SetDatastoreDisabled", b"dsMountPath"),
                        ("DumpDebugInfo", b"filename"), ("SetFallbackToSPE", b"reason")]:
        for value in (b"\xff\xfe", b"a\xc3", b"\xed\xa0\x80", b"\xc0\xaf..\xc0\xaf"):
            raw(method, b"<" + tag + b">" + value + b"</" + tag + b">")
    hosts = b"".join(b"<host><hostId>host-%d</hostId><hostName>n\xff%d</hostName>"
                     b"<sslThumbprint>AA</sslThumbprint><ipAddress>10.251.0.%d</ipAddress>"
                     b"<lumdPort>443</lumdPort><version>1</version><build>1</build></host>"
                     % (i, i, 10 + i) for i in (1, 2, 3))
    raw("SetHostList", b"<hostList><faultDomainId>d\xff</faultDomainId><version>50</version>"
        + hosts + b"</hostList>")
    answer = qelservice.post(client, "RetrieveHostList")
    log("RetrieveHostList after: %s parsed=%s %r" % (answer.status, answer.root is not None,
                                                    answer.body[:300]))
    answer = qelservice.post(client, "RetrieveClusterInfo")
    log("RetrieveClusterInfo after: %s parsed=%s %r" % (answer.status, answer.root is not None,
                                                       answer.body[:400]))
    if not master.running():
        log("the master died")


def parser():
    result = harness.tool_parser("probe.py", __doc__,
                                 "python3 tests/cluster/probe.py build wire")
    result.add_argument("what", nargs="?", default="all", metavar="GROUP",
                        choices=("soap", "managers", "wire", "utf8", "lumd", "all"),
                        help="which inputs: soap, managers, wire, utf8, lumd or all "
                             "(default all)")
    return result


def main(argv):
    args = parser().parse_args(argv[1:])
    build, what = args.build, args.what
    why = harness.cannot_run(build, "The probe")
    if why:
        print(why)
        return 1

    def log(line):
        print(line, flush=True)

    with harness.Cluster(build, 3, accounts=(ACCOUNT,)) as cluster:
        cluster.start()
        master = cluster.wait_settled(60)
        if master is None:
            print("no master: " + cluster.describe())
            return 1
        log("master %s" % master.id)
        other = [h for h in cluster.hosts if h is not master][0]
        survived = False
        try:
            if what in ("utf8", "all"):
                harness.in_netns(master.netns, utf8_probe, 9089, master, log)
            if what in ("managers", "all"):
                harness.in_netns(master.netns, managers_probe, 9089, master, log, seconds=600)
            if what in ("wire", "all"):
                # From another host's namespace, with that host's certificate.
                harness.in_netns(other.netns, wire_probe, master.address, 8182, master,
                                 other.cert, other.key, other.id, log, seconds=1500)
            if what in ("lumd", "all"):
                lumd_probe(cluster, master, log)
            if what in ("soap", "all"):
                harness.in_netns(master.netns, soap_probe, 9089, master, log, seconds=1500)
            survived = master.running()
            log("master running: %s" % survived)
        finally:
            keep = os.environ.get("QEL_PROBE_KEEP")
            if keep:
                os.makedirs(keep, exist_ok=True)
                with open(os.path.join(keep, "master.log"), "w") as out:
                    out.write(master.log())
    return 0 if survived else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
