"""Metric instruments: creation on the global meter, recorders, and the off switch."""

import subprocess
import sys
import textwrap
import types

import opentelemetry.metrics
import pytest
from opentelemetry.sdk.metrics import MeterProvider
from opentelemetry.sdk.metrics.export import InMemoryMetricReader

from tolva_computer_use.config import TolvaComputerUseConfig
from tolva_computer_use.observability import metrics

HISTOGRAM, COUNTER, UP_DOWN = "histogram", "counter", "up_down_counter"

# recorder, arguments, instrument, kind, recorded value, attributes in order
RECORDERS = [
    ("record_session_duration", (1.5, "COMPLETED"), "tolvacu.session.duration_seconds", HISTOGRAM, 1.5,
     {"terminal_status": "COMPLETED"}),
    ("record_provision_seconds", (2.5, "e2b"), "tolvacu.sandbox.provision_seconds", HISTOGRAM, 2.5,
     {"backend": "e2b"}),
    ("inc_active_sandboxes", ("e2b", 1), "tolvacu.sandbox.active_count", UP_DOWN, 1, {"backend": "e2b"}),
    ("record_step_count", (3, "e2b", "COMPLETED"), "tolvacu.agent.step_count", HISTOGRAM, 3,
     {"backend": "e2b", "terminal_status": "COMPLETED"}),
    ("record_step_duration", (0.25, "local"), "tolvacu.agent.step_duration_seconds", HISTOGRAM, 0.25,
     {"backend": "local"}),
    ("record_artifact_upload", (0.75, "screenshot"), "tolvacu.artifact.upload_seconds", HISTOGRAM, 0.75,
     {"kind": "screenshot"}),
    ("inc_artifact_upload_failure", ("recording",), "tolvacu.artifact.upload_failures_total", COUNTER, 1,
     {"kind": "recording"}),
    ("record_recording_status", ("UPLOADED",), "tolvacu.recording.status_total", COUNTER, 1, {"status": "UPLOADED"}),
    ("record_takeover_duration", (12.0, "POLICY_TRIGGERED"), "tolvacu.takeover.duration_seconds", HISTOGRAM, 12.0,
     {"reason": "POLICY_TRIGGERED"}),
    ("record_snapshot_seconds", (4.0, "opensandbox"), "tolvacu.sandbox.snapshot_seconds", HISTOGRAM, 4.0,
     {"backend": "opensandbox"}),
    ("record_resume_seconds", (6.0, "e2b"), "tolvacu.sandbox.resume_seconds", HISTOGRAM, 6.0, {"backend": "e2b"}),
    ("inc_model_drift", ("openai/a", "openai/b"), "tolvacu.snapshot.model_drift_total", COUNTER, 1,
     {"token_model": "openai/a", "config_model": "openai/b"}),
    ("inc_snapshot_gc", ("history",), "tolvacu.snapshot.gc_total", COUNTER, 1, {"target": "history"}),
    ("inc_snapshot_failure", ("history_too_large",), "tolvacu.snapshot.failure_total", COUNTER, 1,
     {"reason": "history_too_large"}),
    ("record_snapshot_history_bytes", (2048,), "tolvacu.snapshot.history_bytes", HISTOGRAM, 2048, {}),
]

SLOTS = [
    "_session_duration", "_provision_seconds", "_active_sandboxes", "_step_count", "_step_duration",
    "_artifact_upload_seconds", "_artifact_upload_failures", "_recording_status", "_takeover_duration",
    "_snapshot_seconds", "_resume_seconds", "_model_drift", "_snapshot_gc", "_snapshot_failures",
    "_snapshot_history_bytes",
]


def enabled(name="tolva-computer-use"):
    return types.SimpleNamespace(otel_enabled=True, otel_service_name=name)


def disabled():
    return types.SimpleNamespace(otel_enabled=False, otel_service_name="ignored")


@pytest.fixture(autouse=True)
def no_op_instruments_after(monkeypatch):
    """The kit's instruments are process-wide: one a test here installs (a stand-in that fails every
    measurement) would stay for the next tests of the worker, and fail each that records. Each test
    leaves no-op instruments behind, its own patches undone first."""
    yield
    monkeypatch.undo()
    monkeypatch.setattr(opentelemetry.metrics, "get_meter", lambda *args, **kwargs: opentelemetry.metrics.NoOpMeter(
        "tests"))
    metrics.init_metrics(enabled())
    monkeypatch.undo()


@pytest.fixture
def meters(monkeypatch):
    """Routes the API's global get_meter to a provider of the test's own; keeps the calls."""
    reader = InMemoryMetricReader()
    provider = MeterProvider(metric_readers=[reader])
    calls = []

    def get_meter(*args, **kwargs):
        calls.append((args, kwargs))
        return provider.get_meter(*args, **kwargs)

    monkeypatch.setattr(opentelemetry.metrics, "get_meter", get_meter)
    return types.SimpleNamespace(reader=reader, calls=calls)


