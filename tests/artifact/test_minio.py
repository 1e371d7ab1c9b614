"""The S3-compatible store: configuration and keys, then uploads, presigned URLs and trajectories
against a real object store (Swift with s3api, checking signatures), then the failures a real
server does not produce on demand, through a scripted stand-in for aiobotocore's session."""
import asyncio
import hashlib
import os
import sys
import traceback
import tracemalloc
import urllib.request
import uuid

import aiobotocore.session
import pytest
from botocore.config import Config
from botocore.exceptions import ClientError

from tolva_computer_use import errors as E
from tolva_computer_use.artifact import minio
from tolva_computer_use.artifact.minio import MinIOArtifact
from tolva_computer_use.config import TolvaComputerUseConfig

from support.artifacts import download as fetch
from support.secrets import assert_masked

STORE_DEFAULT = ("The artifact could not be stored or loaded. Please try again; if it keeps failing, check the object "
                 "store status.")
CONFIG_DEFAULT = ("The object store rejected the request. Check the TOLVACU_OBJECT_STORE_* credentials, bucket, and "
                  "prefix settings.")
FOREIGN = ("The trajectory history reference does not belong to the configured bucket. Resume with the object store "
           "settings that created the resume token.")
# Nothing listens here: a store pointed at it must never get as far as a connection.
NOWHERE = "127.0.0.1:9"


def settings(**overrides):
    values = {"artifact": "minio", "object_store_endpoint": NOWHERE, "object_store_access_key": "ak",
              "object_store_secret_key": "sk", "object_store_bucket": "bkt"}
    return TolvaComputerUseConfig(**{**values, **overrides})


@pytest.fixture
def waits(monkeypatch):
    """The pauses the retry policy takes, recorded instead of slept."""
    taken = []

    async def sleep(seconds):
        taken.append(seconds)

    for method in ("_put_object", "save_history", "load_history"):
        monkeypatch.setattr(getattr(MinIOArtifact, method).retry, "sleep", sleep)
    return taken


# ---- construction, prefix, endpoint and keys ----------------------------------------------------------


def test_construction_reads_the_settings_once(waits):
    store = MinIOArtifact(settings(object_store_endpoint="minio.local:9000", object_store_prefix="/env/",
                                   object_store_region="", presigned_url_expiry_seconds=60))
    assert store._endpoint_url == "http://minio.local:9000"
    assert (store._bucket, store._prefix, store._region, store._expiry) == ("bkt", "env", None, 60)
    assert store._bucket_ensured is False
    assert isinstance(store._bucket_lock, asyncio.Lock)
    assert isinstance(store._session, aiobotocore.session.AioSession)


def test_a_missing_client_library_is_reported_first(monkeypatch):
    monkeypatch.setitem(sys.modules, "aiobotocore.session", None)
    with pytest.raises(E.MissingDependencyError) as info:
        MinIOArtifact(settings(object_store_endpoint="", object_store_prefix="a b"))
    assert str(info.value) == ("The aiobotocore package is required for artifact='minio'. Install it with: pip "
                               "install tolva-computer-use[minio]")
    assert isinstance(info.value.__cause__, ImportError)


def test_a_missing_endpoint_is_reported_before_the_prefix():
    with pytest.raises(E.ArtifactConfigError) as info:
        MinIOArtifact(settings(object_store_endpoint="", object_store_prefix="a b"))
    assert str(info.value) == ("object_store_endpoint is required for artifact='minio'. Set "
                               "TOLVACU_OBJECT_STORE_ENDPOINT and try again.")
    assert info.value.debug_info == {}


@pytest.mark.parametrize(("prefix", "normalised"), [
    ("", ""),
    ("  /team-a/dev//  ", "team-a/dev"),
    ("///", ""),
    ("a/..b", "a/..b"),
    ("./x", "./x"),
    ("a//b", "a//b"),
    ("\t env_1.2 \n", "env_1.2"),
])
def test_prefixes_are_normalised(prefix, normalised):
    assert minio._normalise_prefix(prefix) == normalised
    assert MinIOArtifact(settings(object_store_prefix=prefix))._prefix == normalised


DOTS = "object_store_prefix must not contain '..' segments, got {}. Remove them and try again."
CHARS = "object_store_prefix may only contain [A-Za-z0-9._/-], got {}. Fix the prefix and try again."


@pytest.mark.parametrize(("prefix", "message"), [
    ("a/../b", DOTS.format("'a/../b'")),
    ("..", DOTS.format("'..'")),
    ("a b/../c", DOTS.format("'a b/../c'")),
    ("a b", CHARS.format("'a b'")),
    ("team's", CHARS.format('"team\'s"')),
    ("env\n/", CHARS.format("'env\\n/'")),  # the cleaned text ends in a newline
    ("é", CHARS.format("'é'")),
    ("a\\b", CHARS.format("'a\\\\b'")),
])
def test_unsafe_prefixes_are_refused_with_the_raw_value_quoted(prefix, message):
    with pytest.raises(E.ArtifactConfigError) as info:
        MinIOArtifact(settings(object_store_prefix=prefix))
    assert str(info.value) == message
    assert info.value.debug_info == {}
    with pytest.raises(E.ArtifactConfigError):
        minio._normalise_prefix(prefix)


