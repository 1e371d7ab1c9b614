"""The stand-ins' answers against the services' contracts: every answer the providers' calls meet
is read with the SDKs' own generated models (a release of an SDK that requires a new field fails
here, by name), and OpenSandbox's stand-in answers the same requests as the real server, status and
field names alike."""
from datetime import UTC, datetime, timedelta

import httpx
from e2b.api.client.models import Error, ListedSandbox, Sandbox, SandboxDetail, SnapshotInfo
from opensandbox.api.lifecycle.models import (
    CreateSandboxResponse,
    Endpoint,
    ErrorResponse,
    ListSandboxesResponse,
    ListSnapshotsResponse,
    RenewSandboxExpirationResponse,
    Snapshot,
)
from opensandbox.api.lifecycle.models import Sandbox as OpenSandbox

from support.waiting import wait_until

OPENSANDBOX_IMAGE = "tolva/desktop:test"
ENTRYPOINT = ["tail", "-f", "/dev/null"]
LIMITS = {"cpu": "1", "memory": "2Gi"}


def recording(client, answers):
    """A call through `client` that notes (name, status, JSON payload or None) in `answers` and
    returns the payload."""
    def call(name, method, path, **kwargs):
        answer = client.request(method, path, **kwargs)
        answers.append((name, answer.status_code, answer.json() if answer.content else None))
        return answers[-1][2]
    return call


def parsed(model, payload):
    """`payload` read with an SDK model: it must hold every field the model requires, and nothing
    the model does not know."""
    items = payload if isinstance(payload, list) else [payload]
    for item in items:
        read = model.from_dict(item)
        unknown = getattr(read, "additional_properties", {})
        assert unknown == {}, f"{model.__name__} does not know {unknown}"
    return payload


# ---- E2B -------------------------------------------------------------------------------------------


def e2b_calls(service):
    """The control-plane calls the E2B provider makes, in a sandbox's life: (name, status, payload)."""
    answers = []
    with httpx.Client(base_url=service.url, headers={"X-API-KEY": service.api_key}, timeout=60) as client:
        call = recording(client, answers)
        made = call("create", "POST", "/v2/sandboxes",
                    json={"templateID": "base", "timeout": 60, "metadata": {"tolvacu-attempt": "a1"}})
        ident = made["sandboxID"]
        call("list", "GET", "/v2/sandboxes", params={"metadata": "tolvacu-attempt%3Da1", "state": "running,paused"})
        call("get", "GET", f"/sandboxes/{ident}")
        call("connect", "POST", f"/v2/sandboxes/{ident}/connect", json={"timeout": 60})
        call("timeout", "POST", f"/sandboxes/{ident}/timeout", json={"timeout": 90})
        snapshot = call("snapshot", "POST", f"/sandboxes/{ident}/snapshots", json={})
        call("list_snapshots", "GET", "/snapshots", params={"sandboxID": ident})
        call("pause", "POST", f"/sandboxes/{ident}/pause")
        call("resume", "POST", f"/v2/sandboxes/{ident}/connect", json={"timeout": 60})
        call("kill", "DELETE", f"/sandboxes/{ident}")
        call("get_gone", "GET", f"/sandboxes/{ident}")
        call("delete_snapshot", "DELETE", f"/templates/{snapshot['snapshotID']}")
        client.headers["X-API-KEY"] = "e2b_wrong"
        call("wrong_key", "GET", f"/sandboxes/{ident}")
    return answers


E2B_MODELS = {"create": (201, Sandbox), "list": (200, ListedSandbox), "get": (200, SandboxDetail),
              "connect": (200, Sandbox), "timeout": (204, None), "snapshot": (201, SnapshotInfo),
              "list_snapshots": (200, SnapshotInfo), "pause": (204, None), "resume": (201, Sandbox),
              "kill": (204, None), "get_gone": (404, Error), "delete_snapshot": (204, None),
              "wrong_key": (401, Error)}


def read_all(answers, models):
    """Each answer has its expected status and reads with its model (no model: no JSON model in the
    SDK for it)."""
    assert [name for name, _, _ in answers] == list(models)
    for name, status, payload in answers:
        expected, model = models[name]
        assert status == expected, (name, payload)
        if model is not None:
            parsed(model, payload)


def test_every_e2b_answer_reads_with_the_sdks_models(e2b_service):
    answers = e2b_calls(e2b_service)
    read_all(answers, E2B_MODELS)
    assert all(payload is None for name, _, payload in answers if E2B_MODELS[name][1] is None)


