"""The kit's metrics read in memory: the OpenTelemetry API's global `get_meter` answers from a meter
provider of the test's own, with an in-memory reader."""
import opentelemetry.metrics
from opentelemetry.sdk.metrics import MeterProvider
from opentelemetry.sdk.metrics.export import InMemoryMetricReader


class InMemoryMeters:
    """Routes `opentelemetry.metrics.get_meter` to a provider of its own (with `monkeypatch`, so the
    test puts it back) and keeps the calls it answered, as (args, kwargs), in `calls`."""

    def __init__(self, monkeypatch):
        self.reader = InMemoryMetricReader()
        self.provider = MeterProvider(metric_readers=[self.reader])
        self.calls = []
        monkeypatch.setattr(opentelemetry.metrics, "get_meter", self._get_meter)

    def _get_meter(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.provider.get_meter(*args, **kwargs)

    def data_points(self, name):
        """The data points recorded so far into the instrument `name`, of any meter."""
        data = self.reader.get_metrics_data()
        return [p for rm in (data.resource_metrics if data is not None else ()) for sm in rm.scope_metrics
                for metric in sm.metrics if metric.name == name for p in metric.data.data_points]

    def points(self):
        """{instrument: [(attributes, value)]} of everything recorded so far; a histogram's value is
        (sum, count)."""
        out = {}
        data = self.reader.get_metrics_data()
        for rm in data.resource_metrics if data is not None else ():
            for sm in rm.scope_metrics:
                for metric in sm.metrics:
                    out[metric.name] = [(dict(p.attributes), p.value if hasattr(p, "value") else (p.sum, p.count))
                                        for p in metric.data.data_points]
        return out