def test_a_refused_prefix_masks_the_secrets_it_would_quote(canary):
    with pytest.raises(E.ArtifactConfigError) as info:
        MinIOArtifact(settings(object_store_prefix=f"x {canary}"))
    assert "***" in str(info.value)
    assert_masked(str(info.value), canary)


@pytest.mark.parametrize(("endpoint", "secure", "url"), [
    ("minio.local:9000", False, "http://minio.local:9000"),
    ("minio.local:9000", True, "https://minio.local:9000"),
    ("HTTP://Minio.Local:9000/", True, "http://Minio.Local:9000"),
    ("HTTPS://minio.local:9000//", False, "https://minio.local:9000"),
    ("  http://10.0.0.1:9000/path/  ", False, "http://10.0.0.1:9000/path"),
    ("s3.amazonaws.com", False, None),
    ("https://S3.AmazonAWS.com/", False, None),
    ("s3.amazonaws.com:443", True, "https://s3.amazonaws.com:443"),
    ("s3.amazonaws.com/bucket", False, "http://s3.amazonaws.com/bucket"),
    # User information authenticates nothing in S3 and would ride along in every presigned URL.
    ("http://user:p%40ss@minio.local:9000", False, "http://minio.local:9000"),
    ("user@minio.local:9000/x", True, "https://minio.local:9000/x"),
    ("https://a:b@S3.amazonaws.com", False, None),
])
def test_endpoints_resolve_to_a_url_or_to_none_for_the_global_s3_endpoint(endpoint, secure, url):
    assert minio._resolve_endpoint_url(endpoint, secure) == url
    assert MinIOArtifact(settings(object_store_endpoint=endpoint, object_store_secure=secure))._endpoint_url == url


@pytest.mark.parametrize(("prefix", "relative", "key"), [
    ("", "sessions/S/screenshots/0007.png", "tolva-computer-use/sessions/S/screenshots/0007.png"),
    ("team-a/dev", "sessions/S/screenshots/0007.png", "team-a/dev/tolva-computer-use/sessions/S/screenshots/0007.png"),
    ("", "", "tolva-computer-use"),
])
def test_object_keys_join_the_prefix_the_fixed_root_and_the_relative_key(prefix, relative, key):
    assert MinIOArtifact(settings(object_store_prefix=prefix))._object_key(relative) == key


def test_a_key_longer_than_s3_stores_is_refused():
    store = MinIOArtifact(settings())
    with pytest.raises(E.ArtifactConfigError) as info:
        store._object_key("x" * 1100)
    assert info.value.debug_info["error_type"] == "invalid_key"


def test_the_printed_form_shows_no_key():
    store = MinIOArtifact(settings(object_store_access_key="AKIA-canary", object_store_secret_key='s\\e"crét'))
    assert "AKIA-canary" not in repr(store)
    assert_masked(repr(store), 's\\e"crét')
    assert "bkt" in repr(store)


# ---- history references ---------------------------------------------------------------------------------


@pytest.mark.parametrize(("prefix", "uri", "key"), [
    ("", "s3://bkt/tolva-computer-use/sessions/s1/history.json", "tolva-computer-use/sessions/s1/history.json"),
    ("/env/", "s3://bkt/env/tolva-computer-use/sessions/s1/history.json",
     "env/tolva-computer-use/sessions/s1/history.json"),
])
def test_a_history_uri_names_its_object_key(prefix, uri, key):
    assert MinIOArtifact(settings(object_store_prefix=prefix))._key_from_history_uri(uri) == key


REFUSED_URIS = [
    ("", "S3://bk/tolva-computer-use/sessions/s1/history.json"),
    ("", "s3://other/tolva-computer-use/sessions/s1/history.json"),
    ("", "s3://bkt/"),
    ("", "s3://bkt/elsewhere/x.json"),
    ("", "file:///tmp/artifacts/s1/history.json"),
    ("", "s3://bkt/tolva-computer-use/../x"),
    ("", "s3://bkt/tolva-computer-use/sessions/../x/history.json"),
    ("", "s3://bkt/tolva-computer-use/sessions/s1/screenshots/0001.png"),
    ("", "s3://bkt/tolva-computer-use/sessions/s1/files/history.json"),
    ("", "s3://bkt/tolva-computer-use/sessions/s2/../s1/history.json"),
    ("", "s3://bkt/tolva-computer-use/sessions//history.json"),
    ("", "s3://bkt/tolva-computer-use/sessions/s1/history.json/"),
    ("env", "s3://bkt/tolva-computer-use/sessions/s1/history.json"),
]


