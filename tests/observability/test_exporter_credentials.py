"""The OpenTelemetry exporter keeps its endpoint and headers for the rest of the process and logs each
failed export from its own batch thread: a password in the endpoint, or a credential in the headers that
a refusing collector quotes back, stays out of every record it writes."""
import json
import os

import pytest

from support.ports import refusing_port
from support.secrets import written_forms

OTEL_PROGRAM = r'''
import http.server, json, logging, sys, threading
from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.observability import tracing

exporter, port, password, token = json.loads(sys.argv[1])
exported = threading.Event()


class Printing(logging.StreamHandler):
    def emit(self, record):
        super().emit(record)
        if record.threadName != "MainThread" and "export" in self.format(record):
            exported.set()


handler = Printing(sys.stderr)
handler.setFormatter(logging.Formatter("%(threadName)s %(name)s %(levelname)s %(message)s"))
logging.basicConfig(level=logging.DEBUG, handlers=[handler])


class Refusing(http.server.BaseHTTPRequestHandler):
    """A collector that quotes the authorization it was given in its refusal's status line, which the
    exporter logs."""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        sent = self.headers.get("authorization") or ""
        self.send_response(401, f"Unauthorized: you sent {sent} (credential {sent.partition(' ')[2]})")
        self.send_header("content-length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


if exporter == "http":
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Refusing)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
config = TolvaComputerUseConfig(otel_enabled=True, otel_use_grpc=exporter == "grpc",
                                otel_exporter_endpoint=f"http://tolva:{password}@127.0.0.1:{port}" if password
                                else f"http://127.0.0.1:{port}",
                                otel_headers={"authorization": f"Bearer {token}"} if token else None)
tracing.init_tracing(config)
del config  # the exporter outlives the settings it was started with
with tracing.start_span("tolvacu.batch"):
    pass
assert exported.wait(60), "the batch thread never exported"
with tracing.start_span("tolvacu.flush"):
    pass
from opentelemetry import trace
trace.get_tracer_provider().force_flush()
'''


@pytest.mark.parametrize("exporter, written", [("grpc", "endpoint"), ("http", "endpoint"), ("http", "header")])
def test_a_password_in_the_telemetry_endpoint_stays_out_of_the_exporters_records(tmp_path, clean_settings_env,
                                                                                  exporter, written):
    """The OpenTelemetry exporter keeps the endpoint and the headers for the rest of the process and logs
    each failed export from its batch thread, and from whatever thread flushes it, where no context of
    the kit's reaches: the gRPC exporter names the endpoint with its user information, a collector that
    refuses the HTTP exporter may quote the authorization it was sent, whole or its credential alone
    (a header given as "Bearer <token>")."""
    import base64
    import subprocess
    import sys

    raw, read = "pa%5C%22%C3%BCss", 'pa\\"\u00fcss'
    password, token = (raw, None) if written == "endpoint" else (None, read)
    env = {**os.environ, "OTEL_BSP_SCHEDULE_DELAY": "100", "OTEL_EXPORTER_OTLP_TIMEOUT": "2"}
    with refusing_port() as port:
        done = subprocess.run([sys.executable, "-c", OTEL_PROGRAM, json.dumps([exporter, port, password, token])],
                              env=env, cwd=tmp_path, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    failed = [line for line in done.stderr.splitlines() if "Failed to export" in line]
    assert {line.split(" ")[0] for line in failed} >= {"MainThread", "OtelBatchSpanRecordProcessor"}, done.stderr
    if token:
        assert "(credential ***)" in done.stderr, done.stderr[-3000:]
    basic = {base64.b64encode(f"tolva:{password}".encode(encoding)).decode()
             for password in (raw, read) for encoding in ("utf-8", "latin-1")}
    found = {form for secret in (raw, read) for form in written_forms(secret) if form in done.stderr}
    found |= {form for form in basic if form in done.stderr}
    assert not found, done.stderr[-3000:]
