#!/usr/bin/env python3
"""The transfer benchmark: a file of random bytes in /dev/shm moved on loopback against the stand-in
daemon. Downloaded and uploaded with the default settings by the real engines (tests/xfer-driver),
fetched once whole with curl from the same stand-in as the reference, and hashed by our hashing thread
and by the BLAKE3 C library alone on one core (bench/blake3-rate, the library the engines link), the
fastest of five runs each.
Prints key=value lines: each throughput with the CPU seconds per GiB it cost, the driver's own peak
memory, and whether each aim is met; exits non-zero when a copy is not identical.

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
BLAKE3_RATE = os.path.join(BINARY_DIR, "bench", "blake3-rate")
GIB = 1024 * 1024 * 1024
HASH_RUNS = 5


def run_driver(*args):
    """The driver's statistics, its final message, and its CPU seconds as the kernel counted them."""
    with tempfile.TemporaryFile(mode="w+") as out, tempfile.TemporaryFile(mode="w+") as err:
        child = subprocess.Popen([DRIVER, *args], stdout=out, stderr=err, text=True)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        lines = [json.loads(line) for line in out.read().splitlines() if line.startswith("{")]
        stderr = err.read().strip()
    stats = next((m for m in lines if m.get("type") == "_stats"), None)
    final = next((m for m in reversed(lines) if m.get("type") in ("done", "error", "cancelled")), None)
    if child.returncode != 0 or stats is None or final is None or final["type"] != "done":
        sys.exit(f"xfer-driver {args[0]} failed ({child.returncode}): {final} {stderr}")
    return stats, final, usage.ru_utime + usage.ru_stime


def timed(command):
    """Wall seconds and the child's own CPU seconds (user and system)."""
    started = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - started
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"{command[0]} failed ({child.returncode})")
    return wall, usage.ru_utime + usage.ru_stime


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
        curl_s, curl_cpu = timed(["curl", "-sf", "-o", curl_out, f"http://127.0.0.1:7313/v1/files/get?{query}"])
        os.remove(curl_out)

        down_dir = os.path.join(work, "down")
        os.mkdir(down_dir)
        down, down_done, down_cpu = run_driver("download", "local", source, down_dir, "copy.bin")
        up, up_done, up_cpu = run_driver("upload", "local", source, os.path.join(work, "uploaded.bin"))

        reference = b3sum(source)
        for label, path in (("download", os.path.join(down_dir, "copy.bin")), ("upload", os.path.join(work, "uploaded.bin"))):
            if b3sum(path) != reference:
                sys.exit(f"the {label} copy differs from the source")
        if down_done["blake3"] != reference or up_done["blake3"] != reference:
            sys.exit("a reported BLAKE3 differs from b3sum's")
        os.remove(os.path.join(down_dir, "copy.bin"))
        os.remove(os.path.join(work, "uploaded.bin"))

        # A pass over 1 GiB takes a sixth of a second, short enough for a busy machine to skew one
        # run either way: each of the three is run several times, interleaved, and its fastest run
        # counts.
        fastest = {}
        for _ in range(HASH_RUNS):
            for name, command in (("library", [BLAKE3_RATE, source]), ("hash", [DRIVER, "hash", source]),
                                  ("hash-memory", [DRIVER, "hash-memory", source])):
                out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
                run = json.loads(out.splitlines()[-1])
                if run["blake3"] != reference:
                    sys.exit(f"the digest of {name} differs from b3sum's")
                if name not in fastest or run["seconds"] < fastest[name]["seconds"]:
                    fastest[name] = run
        library, hash_stats, memory_hash_stats = fastest["library"], fastest["hash"], fastest["hash-memory"]

        streams, chunk_mib = 6, 4
        gib = size / GIB
        per_gib = lambda seconds: seconds / gib  # noqa: E731
        memory_bound = streams * 2 * chunk_mib + 64
        hash_cpu = per_gib(library["seconds"])
        figures = {
            "size_mib": options.mib,
            "curl_mib_s": options.mib / curl_s,
            "curl_cpu_s_per_gib": per_gib(curl_cpu),
            "download_mib_s": options.mib / down["seconds"],
            "download_cpu_s_per_gib": per_gib(down_cpu),
            "upload_mib_s": options.mib / up["seconds"],
            "upload_cpu_s_per_gib": per_gib(up_cpu),
            "download_ratio_to_curl": curl_s / down["seconds"],
            "upload_ratio_to_curl": curl_s / up["seconds"],
            # The hashing thread as a download uses it (chunks handed over in memory) and as an
            # upload does (reading the file), each against the library alone.
            "blake3_library_mib_s": options.mib / library["seconds"],
            "hash_memory_mib_s": options.mib / memory_hash_stats["seconds"],
            "hash_memory_ratio_to_blake3_library": library["seconds"] / memory_hash_stats["seconds"],
            "hash_file_mib_s": options.mib / hash_stats["seconds"],
            "hash_file_ratio_to_blake3_library": library["seconds"] / hash_stats["seconds"],
            "download_last_chunk_to_done_s": down["last_chunk_to_done_s"],
            "upload_last_chunk_to_done_s": up["last_chunk_to_done_s"],
            "download_peak_rss_mib": down["peak_rss_kib"] / 1024,
            "upload_peak_rss_mib": up["peak_rss_kib"] / 1024,
            "memory_bound_mib": memory_bound,
        }
        aims = {
            "aim_download_speed": figures["download_ratio_to_curl"] >= 1.25,
            "aim_upload_speed": figures["upload_ratio_to_curl"] >= 1.25,
            "aim_download_memory": figures["download_peak_rss_mib"] <= memory_bound,
            "aim_upload_memory": figures["upload_peak_rss_mib"] <= memory_bound,
            # curl's own CPU plus one pass of the library over the file.
            "aim_download_cpu": figures["download_cpu_s_per_gib"] <= figures["curl_cpu_s_per_gib"] + hash_cpu,
            "aim_upload_cpu": figures["upload_cpu_s_per_gib"] <= figures["curl_cpu_s_per_gib"] + hash_cpu,
            "aim_hash_speed_download": figures["hash_memory_ratio_to_blake3_library"] >= 0.9,
            "aim_hash_speed_upload": figures["hash_file_ratio_to_blake3_library"] >= 0.9,
        }
        figures.update({key: "met" if met else "missed" for key, met in aims.items()})
        for key, value in figures.items():
            print(f"{key}={value:.3f}" if isinstance(value, float) else f"{key}={value}")
    finally:
        if daemon:
            daemon.terminate()
            daemon.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