@pytest.mark.parametrize(("prefix", "uri"), REFUSED_URIS)
def test_foreign_history_uris_are_refused_without_a_connection(prefix, uri, waits, kit_log, run):
    store = MinIOArtifact(settings(object_store_prefix=prefix))
    with pytest.raises(E.ArtifactConfigError) as info:
        run(store.load_history(uri))
    error = info.value
    assert (error.code, str(error)) == ("TOLVA-CUA-ARTIFACT-CONFIG", FOREIGN)
    assert error.debug_info["class_name"] == "ArtifactConfigError"
    assert error.debug_info["error_type"] == "foreign_history_uri"
    assert error.debug_info["operation"] == "minio.resolve_history_uri"
    accepted = f"s3://bkt/{prefix + '/' if prefix else ''}tolva-computer-use/"
    assert error.debug_info["original_message"] == f"history uri {uri!r} is not under {accepted}"
    assert waits == []
    # Deleting never raises: the refusal is a warning line naming the reference.
    assert run(store.delete_history(uri)) is None
    [line] = kit_log.events("minio_delete_history_failed")
    assert line["uri"] == uri and line["level"] == "warning" and "ArtifactConfigError" in line["exception"]


# ---- against a real object store -------------------------------------------------------------------------


@pytest.fixture
def bucket():
    return f"t-{uuid.uuid4().hex[:12]}"


@pytest.fixture
def swift_settings(s3_server, bucket):
    def make(**overrides):
        values = {"object_store_endpoint": s3_server.endpoint, "object_store_access_key": s3_server.access_key,
                  "object_store_secret_key": s3_server.secret_key, "object_store_region": s3_server.region,
                  "object_store_bucket": bucket}
        return settings(**{**values, **overrides})
    return make


@pytest.fixture
def head_requests():
    """Counts the bucket checks a store sends, through botocore's own events."""
    class Counter:
        count = 0

        def watch(self, store):
            store._session.register("before-call.s3.HeadBucket", self.seen)
            return store

        def seen(self, **kwargs):
            self.count += 1

    return Counter()


def test_uploads_answer_with_presigned_urls_that_serve_the_stored_bytes(swift_settings, bucket, run):
    store = MinIOArtifact(swift_settings(object_store_prefix="team-a/dev", presigned_url_expiry_seconds=120))

    async def save_all():
        return {
            "screenshot": await store.save_screenshot("s1", 7, b"\x89PNG shot"),
            "file": await store.save_file("s1", "/home/out/report.txt", b"report"),
            "webm": await store.save_recording("s1", b"webm video", "webm"),
            "WEBM": await store.save_recording("s1", b"WEBM video", "WEBM"),
            "gif": await store.save_recording("s1", b"GIF89a", "gif"),
            "empty file": await store.save_file("s1", "/tmp/empty", b""),
        }

    urls = run(save_all())
    root = f"/{bucket}/team-a/dev/tolva-computer-use/sessions/s1/"
    expected = {
        "screenshot": (root + "screenshots/0007.png", b"\x89PNG shot", "image/png"),
        "file": (root + "files/home/out/report.txt", b"report", "application/octet-stream"),
        "webm": (root + "recording.webm", b"webm video", "video/webm"),
        "WEBM": (root + "recording.WEBM", b"WEBM video", "video/webm"),  # the format, not the letter case
        "gif": (root + "recording.gif", b"GIF89a", "image/gif"),
        "empty file": (root + "files/tmp/empty", b"", "application/octet-stream"),
    }
    for name, (path, data, content_type) in expected.items():
        assert urllib.request.urlparse(urls[name]).path == path, name
        assert "X-Amz-Expires=120" in urls[name]
        assert fetch(urls[name]) == (data, content_type), name


def test_saving_the_same_screenshot_twice_replaces_the_object(swift_settings, run):
    store = MinIOArtifact(swift_settings())

    async def twice():
        return await store.save_screenshot("s1", 1, b"first"), await store.save_screenshot("s1", 1, b"second")

    first, second = run(twice())
    assert fetch(first)[0] == fetch(second)[0] == b"second"


def test_different_sandbox_paths_never_share_a_key(swift_settings, run):
    store = MinIOArtifact(swift_settings())

    async def each():
        return [await store.save_file("s1", path, path.encode()) for path in ("/notes.txt", "/home/report.txt",
                                                                               "/home/report.txt.")]
    urls = run(each())
    assert [fetch(url)[0] for url in urls] == [b"/notes.txt", b"/home/report.txt", b"/home/report.txt."]


