"""Loopback receivers of telemetry, and a child interpreter to start telemetry in.

Starting telemetry changes the whole process (OpenTelemetry's global tracer provider can be set
once; Sentry patches libraries and keeps its client), so the tests that start it run the start in
a child interpreter (`run_child`) that sends to a receiver run here: `Collector` takes OTLP over
HTTP and Sentry's envelopes, `GrpcCollector` OTLP over gRPC.
"""
import gzip
import http.server
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
from concurrent import futures

TESTS = pathlib.Path(__file__).resolve().parents[1]


class Collector:
    """An HTTP server on the loopback interface that keeps what is posted to it."""

    def __init__(self):
        self.requests = []
        collector = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                if self.headers.get("Content-Encoding") == "gzip":
                    body = gzip.decompress(body)
                collector.requests.append((self.path, dict(self.headers), body))
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def sentry_events(self):
        """(project path, event) of every error event posted as a Sentry envelope."""
        out = []
        for path, _, body in self.requests:
            if not path.endswith("/envelope/"):
                continue
            items = [json.loads(line) for line in body.splitlines() if line.startswith(b"{")]
            out.extend((path, item) for item in items if "exception" in item or "message" in item)
        return out

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class GrpcCollector:
    """An OTLP trace receiver over gRPC, without TLS, on the loopback interface."""

    def __init__(self):
        import grpc
        from opentelemetry.proto.collector.trace.v1 import trace_service_pb2, trace_service_pb2_grpc

        self.received = []
        received = self.received

        class TraceService(trace_service_pb2_grpc.TraceServiceServicer):
            def Export(self, request, context):
                received.append((request.SerializeToString(), dict(context.invocation_metadata())))
                return trace_service_pb2.ExportTraceServiceResponse()

        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
        trace_service_pb2_grpc.add_TraceServiceServicer_to_server(TraceService(), self.server)
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()

    def close(self):
        self.server.stop(None)


def exported_spans(body):
    """The service names and the span names of one OTLP export request."""
    from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import ExportTraceServiceRequest

    request = ExportTraceServiceRequest.FromString(body)
    services, names = set(), []
    for resource_spans in request.resource_spans:
        for attr in resource_spans.resource.attributes:
            if attr.key == "service.name":
                services.add(attr.value.string_value)
        for scope_spans in resource_spans.scope_spans:
            names.extend(span.name for span in scope_spans.spans)
    return services, names


def run_child(code, *args):
    """Runs `code` in a new interpreter that can import the tests' `support`; its standard output."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(TESTS), os.environ.get("PYTHONPATH")])))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                            timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    return result.stdout