def hide_opentelemetry(monkeypatch):
    for name in ("opentelemetry", "opentelemetry.metrics"):
        monkeypatch.setitem(sys.modules, name, None)


def points(reader):
    """{(scope name, instrument name): (kind, [(attributes, value)])} of everything recorded."""
    out = {}
    for rm in reader.get_metrics_data().resource_metrics:
        for sm in rm.scope_metrics:
            for metric in sm.metrics:
                data = metric.data
                if type(data).__name__ == "Histogram":
                    kind = HISTOGRAM
                    values = [(dict(p.attributes), p.sum, p.count) for p in data.data_points]
                else:
                    kind = COUNTER if data.is_monotonic else UP_DOWN
                    values = [(dict(p.attributes), p.value) for p in data.data_points]
                out[(sm.scope.name, metric.name)] = (kind, values)
    return out


@pytest.mark.parametrize("recorder, args, instrument, kind, value, attributes", RECORDERS,
                         ids=[case[0] for case in RECORDERS])
def test_each_recorder_records_into_its_instrument(meters, recorder, args, instrument, kind, value, attributes):
    metrics.init_metrics(TolvaComputerUseConfig(otel_enabled=True))
    getattr(metrics, recorder)(*args)
    recorded = points(meters.reader)
    assert list(recorded) == [("tolva-computer-use", instrument)]
    got_kind, values = recorded[("tolva-computer-use", instrument)]
    assert got_kind == kind
    expected = (attributes, value, 1) if kind == HISTOGRAM else (attributes, value)
    assert values == [expected]


def test_active_sandboxes_default_delta_adds_one_and_negative_subtracts(meters):
    metrics.init_metrics(enabled())
    metrics.inc_active_sandboxes("e2b")
    metrics.inc_active_sandboxes(backend="e2b")
    metrics.inc_active_sandboxes("e2b", delta=-1)
    metrics.inc_active_sandboxes("local", -1)
    _, values = points(meters.reader)[("tolva-computer-use", "tolvacu.sandbox.active_count")]
    assert sorted(values, key=lambda v: v[0]["backend"]) == [({"backend": "e2b"}, 1), ({"backend": "local"}, -1)]


class FakeInstrument:
    def __init__(self, log, name, error=None):
        self.log, self.name, self.error = log, name, error

    def record(self, *args, **kwargs):
        return self._called("record", args, kwargs)

    def add(self, *args, **kwargs):
        return self._called("add", args, kwargs)

    def _called(self, method, args, kwargs):
        self.log.append((self.name, method, args, kwargs))
        if self.error is not None:
            raise self.error


class FakeMeter:
    """Records what is created and recorded; optionally fails the n-th creation."""

    def __init__(self, fail_at=None, record_error=None):
        self.created, self.recorded = [], []
        self.fail_at, self.record_error = fail_at, record_error

    def _create(self, kind, args, kwargs):
        self.created.append((kind, args, kwargs))
        if len(self.created) == self.fail_at:
            raise RuntimeError("instrument refused")
        return FakeInstrument(self.recorded, args[0], self.record_error)

    def create_histogram(self, *args, **kwargs):
        return self._create(HISTOGRAM, args, kwargs)

    def create_counter(self, *args, **kwargs):
        return self._create(COUNTER, args, kwargs)

    def create_up_down_counter(self, *args, **kwargs):
        return self._create(UP_DOWN, args, kwargs)


def use_fake_meter(monkeypatch, meter):
    calls = []

    def get_meter(*args, **kwargs):
        calls.append((args, kwargs))
        return meter

    monkeypatch.setattr(opentelemetry.metrics, "get_meter", get_meter)
    return calls


def test_instruments_are_created_by_name_alone_in_order_on_the_named_meter(monkeypatch):
    meter = FakeMeter()
    calls = use_fake_meter(monkeypatch, meter)
    metrics.init_metrics(enabled("svc-a"))
    assert calls == [(("svc-a",), {})]
    assert meter.created == [(kind, (name,), {}) for _, _, name, kind, _, _ in RECORDERS]