def test_the_first_upload_creates_the_bucket_once_and_later_ones_do_not_check_it(swift_settings, head_requests,
                                                                                 kit_log, run):
    store = head_requests.watch(MinIOArtifact(swift_settings()))

    async def uploads():
        await asyncio.gather(*(store.save_screenshot("s1", i, b"png") for i in range(5)))
        await store.save_file("s1", "/x", b"x")
        await store.save_history("s1", b"[]")

    run(uploads())
    assert head_requests.count == 1
    assert [line["bucket"] for line in kit_log.events("minio_bucket_created")] == [store._bucket]
    uploaded = kit_log.events("artifact_uploaded")
    assert len(uploaded) == 6 and {line["bytes"] for line in uploaded} == {3, 1}


def test_two_first_uploads_into_an_existing_bucket_check_it_once(swift_settings, head_requests, kit_log, run):
    run(MinIOArtifact(swift_settings()).save_screenshot("s0", 0, b"png"))
    store = head_requests.watch(MinIOArtifact(swift_settings()))

    async def together():
        await asyncio.gather(store.save_screenshot("s1", 0, b"a"), store.save_screenshot("s1", 1, b"b"))

    run(together())
    assert head_requests.count == 1
    assert len(kit_log.events("minio_bucket_created")) == 1  # by the first store only


def test_a_large_recording_goes_up_without_a_second_copy_in_memory(swift_settings, run):
    data = os.urandom(50 * 1024 * 1024)
    store = MinIOArtifact(swift_settings())
    run(store.save_screenshot("s1", 0, b"png"))  # the bucket exists before measuring

    async def upload():
        tracemalloc.start()
        try:
            url = await store.save_recording("s1", data, "webm")
            return url, tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    url, peak = run(upload())
    assert peak < 16 * 1024 * 1024, f"{peak / 2**20:.1f} MiB allocated during the upload"
    body, content_type = fetch(url)
    assert (hashlib.sha256(body).digest(), content_type) == (hashlib.sha256(data).digest(), "video/webm")


def test_a_trajectory_round_trips_by_a_stable_uri_across_store_instances(swift_settings, bucket, waits, kit_log, run):
    first = MinIOArtifact(swift_settings(object_store_prefix="/env/"))
    uri = run(first.save_history("s1", b'[{"response_id": "r1"}]'))
    assert uri == f"s3://{bucket}/env/tolva-computer-use/sessions/s1/history.json"
    later = MinIOArtifact(swift_settings(object_store_prefix="env"))
    assert run(later.load_history(uri)) == b'[{"response_id": "r1"}]'
    run(later.delete_history(uri))
    run(later.delete_history(uri))  # already gone: success, nothing logged
    assert kit_log.events("minio_delete_history_failed") == []
    # Gone: a missing object is a store failure, retried four times in all.
    with pytest.raises(E.ArtifactStoreError) as info:
        run(later.load_history(uri))
    assert type(info.value) is E.ArtifactStoreError
    assert info.value.debug_info["operation"] == "minio.load_history"
    assert len(waits) == 3


def test_saving_a_trajectory_again_replaces_it(swift_settings, run):
    store = MinIOArtifact(swift_settings())

    async def twice():
        await store.save_history("s1", b"[1]")
        return await store.save_history("s1", b"[2]")

    assert run(store.load_history(run(twice()))) == b"[2]"


def test_loads_are_bounded_by_trajectory_max_bytes(swift_settings, waits, run):
    uri = run(MinIOArtifact(swift_settings()).save_history("s1", b"[" + b"1," * 50 + b"1]"))
    bounded = MinIOArtifact(swift_settings(trajectory_max_bytes=64))
    with pytest.raises(E.ArtifactConfigError) as info:
        run(bounded.load_history(uri))
    assert info.value.debug_info["error_type"] == "history_too_large"
    assert waits == []


@pytest.mark.parametrize("operation", ["save_screenshot", "save_history"])
def test_a_wrong_secret_key_is_refused_at_once_by_the_bucket_check(swift_settings, operation, waits, run):
    store = MinIOArtifact(swift_settings(object_store_secret_key="not-the-secret"))
    args = ("s1", 0, b"png") if operation == "save_screenshot" else ("s1", b"[]")
    with pytest.raises(E.ArtifactConfigError) as info:
        run(getattr(store, operation)(*args))
    error = info.value
    assert (error.code, str(error)) == ("TOLVA-CUA-ARTIFACT-CONFIG", CONFIG_DEFAULT)
    assert error.debug_info["operation"] == "minio.head_bucket"
    assert isinstance(error.__cause__, ClientError)
    assert waits == [] and store._bucket_ensured is False


