"""A client of the agent's SOAP service as the management server uses it
(standard library only): login through the host's credentials, the host
list, the cluster configuration, the VM metadata with its protection list,
and the cluster state. The agent's own tests and the cluster harness both
use it.

A script outside this folder puts the folder on sys.path before importing.
"""

import base64
from xml.sax.saxutils import escape

from soapclient_util import CSRF, Client, call, detail_type, envelope, fault_parts

NS = "urn:"
# The agent API's release version.
ACTION = "urn:/1.0"
THIS = '<_this type="BrixQelService">qelService</_this>'
NOT_AUTHENTICATED = "BrixFaultNotAuthenticatedFault"


def post(client, method, params="", this=THIS):
    """this: the <_this> element of the object called, the service by default."""
    return client.post(envelope(call(method, params, NS, this)), soap_action=ACTION)


def fault_name(answer):
    _, _, detail = fault_parts(answer)
    return (detail_type(detail)[0] or "") if detail is not None else None


def said(answer):
    """What a failed call shows of an answer: status, fault string, detail;
    for an answer that is no fault, the start of its body (an HTTP refusal
    says why there)."""
    if answer.fault() is None:
        return "%s %r" % (answer.status, answer.body[:300])
    _, text, _ = fault_parts(answer)
    return "%s %s %s" % (answer.status, text, fault_name(answer))


def _text(tag, value):
    return "<%s>%s</%s>" % (tag, escape(str(value)), tag)


def host_list(domain, version, hosts, local_id):
    """SetHostList's parameters. hosts: (id, name, thumbprint, address) or
    (id, name, thumbprint, address, heartbeat datastore paths)."""
    entries = "".join(
        "<host>%s%s%s%s%s<lumdPort>443</lumdPort><version>1.0</version><build>1</build></host>"
        % (_text("hostId", h[0]), _text("hostName", h[1]), _text("sslThumbprint", h[2]),
           _text("ipAddress", h[3]),
           "".join(_text("heartbeatDatastore", d) for d in (h[4] if len(h) > 4 else ())))
        for h in hosts)
    return "<hostList>%s%s%s</hostList>%s" % (_text("faultDomainId", domain),
                                              _text("version", version), entries,
                                              _text("hostId", local_id))


def cluster_config(domain, version, vms=(), enabled=True, vm_monitoring="vmMonitoringDisabled",
                   isolation_response="powerOff", heartbeat_failure_interval=None,
                   vm_component_protection=None, apd_terminate_delay=None,
                   ready_condition=None):
    """SetClusterConfig's parameter. vms: (configuration file path, restart
    priority or None); the agent keys them by path. vm_component_protection:
    the reaction to a lost datastore (e.g. "restartAggressive"), or None
    for none; apd_terminate_delay: seconds from an APD timeout to the
    terminate (None: the agent's default); ready_condition: the VM
    readiness that a higher restart priority waits for before a lower one
    is placed (e.g. "poweredOn"), or None for no such orchestration."""
    monitoring = ""
    if heartbeat_failure_interval is not None:
        monitoring = ("<doZavurMonitoringSettings><enabled>true</enabled>"
                      "<vmMonitoring>%s</vmMonitoring><clusterSettings>true</clusterSettings>"
                      "<failureInterval>%d</failureInterval><minUpTime>0</minUpTime>"
                      "<maxFailures>3</maxFailures><maxFailureWindow>-1</maxFailureWindow>"
                      "</doZavurMonitoringSettings>" % (vm_monitoring,
                                                         heartbeat_failure_interval))
    storage = ""
    if vm_component_protection:
        storage = ("<vmComponentProtectionSettings>"
                   "<vmStorageProtectionForAPD>%s</vmStorageProtectionForAPD>%s"
                   "<vmStorageProtectionForPDL>%s</vmStorageProtectionForPDL>"
                   "</vmComponentProtectionSettings>"
                   % (vm_component_protection,
                      "" if apd_terminate_delay is None else
                      _text("vmTerminateDelayForAPDSec", apd_terminate_delay),
                      vm_component_protection))
    hova = ("<hovaConfig><enabled>%s</enabled><vmMonitoring>%s</vmMonitoring>"
            "<hostMonitoring>enabled</hostMonitoring>"
            "<vmComponentProtecting>%s</vmComponentProtecting>"
            "<defaultVmSettings><restartPriority>medium</restartPriority>"
            "<isolationResponse>%s</isolationResponse>%s%s</defaultVmSettings></hovaConfig>"
            % ("true" if enabled else "false", vm_monitoring,
               "enabled" if vm_component_protection else "disabled", isolation_response,
               monitoring, storage))
    per_vm = ""
    for index, (path, priority) in enumerate(vms):
        settings = ("<hovaSettings><restartPriority>%s</restartPriority></hovaSettings>"
                    % priority) if priority else ""
        per_vm += ('<hovaVmConfig xsi:type="BrixHovaVmConfigInfo">'
                   '<key type="VirtualMachine">vm-%d</key>%s%s</hovaVmConfig>'
                   % (index + 1, settings, _text("cfgFilePath", path)))
    orchestration = ""
    if ready_condition:
        orchestration = ("<orchestration><defaultVmReadiness><readyCondition>%s</readyCondition>"
                         "<postReadyDelay>0</postReadyDelay></defaultVmReadiness>"
                         "</orchestration>" % ready_condition)
    return ("<config><vmSwapPlacement>vmDirectory</vmSwapPlacement>%s%s"
            "<vantleConfig></vantleConfig>%s%s%s"
            "<vantleFlattenSharesEnabled>false</vantleFlattenSharesEnabled></config>"
            % (hova, per_vm, orchestration, _text("faultDomainId", domain),
               _text("version", version)))


