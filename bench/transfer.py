#!/usr/bin/env python3
"""The transfer benchmark: a file of random bytes in /dev/shm moved on loopback against the stand-in
daemon. Downloaded and uploaded with the default settings by the real engines (tests/xfer-driver),
fetched once whole with curl from the same stand-in as the reference, and hashed by our hashing thread
and by `b3sum --num-threads 1`. Prints key=value lines; exits non-zero when a copy is not identical.

Run inside a private network namespace (the daemon port 7313): bench/run does that.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

BINARY_DIR = os.environ.get("VIDOVO_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "build-test"))
DRIVER = os.path.join(BINARY_DIR, "tests", "xfer-driver")
STANDIN = os.path.join(BINARY_DIR, "tests", "standins", "daemon", "zv-standin-daemon")


def run_driver(*args):
    started = time.monotonic()
    done = subprocess.run([DRIVER, *args], capture_output=True, text=True, check=False)
    wall = time.monotonic() - started
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    stats = next((m for m in lines if m.get("type") == "_stats"), None)
    final = next((m for m in reversed(lines) if m.get("type") in ("done", "error", "cancelled")), None)
    if done.returncode != 0 or stats is None or final is None or final["type"] != "done":
        sys.exit(f"xfer-driver {args[0]} failed ({done.returncode}): {final} {done.stderr.strip()}")
    return stats, final, wall


def timed(command):
    started = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - started


def b3sum(path):
    out = subprocess.run(["b3sum", "--no-names", "--num-threads", "1", path], check=True, capture_output=True, text=True)
    return out.stdout.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=1024, help="file size in MiB (default 1024)")
    options = parser.parse_args()
    size = options.mib * 1024 * 1024

    work = tempfile.mkdtemp(prefix="vidovo-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    daemon = None
    try:
        source = os.path.join(work, "source.bin")
        with open(source, "wb") as f:
            left = size
            while left:
                piece = min(left, 64 * 1024 * 1024)
                f.write(os.urandom(piece))
                left -= piece
        daemon = subprocess.Popen(
            [STANDIN, "--listen", "local=127.0.0.1:7313", "--log-body-limit", "0", "--die-with-parent"],
            stdout=subprocess.PIPE, text=True)
        for line in daemon.stdout:
            if line.strip() == "ready":
                break

        query = urllib.parse.urlencode({"path": source})
        curl_out = os.path.join(work, "curl.bin")
        curl_s = timed(["curl", "-sf", "-o", curl_out, f"http://127.0.0.1:7313/v1/files/get?{query}"])
        os.remove(curl_out)

        down_dir = os.path.join(work, "down")
        os.mkdir(down_dir)
        down, down_done, _ = run_driver("download", "local", source, down_dir, "copy.bin")
        up, up_done, _ = run_driver("upload", "local", source, os.path.join(work, "uploaded.bin"))

        reference = b3sum(source)
        for label, path in (("download", os.path.join(down_dir, "copy.bin")), ("upload", os.path.join(work, "uploaded.bin"))):
            if b3sum(path) != reference:
                sys.exit(f"the {label} copy differs from the source")
        if down_done["blake3"] != reference or up_done["blake3"] != reference:
            sys.exit("a reported BLAKE3 differs from b3sum's")
        os.remove(os.path.join(down_dir, "copy.bin"))
        os.remove(os.path.join(work, "uploaded.bin"))

        b3sum_s = timed(["b3sum", "--no-names", "--num-threads", "1", source])
        hashed = subprocess.run([DRIVER, "hash", source], check=True, capture_output=True, text=True)
        hash_stats = json.loads(hashed.stdout.splitlines()[-1])
        if hash_stats["blake3"] != reference:
            sys.exit("the hashing thread's digest differs from b3sum's")

        streams, chunk_mib = 6, 4
        figures = {
            "size_mib": options.mib,
            "curl_mib_s": options.mib / curl_s,
            "download_mib_s": options.mib / down["seconds"],
            "upload_mib_s": options.mib / up["seconds"],
            "download_ratio_to_curl": curl_s / down["seconds"],
            "upload_ratio_to_curl": curl_s / up["seconds"],
            "hash_ratio_to_b3sum": b3sum_s / hash_stats["seconds"],
            "download_last_chunk_to_done_s": down["last_chunk_to_done_s"],
            "upload_last_chunk_to_done_s": up["last_chunk_to_done_s"],
            "download_peak_rss_mib": down["peak_rss_kib"] / 1024,
            "upload_peak_rss_mib": up["peak_rss_kib"] / 1024,
            "memory_bound_mib": streams * 2 * chunk_mib + 64,
        }
        for key, value in figures.items():
            print(f"{key}={value:.3f}" if isinstance(value, float) else f"{key}={value}")
    finally:
        if daemon:
            daemon.terminate()
            daemon.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