@pytest.mark.parametrize("bucket, problem", [
    ("f1", "it has 2 characters; a bucket name has 3 to 63"),
    ("UPPER_case", "it may hold only lower-case letters, digits, '.' and '-'"),
    ("has space", "it may hold only lower-case letters, digits, '.' and '-'"),
    ("b" * 64, "it has 64 characters; a bucket name has 3 to 63"),
])
def test_a_bucket_name_s3_refuses_is_refused_when_the_store_is_built(bucket, problem):
    with pytest.raises(E.ArtifactConfigError) as info:
        MinIOArtifact(settings(object_store_bucket=bucket))
    assert str(info.value) == (f"object_store_bucket {bucket!r} is not a bucket name S3 takes: {problem}. Set "
                               "TOLVACU_OBJECT_STORE_BUCKET to such a name.")


def test_each_request_is_bounded_and_the_kits_attempts_are_the_only_retries():
    config = MinIOArtifact(settings())._client_config
    assert (config.connect_timeout, config.read_timeout) == (10.0, 30.0)
    assert config.retries == {"total_max_attempts": 1}
    assert MinIOArtifact(settings(object_store_endpoint="s3.amazonaws.com",
                                  object_store_region="eu-west-1"))._client_config.retries == {"total_max_attempts": 1}


@pytest.mark.parametrize("minutes", [-20, 20])
@pytest.mark.parametrize("operation", ["save_screenshot", "save_history", "load_history"])
def test_a_signature_refused_for_a_clock_off_the_stores_says_so(swift_settings, monkeypatch, waits, minutes,
                                                               operation, run):
    """The host's clock, as botocore signs with it, off by 20 minutes: the store refuses every signature,
    at the bucket check (a HEAD without a body: told by the store's Date) and at a request whose answer
    names the cause (RequestTimeTooSkewed)."""
    import datetime

    import botocore.auth
    import botocore.compat

    uri = run(MinIOArtifact(swift_settings()).save_history("s1", b"[]"))
    store = MinIOArtifact(swift_settings())
    if operation == "save_history":
        store._bucket_ensured = True  # straight to the upload, whose answer names the cause
    real = botocore.compat.get_current_datetime

    def skewed(remove_tzinfo=True):
        return real(remove_tzinfo) + datetime.timedelta(minutes=minutes)

    monkeypatch.setattr(botocore.compat, "get_current_datetime", skewed)
    monkeypatch.setattr(botocore.auth, "get_current_datetime", skewed)
    args = {"save_screenshot": ("s1", 0, b"png"), "save_history": ("s1", b"[]"), "load_history": (uri,)}[operation]
    with pytest.raises(E.ArtifactConfigError) as info:
        run(getattr(store, operation)(*args))
    way = "ahead of" if minutes > 0 else "behind"
    assert str(info.value) == (f"The object store refused the request's signature because this machine's clock is "
                               f"20 minutes {way} the store's: a signature holds only within 15 minutes of the "
                               "store's time. Set the system clock right (NTP) and try again.")
    assert waits == []  # not retried: the clock stays off


def test_a_wrong_secret_key_fails_a_load_at_once(swift_settings, waits, run):
    uri = run(MinIOArtifact(swift_settings()).save_history("s1", b"[]"))
    with pytest.raises(E.ArtifactConfigError) as info:
        run(MinIOArtifact(swift_settings(object_store_secret_key="wrong")).load_history(uri))
    assert info.value.debug_info["operation"] == "minio.load_history"
    assert waits == []


def test_a_bucket_removed_after_the_check_fails_uploads_at_once(swift_settings, s3_server, bucket, head_requests,
                                                                 waits, run):
    store = head_requests.watch(MinIOArtifact(swift_settings()))
    url = run(store.save_screenshot("s1", 0, b"png"))

    async def remove_bucket():
        config = Config(s3={"addressing_style": "path"}, signature_version="s3v4")
        async with aiobotocore.session.get_session().create_client(
                "s3", endpoint_url=s3_server.endpoint, region_name=s3_server.region, config=config,
                aws_access_key_id=s3_server.access_key, aws_secret_access_key=s3_server.secret_key) as client:
            await client.delete_object(Bucket=bucket, Key=urllib.request.urlparse(url).path.split("/", 2)[2])
            await client.delete_bucket(Bucket=bucket)

    run(remove_bucket())
    with pytest.raises(E.ArtifactConfigError) as info:
        run(store.save_screenshot("s1", 1, b"png"))
    assert info.value.debug_info["operation"] == "minio.put_object"
    assert head_requests.count == 1 and waits == []


