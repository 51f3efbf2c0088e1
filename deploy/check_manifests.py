#!/usr/bin/env python3
"""Offline checks of the Kubernetes manifests in deploy/k8s (run by deploy/check.sh).

No API server is needed: each YAML document is read and checked for what a cluster would refuse or
run wrongly: apiVersion and kind known to this check, a DNS-1123 name, selectors that match the pod
template's labels, the StatefulSet's serviceName naming a headless Service whose selector finds its
pods and whose target port the container declares, probes that run zqstool ping, ConfigMaps that
exist, containers that do not run as root, and resources with requests. Prints one line per problem
("FILE: KIND/NAME: what") and exits 1 when there is any.
"""
import re
import sys

import yaml

# The Kubernetes field that holds an object's desired state (its name is fixed by the API).
STATE = "spec"

KINDS = {
    ("v1", "ConfigMap"), ("v1", "Service"), ("apps/v1", "StatefulSet"), ("batch/v1", "Job"),
    ("kustomize.config.k8s.io/v1beta1", "Kustomization"),
}
NAME = re.compile(r"^[a-z0-9]([-a-z0-9]*[a-z0-9])?$")
problems = []


def problem(where, text):
    problems.append(f"{where}: {text}")


def pod_checks(where, desired, configmaps, job):
    pod = desired.get("template", {}).get(STATE, {})
    labels = desired.get("template", {}).get("metadata", {}).get("labels", {})
    sel = desired.get("selector", {}).get("matchLabels")
    if not job and not sel:
        problem(where, "no selector.matchLabels")
    for k, v in (sel or {}).items():
        if labels.get(k) != v:
            problem(where, f"selector {k}={v} does not match the pod template's labels")
    if job and pod.get("restartPolicy") not in ("Never", "OnFailure"):
        problem(where, "a Job's pods need restartPolicy Never or OnFailure")
    psc = pod.get("securityContext", {})
    if not psc.get("runAsNonRoot"):
        problem(where, "pod securityContext.runAsNonRoot is not true")
    volumes = {v.get("name"): v for v in pod.get("volumes", [])}
    for v in volumes.values():
        cm = v.get("configMap", {}).get("name")
        if cm and cm not in configmaps:
            problem(where, f"volume {v.get('name')} names ConfigMap {cm}, which is not in deploy/k8s")
    containers = pod.get("containers", [])
    if not containers:
        problem(where, "no containers")
    ports = {}
    for c in containers:
        cw = f"{where}: container {c.get('name')}"
        if not c.get("image"):
            problem(cw, "no image")
        for m in c.get("volumeMounts", []):
            if m.get("name") not in volumes:
                problem(cw, f"mounts {m.get('name')}, which is no volume of the pod")
        for p in c.get("ports", []):
            if not isinstance(p.get("containerPort"), int) or not 0 < p["containerPort"] < 65536:
                problem(cw, f"port {p} has no containerPort 1-65535")
            ports[p.get("name")] = p.get("containerPort")
        if not c.get("resources", {}).get("requests"):
            problem(cw, "no resource requests")
        for probe in ("readinessProbe", "livenessProbe"):
            if job:
                continue
            cmd = c.get(probe, {}).get("exec", {}).get("command", [])
            if cmd[:2] != ["zqstool", "ping"]:
                problem(cw, f"{probe} does not run zqstool ping")
        for e in c.get("env", []):
            if "value" in e and not isinstance(e["value"], str):
                problem(cw, f"env {e.get('name')}: a value must be a string (quote it)")
    return labels, ports


def main(paths):
    docs = []
    for path in paths:
        with open(path) as f:
            for d in yaml.safe_load_all(f):
                if d:
                    docs.append((path, d))
    configmaps = {d["metadata"]["name"] for _, d in docs if d.get("kind") == "ConfigMap"}
    services = {d["metadata"]["name"]: d for _, d in docs if d.get("kind") == "Service"}
    for path, d in docs:
        kind, api = d.get("kind"), d.get("apiVersion")
        if (api, kind) not in KINDS:
            problem(path, f"unknown apiVersion/kind {api}/{kind}")
            continue
        if kind == "Kustomization":
            continue
        name = d.get("metadata", {}).get("name", "")
        where = f"{path}: {kind}/{name}"
        if not NAME.match(name) or len(name) > 63:
            problem(where, "metadata.name is not a DNS-1123 label")
        desired = d.get(STATE, {})
        if kind == "Service":
            for p in desired.get("ports", []):
                if not isinstance(p.get("port"), int):
                    problem(where, f"port {p.get('name')} has no numeric port")
        elif kind == "StatefulSet":
            labels, ports = pod_checks(where, desired, configmaps, job=False)
            svc = services.get(desired.get("serviceName"))
            if svc is None:
                problem(where, f"serviceName {desired.get('serviceName')} names no Service in deploy/k8s")
                continue
            if svc[STATE].get("clusterIP") != "None":
                problem(where, "its Service is not headless (clusterIP: None)")
            for k, v in svc[STATE].get("selector", {}).items():
                if labels.get(k) != v:
                    problem(where, f"its Service selects {k}={v}, which its pods do not carry")
            for p in svc[STATE].get("ports", []):
                t = p.get("targetPort", p.get("port"))
                if (isinstance(t, str) and t not in ports) or (isinstance(t, int) and t not in ports.values()):
                    problem(where, f"its Service's target port {t} is no port of the container")
        elif kind == "Job":
            pod_checks(where, desired, configmaps, job=True)
            if desired.get("completionMode") == "Indexed" and not isinstance(desired.get("completions"), int):
                problem(where, "an Indexed Job needs completions")
    for p in problems:
        print(p)
    print(f"check_manifests: {len(docs)} documents, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