# ---- OpenSandbox -----------------------------------------------------------------------------------


def opensandbox_calls(server):
    """The lifecycle calls the OpenSandbox provider makes, in a sandbox's life, and a refused create:
    (name, status, payload)."""
    answers = []
    with httpx.Client(base_url=server.url, headers={"OPEN-SANDBOX-API-KEY": server.api_key}, timeout=120) as client:
        call = recording(client, answers)
        body = {"image": {"uri": OPENSANDBOX_IMAGE}, "entrypoint": ENTRYPOINT, "resourceLimits": LIMITS,
                "timeout": 300, "metadata": {"tolvacu-attempt": "a1"}}
        call("too_short", "POST", "/v1/sandboxes", json={**body, "timeout": 59})
        ident = call("create", "POST", "/v1/sandboxes", json=body)["id"]
        wait_until(lambda: client.get(f"/v1/sandboxes/{ident}").json()["status"]["state"] == "Running",
                   "the sandbox to run")
        call("get", "GET", f"/v1/sandboxes/{ident}")
        call("list", "GET", "/v1/sandboxes", params={"metadata": "tolvacu-attempt=a1", "pageSize": 10})
        call("endpoint", "GET", f"/v1/sandboxes/{ident}/endpoints/44772")
        # A renewal may bring the end closer than a create may set it (the kit's hold does in tests).
        soon = (datetime.now(UTC) + timedelta(seconds=30)).isoformat().replace("+00:00", "Z")
        call("renew_short", "POST", f"/v1/sandboxes/{ident}/renew-expiration", json={"expiresAt": soon})
        later = (datetime.now(UTC) + timedelta(minutes=10)).isoformat().replace("+00:00", "Z")
        call("renew", "POST", f"/v1/sandboxes/{ident}/renew-expiration", json={"expiresAt": later})
        snapshot = call("snapshot", "POST", f"/v1/sandboxes/{ident}/snapshots", json={})
        wait_until(lambda: client.get(f"/v1/snapshots/{snapshot['id']}").json()["status"]["state"] != "Creating",
                   "the snapshot to settle")
        call("get_snapshot", "GET", f"/v1/snapshots/{snapshot['id']}")
        call("list_snapshots", "GET", "/v1/snapshots", params={"sandboxId": ident})
        call("delete_snapshot", "DELETE", f"/v1/snapshots/{snapshot['id']}")
        call("kill", "DELETE", f"/v1/sandboxes/{ident}")
        call("get_gone", "GET", f"/v1/sandboxes/{ident}")
        client.headers["OPEN-SANDBOX-API-KEY"] = "osb-wrong"
        call("wrong_key", "GET", f"/v1/sandboxes/{ident}")
    return answers


OPENSANDBOX_MODELS = {"too_short": (422, None), "create": (202, CreateSandboxResponse), "get": (200, OpenSandbox),
                      "list": (200, ListSandboxesResponse), "endpoint": (200, Endpoint),
                      "renew_short": (200, RenewSandboxExpirationResponse),
                      "renew": (200, RenewSandboxExpirationResponse), "snapshot": (202, Snapshot),
                      "get_snapshot": (200, Snapshot), "list_snapshots": (200, ListSnapshotsResponse),
                      "delete_snapshot": (204, None), "kill": (204, None), "get_gone": (404, ErrorResponse),
                      "wrong_key": (401, ErrorResponse)}


def test_every_opensandbox_answer_reads_with_the_sdks_models(opensandbox_setup):
    answers = opensandbox_calls(opensandbox_setup)
    read_all(answers, OPENSANDBOX_MODELS)
    refused = answers[0][2]
    assert [(d["loc"], d["type"]) for d in refused["detail"]] == [(["body", "timeout"], "greater_than_equal")]


def shape(payload):
    """The field names of an answer, nested, without the values."""
    if isinstance(payload, dict):
        return {key: shape(value) for key, value in payload.items()}
    if isinstance(payload, list):
        return [shape(payload[0])] if payload else []
    return None


def test_the_opensandbox_stand_in_answers_as_the_real_server(opensandbox_service, opensandbox_docker):
    stand_in, real = opensandbox_calls(opensandbox_service), opensandbox_calls(opensandbox_docker)
    assert [(name, status) for name, status, _ in stand_in] == [(name, status) for name, status, _ in real]
    for (name, _, ours), (_, _, theirs) in zip(stand_in, real, strict=True):
        assert shape(ours) == shape(theirs), name
