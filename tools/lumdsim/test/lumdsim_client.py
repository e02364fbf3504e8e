#!/usr/bin/env python3
"""An independent client of lumdsim (python3 standard library only).

Starts one lumdsim with a host certificate made by openssl, pins it by its
SHA-1 thumbprint, and does what the agent does: reads the service content,
logs in with a local ticket, walks the inventory to the host's
configuration manager, creates the VM filter of the update chain and
receives an update when the control interface powers the VM on; a task that
the control interface fails ends with its fault, a task that succeeds has no
result.

    lumdsim_client.py --lumdsim PATH
"""

import argparse
import hashlib
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

# The SOAP peers' shared helpers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "peers"))
from soapclient_util import CSRF, ENV, XSD, XSI, Answer, check, failures  # noqa: E402
from property_collector_client import child, children, local  # noqa: E402


def text(element, name):
    found = child(element, name)
    return None if found is None else found.text


class Host:
    """One lumdsim process with its certificate, volumes and ports."""

    def __init__(self, program, directory, name="host1", volumes=None, extra=()):
        self.directory = directory
        self.cert = os.path.join(directory, name + ".pem")
        self.key = os.path.join(directory, name + ".key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-keyout", self.key, "-out", self.cert, "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(self.cert) as f:
            der = ssl.PEM_cert_to_DER_cert(f.read())
        self.thumbprint = hashlib.sha1(der).hexdigest()
        self.volumes = volumes or os.path.join(directory, "volumes")
        os.makedirs(self.volumes, exist_ok=True)
        self.process = subprocess.Popen(
            [program, "--cert", self.cert, "--key", self.key, "--port", "0",
             "--volumes", self.volumes, "--host-name", name,
             "--log-dir", tempfile.mkdtemp(dir=directory),
             "--ticket-dir", tempfile.mkdtemp(dir=directory)] + list(extra),
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        fields = dict(word.split("=", 1) for word in line[2:])
        if line[:2] != ["lumdsim", "ready"]:
            raise RuntimeError("lumdsim did not start: %r" % line)
        self.sdk = int(fields["sdk"])
        self.control_port = int(fields["control"])
        self.ns = fields["namespace"]
        self.action = fields["action"]

    def control(self, route, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=20)
        if body is None:
            connection.request("GET", route)
        else:
            connection.request("POST", route, body=json.dumps(body),
                               headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        answer = json.loads(response.read().decode("utf-8"))
        connection.close()
        return response.status, answer

    def stop(self, kill=False):
        if self.process.poll() is None:
            (self.process.kill if kill else self.process.terminate)()
        self.process.wait(timeout=20)


class SoapClient:
    """SOAP over HTTPS to /sdk, accepting only the pinned certificate."""

    def __init__(self, host):
        self.host = host
        self.cookie = None
        self.csrf = None
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE

    def post(self, method, this, params=""):
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<soapenv:Envelope xmlns:soapenv="%s" xmlns:xsd="%s" xmlns:xsi="%s"><soapenv:Body>'
                '<%s xmlns="%s">%s%s</%s></soapenv:Body></soapenv:Envelope>'
                % (ENV, XSD, XSI, method, self.host.ns, this, params, method))
        headers = {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '"%s"' % self.host.action}
        if self.cookie:
            headers["Cookie"] = self.cookie
            headers[CSRF] = self.csrf
        connection = http.client.HTTPSConnection("127.0.0.1", self.host.sdk, timeout=60,
                                                 context=self.context)
        connection.connect()
        peer = hashlib.sha1(connection.sock.getpeercert(binary_form=True)).hexdigest()
        if peer != self.host.thumbprint:
            raise RuntimeError("the server's certificate is not the host's")
        connection.request("POST", "/sdk", body=body.encode("utf-8"), headers=headers)
        response = connection.getresponse()
        answer = Answer(response.status, response.getheaders(), response.read(), self.host.ns)
        connection.close()
        self.cookie = answer.cookie() or self.cookie
        self.csrf = answer.header(CSRF) or self.csrf
        return answer.status, answer.element()

    def call(self, method, this, params=""):
        status, element = self.post(method, this, params)
        check(status == 200 and local(element.tag) == method + "Response",
              "%s answered %s: %r" % (method, status, ET.tostring(element)[:400]))
        return child(element, "returnval")

    def fault(self, method, this, params=""):
        """The fault's type (the detail element's xsi:type), or None."""
        status, element = self.post(method, this, params)
        detail = child(element, "detail")
        if status != 500 or local(element.tag) != "Fault" or detail is None or len(detail) == 0:
            return None
        return detail[0].get("{%s}type" % XSI)

    def fetch(self, kind, ident, prop):
        return self.call("Fetch", this(kind, ident), "<prop>%s</prop>" % prop)


def this(kind, ident):
    return '<_this type="%s">%s</_this>' % (kind, ident)


def ref(element):
    return None if element is None else (element.get("type"), element.text)


def walk(client, host):
    """The content walk of the agent; the host system's reference."""
    content = client.call("RetrieveServiceContent", this("ServiceInstance", "ServiceInstance"))
    check(content is not None, "the service content")
    root = ref(child(content, "rootFolder"))
    collector = ref(child(content, "propertyCollector"))
    sessions = ref(child(content, "sessionManager"))
    check(child(content, "perfManager") is not None, "the content has a performance manager")
    check(text(child(content, "about"), "version") is not None, "the content has product information")

    check(client.fault("RetrieveInternalContent", this("ServiceInstance", "ServiceInstance"))
          == "NotAuthenticated", "a call before login is refused")
    status, element = client.post("Fetch", this(*root), "<prop>childEntity</prop>")
    detail = child(element, "detail")
    refused = detail[0] if detail is not None and len(detail) else None
    target = child(refused, "object") if refused is not None else None
    check(status == 500 and target is not None and ref(target) == tuple(root),
          "the refusal names the call's target: %r" % ET.tostring(element)[:400])

    ticket = client.call("AcquireLocalTicket", this(*sessions), "<userName>qel-agent</userName>")
    path = text(ticket, "passwordFilePath")
    check(path is not None and os.stat(path).st_mode & 0o777 == 0o600,
          "the ticket file is readable by its owner only")
    with open(path, "rb") as f:
        secret = f.read(512).decode("ascii")
    check(client.fault("Login", this(*sessions),
                       "<userName>qel-agent</userName><password>wrong</password>") == "InvalidLogin",
          "a wrong ticket is refused")
    session = client.call("Login", this(*sessions), "<userName>%s</userName><password>%s</password>"
                          % (text(ticket, "userName"), secret))
    check(text(session, "userName") == "qel-agent", "the session names the user")
    check(client.fault("Login", this(*sessions), "<userName>qel-agent</userName><password>%s</password>"
                       % secret) == "InvalidLogin", "a ticket is good for one login")

    internal = client.call("RetrieveInternalContent", this("ServiceInstance", "ServiceInstance"))
    for name in ("serviceManager", "ftManager", "hostDistributedVirtualSwitchManager", "proxyService",
                 "vmMetadataManager"):
        check(child(internal, name) is not None, "the internal content has %s" % name)
    endpoints = client.fetch(*ref(child(internal, "proxyService")), "endpointList")
    sdk = [e for e in children(endpoints, "ManagedObjectReference") + list(endpoints or [])
           if text(e, "serverNamespace") == "/sdk"]
    check(sdk and text(sdk[0], "port") not in (None, "0"), "the proxy lists the direct /sdk endpoint")

    datacenter = ref(client.fetch(*root, "childEntity")[0])
    check(datacenter == ("Datacenter", "datacenter-0"), "the root folder holds the datacenter")
    vm_folder = ref(client.fetch(*datacenter, "vmFolder"))
    host_folder = ref(client.fetch(*datacenter, "hostFolder"))
    compute = ref(client.fetch(*host_folder, "childEntity")[0])
    check(compute[0] == "ComputeResource", "the host folder holds the compute resource")
    pool = ref(client.fetch(*compute, "resourcePool"))
    check(pool[0] == "ResourcePool", "the compute resource has its root pool")
    host_ref = ref(client.fetch(*compute, "host")[0])
    check(host_ref[0] == "HostSystem", "the compute resource has its host")
    config = client.fetch(*host_ref, "configManager")
    for name in ("firewallSystem", "firmwareSystem", "serviceSystem", "datastoreSystem", "memoryManager"):
        check(child(config, name) is not None, "the configuration manager has %s" % name)
    roles = client.fetch(*root, "effectiveRole")
    check([r.text for r in roles] == ["-1"], "the session is an administrator: %r" % [r.text for r in roles])
    return collector, vm_folder, host_ref


def vm_filter(vm_folder):
    """The VM listener's filter: every VM of the VM folder, ten paths."""
    paths = "".join("<pathSet>%s</pathSet>" % p for p in (
        "runtime", "config", "capability", "guestHeartbeatStatus", "storage.perDatastoreUsage", "guest",
        "guest.appHeartbeatStatus", "runtime.onlineStandby", "guest.appState", "guest.guestKernelCrashed"))
    return ('<spec><propSet><type>VirtualMachine</type><all>false</all>%s</propSet>'
            '<objectSet><obj type="%s">%s</obj><skip>true</skip>'
            '<selectSet xsi:type="TraversalSpec"><name>children</name><type>Folder</type>'
            '<path>childEntity</path><skip>false</skip></selectSet></objectSet></spec>'
            '<partialUpdates>true</partialUpdates>' % ((paths,) + vm_folder))


HOST_PATHS = ("capability", "summary.config.product.version", "runtime.inMaintenanceMode", "config.network",
              "config.network.proxySwitch", "capability.maxHostSupportedVcpus", "capability.maxHostRunningVms",
              "hardware.cpuInfo.hz", "hardware.cpuInfo.numCpuCores", "hardware.memorySize",
              "runtime.draloRuntimeInfo.membershipList", "runtime.draloRuntimeInfo.accessGenNo",
              "config.network.opaqueNetwork",
              "runtime.networkRuntimeInfo.networkResourceRuntime.pnicResourceInfo")
POOL_PATHS = ("summary.runtime.cpu.reservationUsedForVm", "summary.runtime.cpu.unreservedForVm",
              "summary.runtime.memory.reservationUsedForVm", "summary.runtime.memory.unreservedForVm")


def plain_filter(kind, obj, paths, skip=False, traversal=None, partial=False):
    select = ""
    if traversal:
        select = ('<selectSet xsi:type="TraversalSpec"><name>%s</name><type>%s</type><path>%s</path>'
                  '<skip>false</skip></selectSet>' % traversal)
    return ('<spec><propSet><type>%s</type><all>false</all>%s</propSet>'
            '<objectSet><obj type="%s">%s</obj><skip>%s</skip>%s</objectSet></spec>'
            '<partialUpdates>%s</partialUpdates>'
            % (kind, "".join("<pathSet>%s</pathSet>" % p for p in paths), obj[0], obj[1],
               "true" if skip else "false", select, "true" if partial else "false"))


def by_filter(update_set):
    """{filter id: [(kind, object id, {change name: value element}, missing paths)]}."""
    out = {}
    for filter_update in children(update_set, "filterSet"):
        objects = []
        for update in children(filter_update, "objectSet"):
            changes = {text(c, "name"): child(c, "val") for c in children(update, "changeSet")}
            missing = [text(m, "path") for m in children(update, "missingSet")]
            objects.append((text(update, "kind"), child(update, "obj").text, changes, missing))
        out[child(filter_update, "filter").text] = objects
    return out


def update_chain(host, vm):
    """The five filters of the agent's update chain on a fresh session."""
    client = SoapClient(host)
    collector, vm_folder, host_ref = walk(client, host)
    content = client.call("RetrieveServiceContent", this("ServiceInstance", "ServiceInstance"))
    tasks = ref(child(content, "taskManager"))
    compute = ref(client.fetch(*ref(client.fetch(*ref(client.fetch(*ref(child(content, "rootFolder")),
                                                                      "childEntity")[0]), "hostFolder")),
                                "childEntity")[0])
    pool = ref(client.fetch(*compute, "resourcePool"))
    specs = {
        "host": plain_filter("HostSystem", host_ref, HOST_PATHS),
        "datastore": plain_filter("Datastore", host_ref, ("summary.name", "summary.accessible", "host", "info"),
                                  skip=True, traversal=("datastore", "HostSystem", "datastore")),
        "vm": vm_filter(vm_folder),
        "pool": plain_filter("ResourcePool", pool, POOL_PATHS),
        "task": plain_filter("Task", tasks, ("info",), skip=True,
                             traversal=("traverseTasks", "TaskManager", "recentTask")),
    }
    filters = {}
    for name, spec in specs.items():
        made = client.call("CreateFilter", this(*collector), spec)
        filters[name] = None if made is None else made.text
    first = wait(client, collector, "")
    initial = by_filter(first)
    for name in ("host", "datastore", "vm", "pool"):
        objects = initial.get(filters[name], [])
        check(objects and all(kind == "enter" and not missing for kind, _, _, missing in objects),
              "the %s filter enters its objects with every path: %r" % (name, objects))
    host_changes = initial[filters["host"]][0][2]
    check(text(host_changes.get("hardware.cpuInfo.numCpuCores"), None) is None and
          host_changes.get("hardware.cpuInfo.numCpuCores") is not None and
          host_changes["hardware.cpuInfo.numCpuCores"].text == "8", "the host filter reads the hardware")
    pool_changes = initial[filters["pool"]][0][2]
    check(pool_changes.get("summary.runtime.cpu.unreservedForVm") is not None, "the pool filter reads its runtime")

    check(host.control("/datastore/access", {"name": "ds1", "accessible": False})[0] == 200,
          "the control drops the datastore")
    task = client.call("PowerOnVM_Task", this("VirtualMachine", vm))
    changed = by_filter(wait(client, collector, text(first, "version")))
    dropped = [changes.get("summary.accessible") for _, _, changes, _ in changed.get(filters["datastore"], [])]
    check([d.text for d in dropped if d is not None] == ["false"], "the datastore filter sees the drop: %r"
          % (changed.get(filters["datastore"]),))
    entered = [(kind, obj) for kind, obj, changes, _ in changed.get(filters["task"], []) if "info" in changes]
    check(("enter", task.text) in entered, "the task filter enters the new task: %r" % (entered,))
    check(task_info(client, task.text)[:2] == ("error", "InvalidDatastore"),
          "a VM on a dropped datastore does not power on")
    check(host.control("/datastore/access", {"name": "ds1", "accessible": True})[0] == 200,
          "the control restores the datastore")


def host_operations(host, client, vm_folder, vm):
    """The VM and host calls the agent makes besides power."""
    status, made = host.control("/vm/create", {"name": "vm2", "datastore": "ds1", "register": False})
    check(status == 200, "the control writes an unregistered VM")
    registered = client.call("RegisterVM_Task", this(*vm_folder),
                             "<path>[ds1] vm2/vm2.tqx</path><name>vm2</name><asTemplate>false</asTemplate>")
    check(task_info(client, registered.text)[:2] == ("success", None), "RegisterVM_Task registers the VM")
    outside = client.call("RegisterVmForFailover_Task", this(*vm_folder),
                          "<path>[ds1] ../../etc/passwd</path><name>x</name>")
    check(task_info(client, outside.text)[:2] == ("error", "InvalidArgument"),
          "a path that leaves its datastore is refused")
    # The agent names a VM by its file's path under the volumes prefix.
    check(host.control("/vm/create", {"name": "vm3", "datastore": "ds1", "register": False})[0] == 200,
          "the control writes another unregistered VM")
    by_file = client.call("RegisterVM_Task", this(*vm_folder),
                          "<path>%s/ds1/vm3/vm3.tqx</path><asTemplate>false</asTemplate>" % host.volumes)
    check(task_info(client, by_file.text)[:2] == ("success", None), "a file path registers the VM")
    for bad in ("%s/ds1/../../etc/passwd" % host.volumes, "%s/ds1" % host.volumes,
                "%s/../etc/passwd" % host.volumes):
        refused = client.call("RegisterVM_Task", this(*vm_folder),
                              "<path>%s</path><asTemplate>false</asTemplate>" % bad)
        check(task_info(client, refused.text)[:2] == ("error", "InvalidArgument"),
              "the file path %s is refused" % bad)
    vm3 = [v["id"] for v in host.control("/state")[1]["vms"] if v["name"] == "vm3"]
    check(len(vm3) == 1, "the state lists the VM registered by its file")
    client.call("UnregisterVM", this("VirtualMachine", vm3[0]))
    status, state = host.control("/state")
    vm2 = [v["id"] for v in state["vms"] if v["name"] == "vm2"]
    check(len(vm2) == 1, "the state lists the registered VM")

    check(host.control("/vm/power", {"name": "vm2", "state": "on"})[0] == 200, "the control powers vm2 on")
    check(host.control("/vm/question", {"name": "vm2", "id": "q1", "text": "Moved or copied?",
                                        "choices": "moved,copied"})[0] == 200, "the control asks a question")
    runtime = client.fetch("VirtualMachine", vm2[0], "runtime")
    check(text(child(runtime, "question"), "id") == "q1", "the runtime carries the question")
    client.call("AnswerVM", this("VirtualMachine", vm2[0]), "<questionId>q1</questionId><answerChoice>0</answerChoice>")
    check(child(client.fetch("VirtualMachine", vm2[0], "runtime"), "question") is None, "the answer clears it")
    check(host.control("/vm/heartbeat", {"name": "vm2", "status": "green", "app": "appStatusGreen"})[0] == 200,
          "the control sets heartbeats")
    check(client.fetch("VirtualMachine", vm2[0], "guestHeartbeatStatus").text == "green",
          "the guest heartbeat is green")
    check(text(client.fetch("VirtualMachine", vm2[0], "guest"), "appHeartbeatStatus") == "appStatusGreen",
          "the application heartbeat is green")
    client.call("ShutdownGuest", this("VirtualMachine", vm2[0]))
    check(text(client.fetch("VirtualMachine", vm2[0], "runtime"), "powerState") == "poweredOff",
          "the guest shut down")
    reconfigured = client.call("ReconfigVM_Task", this("VirtualMachine", vm2[0]), "<spec></spec>")
    check(task_info(client, reconfigured.text)[:2] == ("success", None), "ReconfigVM_Task succeeds")
    # The fields the agent sets apply; a malformed spec changes nothing.
    config = client.fetch("VirtualMachine", vm2[0], "config")
    check(text(child(child(config, "cpuAllocation"), "shares"), "level") == "normal",
          "a VM's shares are normal until reconfigured")
    spec = ('<spec><locationId>%s</locationId><cpuAllocation><shares><shares>%d</shares>'
            '<level>custom</level></shares></cpuAllocation><memoryAllocation><shares>'
            '<shares>4096</shares><level>custom</level></shares></memoryAllocation>'
            '<extraConfig><key>nvdimm0:0.nodeAffinity</key><value xsi:type="xsd:string">1'
            '</value></extraConfig></spec>')
    for shares, outcome in ((1234, ("success", None)), (-5, ("error", "InvalidArgument"))):
        reconfigured = client.call("ReconfigVM_Task", this("VirtualMachine", vm2[0]),
                                   spec % ("loc-%d" % shares, shares))
        check(task_info(client, reconfigured.text)[:2] == outcome,
              "a reconfiguration with shares %d: %r" % (shares, task_info(client, reconfigured.text)[:2]))
    listed = [v for v in host.control("/state")[1]["vms"] if v["id"] == vm2[0]][0]
    check((listed["locationId"], listed["cpuShares"], listed["memoryShares"],
           listed["extraConfig"], listed["reconfigurations"]) ==
          ("loc-1234", 1234, 4096, {"nvdimm0:0.nodeAffinity": "1"}, 2),
          "the valid spec applied, the refused one nothing: %r" % (listed,))
    config = client.fetch("VirtualMachine", vm2[0], "config")
    check(text(config, "locationId") == "loc-1234" and
          text(child(child(config, "cpuAllocation"), "shares"), "shares") == "1234",
          "the VM's configuration reads the reconfiguration back")
    client.call("ReportFailoverCompleted", this("VirtualMachine", vm2[0]))
    client.call("Reload", this("VirtualMachine", vm2[0]))
    client.call("UnregisterVM", this("VirtualMachine", vm2[0]))
    status, state = host.control("/state")
    check([v["name"] for v in state["vms"]] == ["vm1"], "UnregisterVM removes the VM")

    internal = client.call("RetrieveInternalContent", this("ServiceInstance", "ServiceInstance"))
    metadata = ref(child(internal, "vmMetadataManager"))
    owner = "<owner><name>ComTolvexNimbaraHA</name></owner>"
    client.call("UpdateMetadata", this(*metadata), owner +
                "<data><operation>Update</operation><vmMetadata><vmId>%s</vmId><metadata>m1</metadata>"
                "</vmMetadata></data>" % vm)
    stored = client.call("RetrieveAllMetadata", this(*metadata),
                         owner + '<datastore type="Datastore">datastore-ds1</datastore>')
    check((text(child(stored, "vmMetadata"), "vmId"), text(child(stored, "vmMetadata"), "metadata")) == (vm, "m1"),
          "the metadata is kept")
    config = client.fetch(*walk_host(client), "configManager")
    checked = client.call("CheckVmFileAccessibility", this(*ref(child(config, "datastoreSystem"))),
                          "<vmIds>%s</vmIds>" % vm)
    check(text(checked, "accessible") == "true", "the VM's files are accessible")

    # The plain form of a task method answers with the task's outcome.
    check(client.call("PowerOnVM", this("VirtualMachine", vm)) is None, "PowerOnVM answers no result")
    check(client.fault("PowerOnVM", this("VirtualMachine", vm)) == "InvalidPowerState",
          "PowerOnVM of a running VM answers the task's fault")
    check(client.call("PowerOffVM", this("VirtualMachine", vm)) is None, "PowerOffVM answers no result")

    # A held call is answered once the control releases it.
    check(host.control("/fault", {"method": "CurrentTime", "mode": "hang"})[0] == 200, "the control holds a call")
    answers = []
    caller = threading.Thread(target=lambda: answers.append(
        client.call("CurrentTime", this("ServiceInstance", "ServiceInstance"))))
    caller.start()
    for _ in range(200):
        if host.control("/state")[1].get("held") == 1:
            break
        time.sleep(0.02)
    check(host.control("/state")[1].get("held") == 1 and not answers, "the call is held")
    check(host.control("/fault/clear", {})[0] == 200, "the control releases the call")
    caller.join(20)
    check(len(answers) == 1 and answers[0] is not None, "the held call is answered")

    # A task is answered at once, queued, then running, then ended; "hang"
    # holds a task method's task running until the control releases it.
    check(host.control("/tasks", {"durationMs": 800})[0] == 200, "the control sets the task duration")
    started = client.call("PowerOnVM_Task", this("VirtualMachine", vm))
    seen = [task_state(client, started.text)]
    while seen[-1] in ("queued", "running") and len(seen) < 2000:
        time.sleep(0.01)
        state = task_state(client, started.text)
        if state != seen[-1]:
            seen.append(state)
    check(seen == ["queued", "running", "success"], "the task goes queued, running, success: %r" % seen)
    check(host.control("/tasks", {"durationMs": 0})[0] == 200, "tasks can end at once")
    check(host.control("/fault", {"method": "PowerOffVM_Task", "mode": "hang"})[0] == 200,
          "the control holds a task")
    held = client.call("PowerOffVM_Task", this("VirtualMachine", vm))
    for _ in range(200):
        if host.control("/state")[1].get("heldTasks") == 1:
            break
        time.sleep(0.02)
    time.sleep(0.3)
    check(host.control("/state")[1].get("heldTasks") == 1 and
          task_state(client, held.text) == "running", "the held task runs on")
    check(host.control("/fault/clear", {})[0] == 200, "the control releases the task")
    check(task_info(client, held.text)[:2] == ("success", None), "the released task ends")
    # Each task ends when its own duration is up: one due later holds back
    # no task due sooner.
    check(host.control("/tasks", {"durationMs": 3000})[0] == 200, "a long task duration")
    slow = client.call("PowerOnVM_Task", this("VirtualMachine", vm))
    check(host.control("/tasks", {"durationMs": 0})[0] == 200, "tasks end at once again")
    quick = client.call("PowerOffVM_Task", this("VirtualMachine", vm))
    check(task_info(client, quick.text, 2)[:2] == ("error", "InvalidPowerState") and
          task_state(client, slow.text) in ("queued", "running"),
          "a task due sooner ends before one due later")
    check(task_info(client, slow.text)[:2] == ("success", None), "the task due later ends too")
    check(host.control("/tasks", {"durationMs": "soon"})[0] == 400, "a duration is a number")


def service_modes(host, client):
    """The whole service stopped, slowed, and its connections reset."""
    root = this("ServiceInstance", "ServiceInstance")
    check(host.control("/service", {"mode": "stop"})[0] == 200, "the service stops")
    answers = []
    caller = threading.Thread(target=lambda: answers.append(client.call("CurrentTime", root)))
    caller.start()
    for _ in range(200):
        if host.control("/state")[1].get("stopped") == 1:
            break
        time.sleep(0.02)
    check(host.control("/state")[1].get("stopped") == 1 and not answers,
          "a call to the stopped service is held")
    check(host.control("/service", {"mode": "normal"})[0] == 200, "the service goes on")
    caller.join(20)
    check(len(answers) == 1 and answers[0] is not None, "the held call is answered")

    check(host.control("/service", {"mode": "slow", "delayMs": 400})[0] == 200, "the service slows")
    started = time.monotonic()
    client.call("CurrentTime", root)
    check(time.monotonic() - started >= 0.4, "the slowed service answers after its delay")
    check(host.control("/service", {"mode": "normal"})[0] == 200, "the service is quick again")

    # A connection that is open, as the agent's wait for updates keeps one.
    sock = socket.create_connection(("127.0.0.1", host.sdk), timeout=20)
    tls = client.context.wrap_socket(sock)
    check(host.control("/service", {"mode": "reset"})[0] == 200, "the connections are reset")
    try:
        closed = tls.recv(1) == b""
    except TimeoutError:
        closed = False
    except (ssl.SSLError, OSError):
        closed = True
    tls.close()
    check(closed, "an open connection ends at the reset")
    check(client.call("CurrentTime", root) is not None, "a new connection is served")

    # A call held across a reset: its answer has nowhere to go once the
    # service goes on, and the service lives on.
    check(host.control("/service", {"mode": "stop"})[0] == 200, "the service stops again")
    lost = []

    def held_call():
        try:
            client.call("CurrentTime", root)
        except (OSError, http.client.HTTPException) as e:
            lost.append(e)

    caller = threading.Thread(target=held_call)
    caller.start()
    for _ in range(200):
        if host.control("/state")[1].get("stopped") == 1:
            break
        time.sleep(0.02)
    check(host.control("/state")[1].get("stopped") == 1, "the call is held")
    check(host.control("/service", {"mode": "reset"})[0] == 200, "the held call's connection ends")
    caller.join(20)
    check(len(lost) == 1, "the held call fails with its connection")
    check(host.control("/service", {"mode": "normal"}) == (200, {}),
          "the service goes on past the answer that has nowhere to go")
    check(host.process.poll() is None and client.call("CurrentTime", root) is not None,
          "the service still serves")
    check(host.control("/service", {"mode": "pause"})[0] == 400, "an unknown mode is refused")


def password_login(host):
    """The management server's login: a configured account, checked as given."""
    client = SoapClient(host)
    sessions = ref(child(client.call("RetrieveServiceContent", this("ServiceInstance", "ServiceInstance")),
                         "sessionManager"))
    for user, password in (("mgmtsrv", "wrong"), ("other", "s3cret"), ("mgmtsrv", "")):
        check(client.fault("Login", this(*sessions), "<userName>%s</userName><password>%s</password>"
                           % (user, password)) == "InvalidLogin", "%s/%r is refused" % (user, password))
    session = client.call("Login", this(*sessions), "<userName>mgmtsrv</userName><password>s3cret</password>")
    check(text(session, "userName") == "mgmtsrv", "the account logs in")
    client.call("Logout", this(*sessions))
    check(client.fault("RetrieveInternalContent", this("ServiceInstance", "ServiceInstance")) == "NotAuthenticated",
          "a logged-out session is refused")


def walk_host(client):
    content = client.call("RetrieveServiceContent", this("ServiceInstance", "ServiceInstance"))
    datacenter = ref(client.fetch(*ref(child(content, "rootFolder")), "childEntity")[0])
    compute = ref(client.fetch(*ref(client.fetch(*datacenter, "hostFolder")), "childEntity")[0])
    return ref(client.fetch(*compute, "host")[0])


def runtime_values(update_set, name):
    """{vm id: text of the runtime's name, None when absent} of the runtime
    changes in an update set."""
    out = {}
    for filter_update in children(update_set, "filterSet"):
        for update in children(filter_update, "objectSet"):
            for change in children(update, "changeSet"):
                value = child(change, "val")
                if text(change, "name") == "runtime":
                    out[child(update, "obj").text] = text(value, name)
                elif text(change, "name") == "runtime." + name:
                    out[child(update, "obj").text] = None if value is None else value.text
    return out


def power_states(update_set):
    return runtime_values(update_set, "powerState")


def clean_flags(update_set):
    return runtime_values(update_set, "cleanPowerOff")


def wait(client, collector, version):
    options = "<options><maxObjectUpdates>50</maxObjectUpdates></options>"
    version_element = "<version>%s</version>" % version if version else ""
    return client.call("WaitForUpdatesEx", this(*collector), version_element + options)


def task_state(client, task):
    return text(client.fetch("Task", task, "info"), "state")


def task_info(client, task, seconds=10):
    """(state, fault type, result) once the task has ended (or after seconds)."""
    deadline = time.monotonic() + seconds
    info = client.fetch("Task", task, "info")
    while text(info, "state") in ("queued", "running") and time.monotonic() < deadline:
        time.sleep(0.01)
        info = client.fetch("Task", task, "info")
    fault = child(child(info, "error"), "fault")
    fault = None if fault is None else fault.get("{%s}type" % XSI)
    return text(info, "state"), fault, child(info, "result")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lumdsim", required=True)
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="lumdsimClient")
    try:
        host = Host(args.lumdsim, directory, extra=["--account", "mgmtsrv:s3cret"])
    except BaseException:
        shutil.rmtree(directory, ignore_errors=True)
        raise
    try:
        check(host.control("/datastore/create", {"name": "ds1"})[0] == 200, "the datastore is made")
        status, made = host.control("/vm/create", {"name": "vm1", "datastore": "ds1"})
        check(status == 200 and made.get("id"), "the VM is made: %r" % (made,))
        vm = made.get("id")

        client = SoapClient(host)
        collector, vm_folder, host_ref = walk(client, host)

        check(client.call("CreateFilter", this(*collector), vm_filter(vm_folder)) is not None,
              "the VM filter is made")
        initial = wait(client, collector, "")
        version = text(initial, "version")
        check(power_states(initial) == {vm: "poweredOff"}, "the first set enters the VM powered off: %r"
              % (power_states(initial),))
        check(host.control("/vm/power", {"name": "vm1", "state": "on"})[0] == 200, "the control powers on")
        changed = wait(client, collector, version)
        check(power_states(changed) == {vm: "poweredOn"}, "the power change arrives: %r"
              % (power_states(changed),))
        check(clean_flags(initial) == {vm: None}, "a VM never run has no clean power-off flag: %r"
              % (clean_flags(initial),))
        check(clean_flags(changed) == {vm: None}, "a running VM has no clean power-off flag: %r"
              % (clean_flags(changed),))

        check(host.control("/fault", {"method": "PowerOffVM_Task", "mode": "failTask",
                                      "fault": "InvalidState", "message": "injected"})[0] == 200,
              "the control arms a failing task")
        failed = client.call("PowerOffVM_Task", this("VirtualMachine", vm))
        state, fault, result = task_info(client, failed.text)
        check((state, fault) == ("error", "InvalidState"), "the failed task ends with its fault: %r"
              % ((state, fault),))
        done = client.call("PowerOffVM_Task", this("VirtualMachine", vm))
        state, fault, result = task_info(client, done.text)
        check((state, fault, result) == ("success", None, None), "a successful task has no result")
        off = wait(client, collector, text(changed, "version"))
        check(power_states(off) == {vm: "poweredOff"} and clean_flags(off) == {vm: "true"},
              "the API's power-off reaches the collector as a clean one: %r" % (clean_flags(off),))
        check(host.control("/vm/power", {"name": "vm1", "state": "on"})[0] == 200, "the control powers on")
        client.call("TerminateVM", this("VirtualMachine", vm))
        killed = wait(client, collector, text(off, "version"))
        for _ in range(3):
            if power_states(killed).get(vm) == "poweredOff":
                break
            killed = wait(client, collector, text(killed, "version"))
        check(clean_flags(killed) == {vm: "false"}, "a killed VM is not cleanly off: %r"
              % (clean_flags(killed),))
        again = client.call("PowerOffVM_Task", this("VirtualMachine", vm))
        check(task_info(client, again.text)[:2] == ("error", "InvalidPowerState"),
              "powering off a VM that is off fails its task")

        check(host.control("/fault", {"method": "ShutdownGuest", "fault": "ToolsUnavailable"})[0] == 200,
              "the control arms a failing call")
        check(client.fault("ShutdownGuest", this("VirtualMachine", vm)) == "ToolsUnavailable",
              "the next call fails with the fault")
        status, state = host.control("/state")
        check(status == 200 and [v["powerState"] for v in state["vms"]] == ["poweredOff"],
              "the state lists the VM powered off")
        password_login(host)
        update_chain(host, vm)
        host_operations(host, client, vm_folder, vm)
        service_modes(host, client)
        check(host.control("/vm/power", {"name": "nothing", "state": "on"})[0] == 404,
              "an unknown VM is refused")
    finally:
        host.stop()
        shutil.rmtree(directory, ignore_errors=True)
    return report()


def report():
    """Prints the failed checks; the exit status."""
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