def test_the_stores_keys_never_leave_through_logs_spans_or_errors(swift_settings, s3_server, canary, kit_log, spans,
                                                                  waits, run):
    access, secret = s3_server.access_key, s3_server.secret_key
    good = MinIOArtifact(swift_settings())
    wrong = MinIOArtifact(swift_settings(object_store_secret_key=secret + "x"))
    errors = []

    async def everything():
        # Keys that happen to be in a name: stored, but written as *** in the log line and the span.
        await good.save_file("s1", f"/home/{access}/{secret}/{canary}.txt", b"x")
        await good.delete_history(f"s3://{access}/{secret}")
        for call in (wrong.save_screenshot("s1", 0, b"png"), wrong.save_history("s1", b"[]"),
                     good.save_file("s1", f"/../{secret}{canary}", b"x"), good.load_history(f"s3://{access}/{secret}"),
                     good.save_screenshot(f"{access}/{secret}", 0, b"png")):
            try:
                await call
            except E.TolvaComputerUseError as error:
                errors.append(error)

    run(everything())
    assert len(errors) == 5
    assert len(kit_log.events("artifact_uploaded")) == 1 and len(kit_log.events("minio_delete_history_failed")) == 1
    outputs = [kit_log.text(), repr(good), repr(wrong)]
    for error in errors:
        outputs += [str(error), repr(error.debug_info), "".join(traceback.format_exception(error))]
    upload_spans = [s for s in spans.get_finished_spans() if s.name == "tolvacu.artifact.upload"]
    assert upload_spans
    for span in upload_spans:
        outputs += [repr(dict(span.attributes)), repr(span.status.description)]
        outputs += [repr(dict(event.attributes)) for event in span.events]
    for text in outputs:
        assert_masked(text, secret, access, canary)


def test_an_upload_span_names_the_kind_and_the_key(swift_settings, bucket, spans, run):
    run(MinIOArtifact(swift_settings()).save_screenshot("s1", 2, b"png"))
    [span] = [s for s in spans.get_finished_spans() if s.name == "tolvacu.artifact.upload"]
    assert dict(span.attributes) == {"kind": "minio", "key": "tolva-computer-use/sessions/s1/screenshots/0002.png"}


# ---- bad input ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize(("operation", "args", "error_type"), [
    ("save_screenshot", ("a/b", 0, b"png"), "invalid_session_id"),
    ("save_screenshot", ("..", 0, b"png"), "invalid_session_id"),
    ("save_screenshot", ("s\udcff", 0, b"png"), "invalid_session_id"),
    ("save_screenshot", ("s1", -3, b"png"), "invalid_sequence"),
    ("save_screenshot", ("s1", 0, b""), "empty_payload"),
    ("save_file", ("s1", "/../../etc/passwd", b"x"), "ambiguous_path"),
    ("save_file", ("s1", "notes.txt", b"x"), "relative_path"),
    ("save_file", ("s1", "//home/./notes.txt", b"x"), "ambiguous_path"),
    ("save_file", ("s1", "/tmp/\udcff", b"x"), "invalid_path"),
    ("save_file", ("s1", "/" + "d/" * 600 + "f", b"x"), "invalid_key"),
    ("save_recording", ("s1", b"v", "../webm"), "invalid_extension"),
    ("save_recording", ("s1", b"", "webm"), "empty_payload"),
    ("save_history", ("s1/x", b"[]"), "invalid_session_id"),
    ("save_history", ("s1", b""), "empty_payload"),
])
def test_bad_input_is_refused_before_any_request(operation, args, error_type, waits, run):
    fake = FakeSession()
    store = MinIOArtifact(settings())
    store._session = fake
    with pytest.raises(E.ArtifactConfigError) as info:
        run(getattr(store, operation)(*args))
    assert info.value.debug_info["error_type"] == error_type
    assert fake.calls == [] and waits == []


# ---- failures a real server does not produce on demand ---------------------------------------------------------


class FakeSession:
    """Stands in for aiobotocore's session: each client's calls take the next scripted outcome of
    their operation (an exception is raised, an awaitable awaited, anything else returned)."""

    DEFAULTS = {"generate_presigned_url": "https://signed.example/object"}

    def __init__(self, **script):
        self.script = {op: list(outcomes) for op, outcomes in script.items()}
        self.calls = []
        self.clients = []
        self.open = 0

    def create_client(self, service, **kwargs):
        self.clients.append((service, kwargs))
        return FakeClientContext(self)

    def names(self):
        return [name for name, _ in self.calls]


class FakeClientContext:
    def __init__(self, session):
        self.session = session

    async def __aenter__(self):
        self.session.open += 1
        return FakeClient(self.session)

    async def __aexit__(self, *exc):
        self.session.open -= 1


class FakeClient:
    def __init__(self, session):
        self.session = session

    def __getattr__(self, operation):
        async def call(*args, **kwargs):
            self.session.calls.append((operation, kwargs))
            await asyncio.sleep(0)
            outcomes = self.session.script.get(operation, [])
            outcome = outcomes.pop(0) if outcomes else self.session.DEFAULTS.get(operation, {})
            if isinstance(outcome, BaseException):
                raise outcome
            if hasattr(outcome, "__await__"):
                return await outcome
            return outcome
        return call


