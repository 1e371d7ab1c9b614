"""The two remote providers as the tests of their shared life drive them: each with its stand-in
(support/e2b_service.py, support/opensandbox_service.py), the settings that reach it, how to make an
instance, and the service's routes a test steers or counts; and what the tests read of the requests
the stand-in received."""
from tolva_computer_use.sandbox import base

IMAGE = "tolva/desktop:test"
# The lease the kit holds a sandbox on: the longest a sandbox it lost runs on.
LEASE = base.HOLD_LEASE_SECONDS


class E2B:
    name = "e2b"
    failing_routes = ("create",)
    # The route of the SDK's lifetime extension (set_timeout).
    extend_route = "timeout"
    # Failures the SDK would otherwise resend.
    final = {"Should-Retry": "false"}

    @staticmethod
    def late_create(service, monkeypatch):
        """The next create ends on the service only after the client has given up on it (and on its
        resend under the same key), once the returned callable lets it go."""
        import e2b.connection_config

        monkeypatch.setattr(e2b.connection_config, "REQUEST_TIMEOUT", 2.0)
        return service.hold("create").release, {}

    @staticmethod
    def without_live_view(service):
        service.add_template("no-vnc", hidden_tools=("x11vnc",))
        return "no-vnc"
    service_fixture = "e2b_service"

    @staticmethod
    def fields(service):
        return {"sandbox": "e2b", "e2b_api_key": service.api_key}

    @staticmethod
    def make(config):
        from tolva_computer_use.sandbox.e2b import E2BSandbox
        return E2BSandbox(config)


class OpenSandbox:
    name = "opensandbox"
    failing_routes = ("create", "execd.command")
    extend_route = "renew"
    final = None

    @staticmethod
    def late_create(service, monkeypatch):
        """The next create ends on the server only after the client has given up on it (its request
        time-out) and on its lookups, once the returned callable lets it go."""
        return service.hold("create").release, {"sandbox_provision_timeout": 3}

    @staticmethod
    def without_live_view(service):
        service.add_image("tolva/no-websockify", hidden_tools=("websockify",))
        return "tolva/no-websockify"
    service_fixture = "opensandbox_service"

    @staticmethod
    def fields(service):
        return {"sandbox": "opensandbox", "opensandbox_url": service.url, "opensandbox_api_key": service.api_key,
                "sandbox_image": IMAGE}

    @staticmethod
    def make(config):
        from tolva_computer_use.sandbox.opensandbox import OpenSandboxComputer
        return OpenSandboxComputer(config)


class Bound:
    """One kind of provider with its stand-in: `service`, the settings' `fields`, and `make(**extra)`,
    an instance made with those settings and `extra`."""

    def __init__(self, kind, service):
        from tolva_computer_use.config import TolvaComputerUseConfig

        self.kind, self.service = kind, service
        self.fields = kind.fields(service)
        self.make = lambda **extra: kind.make(TolvaComputerUseConfig(**{**self.fields, **extra}))

    def client_settings(self, monkeypatch, artifacts):
        """Settings of a client on this stand-in (artifacts in the folder `artifacts`), with the
        process resolving and trusting E2B's stand-in as the SDK's sandbox addresses need."""
        import socket

        from tolva_computer_use.config import TolvaComputerUseConfig

        from support.e2b_service import resolving

        if self.kind is E2B:
            monkeypatch.setattr(socket, "getaddrinfo", resolving(self.service.domain, self.service.front_address))
            monkeypatch.setenv("SSL_CERT_FILE", str(self.service.trust_file))
        return TolvaComputerUseConfig(**self.fields, sandbox_timeout=3600, openai_api_key="sk-test",
                                      artifact="local", local_artifact_dir=str(artifacts),
                                      log_level="DEBUG", log_format="json")


def routes(service, *names):
    return [r.route for r in service.requests if r.route in names]


def asked_lifetimes(service):
    """The lifetime in seconds each create asked for."""
    return [r.body["timeout"] for r in service.requests if r.route == "create"]


def extensions(provider, ident=None):
    """The renewals the service received (of sandbox `ident` alone, when given)."""
    return [r for r in provider.service.requests
            if r.route == provider.kind.extend_route and (ident is None or f"/{ident}/" in r.path)]