def mask(numbers):
    """A compatibility mask over host numbers (bit i: host number i)."""
    data = bytearray((max(numbers) // 8 + 1) if numbers else 1)
    for number in numbers:
        data[number // 8] |= 1 << (number % 8)
    return base64.b64encode(bytes(data)).decode()


def vm_metadata(domain, version, host_ids, vm_paths, protected):
    """SetVmMetadata's parameter: hosts and VMs numbered in list order,
    every VM compatible with every host, the VMs of protected (paths)
    on the protection list."""
    hosts = "".join("<hosts><index>%d</index>%s</hosts>" % (i, _text("name", h))
                    for i, h in enumerate(host_ids))
    vms = "".join("<vms><index>%d</index>%s</vms>" % (i, _text("name", p))
                  for i, p in enumerate(vm_paths))
    everywhere = mask(range(len(host_ids)))
    compat = "".join("<restartCompat><index>%d</index><compatMask>%s</compatMask>"
                     "</restartCompat>" % (i, everywhere) for i in range(len(vm_paths)))
    listed = "".join("<vms>%d</vms>" % vm_paths.index(p) for p in protected)
    return ("<vmMetadata>%s%s<dictionary>%s%s</dictionary><compatMatrix>%s</compatMatrix>"
            "<protectionList>%s</protectionList></vmMetadata>"
            % (_text("faultDomainId", domain), _text("version", version), hosts, vms, compat,
               listed))


class ServiceError(Exception):
    pass


class QelService:
    """One logged-in session with the agent's SOAP service on 127.0.0.1:port
    (of the caller's network namespace)."""

    def __init__(self, port=9089, timeout=20):
        self.client = Client(port, NS, timeout=timeout)

    def call(self, method, params=""):
        """The answer of a method that must succeed."""
        answer = post(self.client, method, params)
        if answer.status != 200:
            raise ServiceError("%s: %s" % (method, said(answer)))
        return answer

    def login(self, user, password, lumd_port=443):
        answer = self.call("QelServiceLogin", "%s%s%s" % (
            _text("username", user), _text("password", password),
            _text("lumdPort", lumd_port)))
        self.client.cookie = answer.cookie()
        self.client.csrf = answer.header(CSRF)
        return self

    def cluster_state(self):
        info = self.call("RetrieveClusterInfo").returnval()
        return None if info is None else info.findtext("{%s}clusterState" % NS)