def client_error(code, status, operation="HeadBucket"):
    error = {"Code": code, "Message": "refused"} if code is not None else {}
    return ClientError({"Error": error, "ResponseMetadata": {"HTTPStatusCode": status}}, operation)


def scripted(session, **overrides):
    store = MinIOArtifact(settings(**overrides))
    store._session = session
    return store


def test_each_attempt_opens_its_own_client_and_closes_it(waits, run):
    fake = FakeSession(put_object=[client_error("InternalError", 500, "PutObject"), {}])
    store = scripted(fake, object_store_region="", object_store_access_key="")
    assert run(store.save_screenshot("s1", 0, b"png")) == "https://signed.example/object"
    assert len(fake.clients) == 2 and fake.open == 0
    service, kwargs = fake.clients[0]
    assert service == "s3"
    assert kwargs["endpoint_url"] == "http://127.0.0.1:9"
    assert kwargs["region_name"] is None and kwargs["aws_access_key_id"] is None  # never empty text
    assert kwargs["aws_secret_access_key"] == "sk"
    assert fake.names() == ["head_bucket", "put_object", "put_object", "generate_presigned_url"]
    assert len(waits) == 1


def test_a_failed_bucket_check_is_checked_again_on_the_next_attempt(waits, run):
    fake = FakeSession(head_bucket=[client_error("503", 503), {}])
    store = scripted(fake)
    run(store.save_screenshot("s1", 0, b"png"))
    assert fake.names() == ["head_bucket", "head_bucket", "put_object", "generate_presigned_url"]
    assert store._bucket_ensured is True and len(waits) == 1


def test_a_bucket_created_meanwhile_by_another_process_is_found_on_the_retry(waits, kit_log, run):
    fake = FakeSession(head_bucket=[client_error("404", 404), {}],
                       create_bucket=[client_error("BucketAlreadyOwnedByYou", 409, "CreateBucket")])
    store = scripted(fake)
    run(store.save_file("s1", "/x", b"x"))
    assert fake.names() == ["head_bucket", "create_bucket", "head_bucket", "put_object", "generate_presigned_url"]
    assert len(waits) == 1
    [warning] = [r for r in kit_log.records if r.name == "tolva_computer_use.retries"]
    assert "ArtifactStoreError" in warning.getMessage()


@pytest.mark.parametrize(("failure", "expected"), [
    (client_error(None, 500), E.ArtifactStoreError),   # a response without an error code
    (ClientError({}, "HeadBucket"), E.ArtifactStoreError),
    (client_error(None, 403), E.ArtifactConfigError),
    (client_error("AccessDenied", 403), E.ArtifactConfigError),
    (client_error("PermanentRedirect", 301), E.ArtifactConfigError),
    (ConnectionRefusedError("refused"), E.ArtifactStoreError),
])
def test_a_failed_bucket_check_is_translated_under_the_bucket_check(failure, expected, waits, run):
    fake = FakeSession(head_bucket=[failure] * 4)
    store = scripted(fake)
    with pytest.raises(expected) as info:
        run(store.save_screenshot("s1", 0, b"png"))
    assert type(info.value) is expected
    assert info.value.debug_info["operation"] == "minio.head_bucket"
    assert info.value.__cause__ is failure
    assert "create_bucket" not in fake.names() and "put_object" not in fake.names()
    assert len(waits) == (3 if expected is E.ArtifactStoreError else 0)
    assert store._bucket_ensured is False


def test_without_the_client_error_class_any_failed_check_means_a_missing_bucket(monkeypatch, waits, kit_log, run):
    monkeypatch.setattr(minio, "ClientError", None)
    fake = FakeSession(head_bucket=[client_error("403", 403)])
    run(scripted(fake).save_screenshot("s1", 0, b"png"))
    assert fake.names()[:2] == ["head_bucket", "create_bucket"]
    [line] = kit_log.events("minio_head_bucket_failed_assuming_missing")
    assert line["error_type"] == "ClientError" and line["level"] == "debug"


@pytest.mark.parametrize(("region", "configuration"), [
    ("eu-west-1", {"LocationConstraint": "eu-west-1"}),
    ("us-east-1", None),
    ("", None),
])
def test_a_bucket_outside_us_east_1_is_created_in_its_region(region, configuration, waits, run):
    fake = FakeSession(head_bucket=[client_error("NoSuchBucket", 404)])
    run(scripted(fake, object_store_region=region).save_screenshot("s1", 0, b"png"))
    [kwargs] = [kwargs for name, kwargs in fake.calls if name == "create_bucket"]
    assert kwargs.get("CreateBucketConfiguration") == configuration
    assert kwargs["Bucket"] == "bkt"