def test_recorders_pass_values_unconverted_with_a_new_ordered_map_per_call(monkeypatch):
    meter = FakeMeter()
    use_fake_meter(monkeypatch, meter)
    metrics.init_metrics(enabled())
    for recorder, args, *_ in RECORDERS:
        getattr(metrics, recorder)(*args)

    for (recorder, _, instrument, kind, value, attributes), call in zip(RECORDERS, meter.recorded, strict=True):
        name, method, call_args, call_kwargs = call
        assert (name, method, call_kwargs) == (instrument, "record" if kind == HISTOGRAM else "add", {})
        if recorder == "record_snapshot_history_bytes":
            assert call_args == (value,)
        else:
            assert call_args[0] == value and list(call_args[1].items()) == list(attributes.items())

    meter.recorded.clear()
    odd_value, odd_backend = object(), ["not", "text"]
    metrics.record_step_duration(odd_value, odd_backend)
    metrics.record_step_duration(odd_value, odd_backend)
    (_, _, first, _), (_, _, second, _) = meter.recorded
    assert first[0] is odd_value and first[1]["backend"] is odd_backend
    assert first[1] is not second[1]


def test_instrument_errors_reach_the_recorder_caller(monkeypatch):
    error = ValueError("bad measurement")
    use_fake_meter(monkeypatch, FakeMeter(record_error=error))
    metrics.init_metrics(enabled())
    with pytest.raises(ValueError) as caught:
        metrics.inc_snapshot_gc("snapshot")
    assert caught.value is error


@pytest.mark.parametrize("second_call", ["disabled", "api missing"])
def test_later_call_without_metrics_keeps_earlier_instruments(meters, monkeypatch, second_call):
    metrics.init_metrics(enabled("first"))
    if second_call == "disabled":
        metrics.init_metrics(disabled())
    else:
        hide_opentelemetry(monkeypatch)
        metrics.init_metrics(enabled("second"))
    metrics.inc_snapshot_failure("snapshot")
    assert len(meters.calls) == 1
    assert points(meters.reader) == {
        ("first", "tolvacu.snapshot.failure_total"): (COUNTER, [({"reason": "snapshot"}, 1)]),
    }


def test_second_enabled_call_records_into_the_new_meter(meters):
    metrics.init_metrics(enabled("first"))
    metrics.init_metrics(enabled("second"))
    metrics.record_resume_seconds(3.0, "e2b")
    assert [args for args, _ in meters.calls] == [("first",), ("second",)]
    assert list(points(meters.reader)) == [("second", "tolvacu.sandbox.resume_seconds")]


def test_failed_creation_keeps_the_instruments_made_before_it(meters, monkeypatch):
    metrics.init_metrics(enabled("earlier"))
    before = {slot: getattr(metrics, slot) for slot in SLOTS}
    use_fake_meter(monkeypatch, FakeMeter(fail_at=5))
    with pytest.raises(RuntimeError, match="instrument refused"):
        metrics.init_metrics(enabled("later"))
    after = {slot: getattr(metrics, slot) for slot in SLOTS}
    assert all(isinstance(after[slot], FakeInstrument) for slot in SLOTS[:4])
    assert all(after[slot] is before[slot] for slot in SLOTS[4:])
    # The recorders follow the slots: the fifth instrument still belongs to the earlier meter.
    metrics.record_step_duration(1.0, "e2b")
    assert ("earlier", "tolvacu.agent.step_duration_seconds") in points(meters.reader)


def test_recorders_do_nothing_until_metrics_are_enabled():
    """In a fresh process: before any init, after a disabled one and without the API."""
    script = textwrap.dedent(
        """
        import logging, sys, types
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record)
        logging.getLogger().addHandler(Keep(level=logging.DEBUG))
        logging.getLogger().setLevel(logging.DEBUG)

        from tolva_computer_use.observability import metrics
        slots = [name for name in dir(metrics) if name.startswith("_") and not name.startswith("__")]

        def all_recorders():
            metrics.record_session_duration(None, None)
            metrics.record_provision_seconds("x", object())
            metrics.inc_active_sandboxes(None)
            metrics.record_step_count(None, None, None)
            metrics.record_step_duration(1, 2)
            metrics.record_artifact_upload(None, None)
            metrics.inc_artifact_upload_failure(None)
            metrics.record_recording_status(None)
            metrics.record_takeover_duration(None, None)
            metrics.record_snapshot_seconds(None, None)
            metrics.record_resume_seconds(None, None)
            metrics.inc_model_drift(None, None)
            metrics.inc_snapshot_gc(None)
            metrics.inc_snapshot_failure(None)
            metrics.record_snapshot_history_bytes(None)

        all_recorders()
        metrics.init_metrics(types.SimpleNamespace(otel_enabled=False, otel_service_name="x"))
        all_recorders()
        sys.modules["opentelemetry"] = None
        sys.modules["opentelemetry.metrics"] = None
        metrics.init_metrics(types.SimpleNamespace(otel_enabled=True, otel_service_name="x"))
        all_recorders()
        assert len(slots) == 15, slots
        assert all(getattr(metrics, name) is None for name in slots)
        assert [r.getMessage() for r in records] == []
        print("inert")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "inert"
    assert done.stderr == ""
