"""Uploading a 50 MB recording through the S3-compatible store against aiobotocore's own
`put_object` of the same bytes to the same server, same run.

The server is the tests' real one: OpenStack Swift with s3api on loopback (tests/support/s3_server.py;
scripts/bootstrap installs it), checking SigV4 signatures. The store's side is
`MinIOArtifact.save_recording`: a new client, the object streamed without a second copy, then a
presigned URL. aiobotocore's side is a client made once, as an application would keep it, sending
the bytes with `put_object`, once with the store's client settings (path-style addressing,
checksums only where required) and once with botocore's defaults (which add a CRC32 of the body).
Goal: the store's throughput at least 0.9x aiobotocore's with the same settings. Run:
    .venv/bin/python bench/bench_artifact_s3.py
"""

import asyncio
import hashlib
import os
import statistics
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

import aiobotocore.session
from botocore.config import Config

from tolva_computer_use.artifact.minio import MinIOArtifact
from tolva_computer_use.config import TolvaComputerUseConfig

SIZE = 50 * 1024 * 1024
ROUNDS = 7
GOAL = 0.9
BUCKET = "bench"


def load_server_module():
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
    from support import s3_server
    return s3_server


async def timed(coro):
    t0 = time.perf_counter()
    result = await coro
    return time.perf_counter() - t0, result


async def main(server):
    data = os.urandom(SIZE)
    store = MinIOArtifact(TolvaComputerUseConfig(
        artifact="minio", object_store_endpoint=server.endpoint, object_store_access_key=server.access_key,
        object_store_secret_key=server.secret_key, object_store_region=server.region, object_store_bucket=BUCKET))
    session = aiobotocore.session.get_session()
    credentials = dict(endpoint_url=server.endpoint, region_name=server.region,
                       aws_access_key_id=server.access_key, aws_secret_access_key=server.secret_key)
    same = Config(s3={"addressing_style": "path"}, signature_version="s3v4",
                  request_checksum_calculation="when_required", response_checksum_validation="when_required")
    default = Config(s3={"addressing_style": "path"})
    async with session.create_client("s3", config=same, **credentials) as same_client, \
            session.create_client("s3", config=default, **credentials) as default_client:
        url = await store.save_recording("s1", data, "webm")  # creates the bucket; warms up
        with urllib.request.urlopen(url) as response:
            assert hashlib.sha256(response.read()).digest() == hashlib.sha256(data).digest()
        kit, plain, plain_default = [], [], []
        for i in range(ROUNDS):
            kit.append((await timed(store.save_recording("s1", data, "webm")))[0])
            plain.append((await timed(same_client.put_object(Bucket=BUCKET, Key=f"plain/{i}", Body=data)))[0])
            plain_default.append(
                (await timed(default_client.put_object(Bucket=BUCKET, Key=f"default/{i}", Body=data)))[0])

    mb = SIZE / 1e6
    kit_rate, plain_rate = mb / statistics.median(kit), mb / statistics.median(plain)
    default_rate = mb / statistics.median(plain_default)
    ratio = kit_rate / plain_rate
    print(f"{SIZE // 2**20} MiB object, {ROUNDS} rounds, median throughput")
    print(f"store save_recording:                         {kit_rate:7.1f} MB/s")
    print(f"aiobotocore put_object, the store's settings: {plain_rate:7.1f} MB/s")
    print(f"aiobotocore put_object, botocore defaults:    {default_rate:7.1f} MB/s")
    print(f"ratio: {ratio:.2f}x (goal: at least {GOAL}x) -> {'met' if ratio >= GOAL else 'NOT met'}; "
          f"{kit_rate / default_rate:.2f}x against the defaults")


if __name__ == "__main__":
    s3 = load_server_module()
    with tempfile.TemporaryDirectory() as tmp:
        swift = s3.SwiftServer(tmp).start()
        try:
            asyncio.run(main(swift))
        finally:
            swift.stop()