def test_a_failed_creation_is_translated_under_the_creation(waits, run):
    refusal = client_error("InvalidLocationConstraint", 400, "CreateBucket")
    fake = FakeSession(head_bucket=[client_error("404", 404)] * 4, create_bucket=[refusal] * 4)
    with pytest.raises(E.ArtifactStoreError) as info:
        run(scripted(fake).save_screenshot("s1", 0, b"png"))
    assert info.value.debug_info["operation"] == "minio.create_bucket"
    assert info.value.__cause__ is refusal and len(waits) == 3


def test_a_failed_upload_span_records_the_librarys_own_failure(waits, spans, run):
    failure = client_error("InternalError", 500, "PutObject")
    fake = FakeSession(put_object=[failure] * 4)
    with pytest.raises(E.ArtifactStoreError) as info:
        run(scripted(fake).save_screenshot("s1", 0, b"png"))
    assert info.value.debug_info["operation"] == "minio.put_object"
    upload_spans = [s for s in spans.get_finished_spans() if s.name == "tolvacu.artifact.upload"]
    assert len(upload_spans) == 4
    assert {s.attributes["error.code"] for s in upload_spans} == {"TOLVA-CUA-INTERNAL"}


def test_cancelling_an_upload_waiting_for_the_bucket_check_leaves_it_to_the_other(waits, run):
    release = None

    async def scenario():
        nonlocal release
        release = asyncio.get_running_loop().create_future()
        fake = FakeSession(head_bucket=[release])
        store = scripted(fake)
        first = asyncio.ensure_future(store.save_screenshot("s1", 0, b"a"))
        second = asyncio.ensure_future(store.save_screenshot("s1", 1, b"b"))
        for _ in range(5):
            await asyncio.sleep(0)
        second.cancel()
        with pytest.raises(asyncio.CancelledError):
            await second
        assert store._bucket_ensured is False
        release.set_result({})
        await first
        return store, fake

    store, fake = run(scenario())
    assert store._bucket_ensured is True
    assert fake.names().count("head_bucket") == 1 and fake.open == 0


def test_cancelling_the_bucket_check_itself_raises_the_cancellation_and_releases_the_lock(waits, run):
    async def scenario():
        stalled = asyncio.get_running_loop().create_future()
        fake = FakeSession(head_bucket=[stalled, {}])
        store = scripted(fake)
        task = asyncio.ensure_future(store.save_screenshot("s1", 0, b"a"))
        for _ in range(5):
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert store._bucket_ensured is False and not store._bucket_lock.locked() and fake.open == 0
        await store.save_screenshot("s1", 0, b"a")  # checks again
        return fake

    assert run(scenario()).names().count("head_bucket") == 2


def test_cancelling_a_delete_propagates_and_logs_nothing(kit_log, run):
    async def scenario():
        fake = FakeSession(delete_object=[asyncio.get_running_loop().create_future()])
        task = asyncio.ensure_future(scripted(fake).delete_history("s3://bkt/tolva-computer-use/sessions/s1/history.json"))
        for _ in range(5):
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(scenario())
    assert kit_log.events("minio_delete_history_failed") == []


def test_a_failed_delete_is_a_warning_with_the_failure(kit_log, run):
    failure = client_error("AccessDenied", 403, "DeleteObject")
    uri = "s3://bkt/tolva-computer-use/sessions/s1/history.json"
    assert run(scripted(FakeSession(delete_object=[failure])).delete_history(uri)) is None
    [line] = kit_log.events("minio_delete_history_failed")
    assert line["uri"] == uri and "AccessDenied" in line["exception"]


def test_a_failing_bucket_check_inside_a_trajectory_save_keeps_its_own_operation(waits, run):
    fake = FakeSession(head_bucket=[client_error("AccessDenied", 403)])
    with pytest.raises(E.ArtifactConfigError) as info:
        run(scripted(fake).save_history("s1", b"[]"))
    assert info.value.debug_info["operation"] == "minio.head_bucket"


def test_a_load_without_a_length_is_read_in_bounded_chunks(waits, run):
    class Body:
        def __init__(self, chunks):
            self.chunks = list(chunks)

        async def __aenter__(self):
            return self

        async def __aexit__(self, *exc):
            pass

        async def read(self, amount=-1):
            return self.chunks.pop(0) if self.chunks else b""

    uri = "s3://bkt/tolva-computer-use/sessions/s1/history.json"
    fake = FakeSession(get_object=[{"Body": Body([b"[1,", b"2]"])}, {"Body": Body([b"x" * 40] * 100)}])
    store = scripted(fake, trajectory_max_bytes=100)
    assert run(store.load_history(uri)) == b"[1,2]"
    with pytest.raises(E.ArtifactConfigError) as info:
        run(store.load_history(uri))
    assert info.value.debug_info["error_type"] == "history_too_large"
