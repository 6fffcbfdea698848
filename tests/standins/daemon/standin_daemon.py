"""Starts zv-standin-daemon for a test and talks to its control socket.

    from standin_daemon import StandinDaemon

    with StandinDaemon(scenario={"rules": [...]}) as zvd:
        ...                                   # the application under test talks to it
        zvd.set_scenario({...})               # replace the script while it runs
        entries = zvd.requests(path="/v1/info")
        zvd.wait(kind="request", count=2)     # block until two requests arrived

By default it plays this computer's daemon on 127.0.0.1:7313 and the connect service on
127.0.0.1:7314, which needs a private network namespace (see tests/standins/netns-run).
"""

import json
import os
import socket
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_LISTEN = (("local", "127.0.0.1:7313"), ("connect", "127.0.0.1:7314"))


def find_binary():
    """The stand-in's executable: $ZV_STANDIN_DAEMON, else the usual build folders."""
    if os.environ.get("ZV_STANDIN_DAEMON"):
        return os.environ["ZV_STANDIN_DAEMON"]
    root = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
    candidates = []
    if os.environ.get("VIDOVO_BINARY_DIR"):
        candidates.append(os.path.join(os.environ["VIDOVO_BINARY_DIR"], "tests", "standins", "daemon"))
    candidates += [os.path.join(root, "build-test", "tests", "standins", "daemon"), os.path.join(root, "build-standin")]
    for folder in candidates:
        path = os.path.join(folder, "zv-standin-daemon")
        if os.access(path, os.X_OK):
            return path
    raise FileNotFoundError("zv-standin-daemon is not built; set ZV_STANDIN_DAEMON")


class ControlError(Exception):
    """The stand-in refused a control command (a bad scenario, an unknown op)."""


class StandinDaemon:
    def __init__(self, listen=DEFAULT_LISTEN, scenario=None, binary=None, extra_args=()):
        self.listen = list(listen)
        self.scenario = scenario
        self.binary = binary or find_binary()
        self.extra_args = list(extra_args)
        self.dir = tempfile.mkdtemp(prefix="zv-standin-")
        self.control_path = os.path.join(self.dir, "control.sock")
        self.log_path = os.path.join(self.dir, "requests.jsonl")
        self.addresses = {}  # listener name -> (host, port), as bound
        self.proc = None
        self._sock = None
        self._reader = None

    def start(self):
        args = [self.binary, "--control", self.control_path, "--log", self.log_path, "--die-with-parent"]
        for name, where in self.listen:
            args += ["--listen", f"{name}={where}"]
        if self.scenario is not None:
            path = os.path.join(self.dir, "scenario.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(self.scenario, f)
            args += ["--scenario", path]
        self.proc = subprocess.Popen(args + self.extra_args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # It binds every listener before it prints "ready", or exits with the reason.
        for line in self.proc.stdout:
            words = line.split()
            if words[:1] == ["listening"]:
                host, _, port = words[2].rpartition(":")
                self.addresses.setdefault(words[1], (host.strip("[]"), int(port)))
            if words == ["ready"]:
                break
        else:
            raise RuntimeError(f"zv-standin-daemon did not start: {self.proc.stderr.read()}")
        self._sock = socket.socket(socket.AF_UNIX)
        self._sock.connect(self.control_path)
        self._reader = self._sock.makefile("r", encoding="utf-8")
        return self

    def stop(self):
        if self._sock:
            self._reader.close()
            self._sock.close()
            self._sock = None
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.proc.stdout.close()
            self.proc.stderr.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def control(self, op, **fields):
        """Sends one control command and answers its reply; raises ControlError on refusal."""
        self._sock.sendall((json.dumps({"op": op, **fields}) + "\n").encode())
        answer = json.loads(self._reader.readline())
        if not answer.get("ok"):
            raise ControlError(answer.get("error"))
        return answer

    def set_scenario(self, scenario):
        self.control("scenario", scenario=scenario)

    def log(self, kind=None, since=0):
        fields = {"since": since}
        if kind:
            fields["kind"] = kind
        return self.control("log", **fields)["entries"]

    def wait(self, kind=None, since=0, count=1, timeout=60.0):
        """Waits until `count` entries (of `kind`) after `since` exist; answers them all. The wait
        ends as soon as they are there: the limit only catches what never comes, however long a
        loaded machine takes to bring it."""
        fields = {"since": since, "count": count, "timeout_ms": int(timeout * 1000)}
        if kind:
            fields["kind"] = kind
        answer = self.control("wait", **fields)
        if answer["timed_out"]:
            raise TimeoutError(f"{len(answer['entries'])} of {count} log entries after {timeout} s")
        return answer["entries"]

    def clear(self):
        """Forgets the log kept in memory; answers the last sequence number, for `since`."""
        return self.control("clear")["seq"]

    def requests(self, since=0, **match):
        """The requests logged after `since` whose fields equal `match` (path compares the target
        without its query)."""
        out = []
        for entry in self.log("request", since):
            fields = dict(entry, path=entry["target"].split("?", 1)[0])
            if all(fields.get(k) == v for k, v in match.items()):
                out.append(entry)
        return out
