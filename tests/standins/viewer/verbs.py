"""The one-shot verbs of the stream viewer stand-in: identity, status, pair, forget and --list-apps.

It keeps `client.pem` and `hosts/<address>.pem` in the configuration folder consistent with what
it answered, so that a later run (and RI Vidovo's own file checks) see the same state. Scripted per
test through environment variables (see tests/standins/README.md):

  ZV_VIEWER_STANDIN_LOG       file that gets one JSON line per event of every run
  ZV_VIEWER_STANDIN_SCENARIO  JSON (a file, or the text itself when it begins with "{") mapping a
                              verb to what it does, or to a list of such, one per run in order
  ZV_VIEWER_STANDIN_NAME      this computer's name in the identity answers (default "standin-viewer")
"""
import hashlib
import json
import os
import signal
import sys
import time

VALUE_OPTIONS = ("--host", "--config-dir", "--pin", "--wait", "--name", "--attempt-id")
FLAG_OPTIONS = ("--force", "--no-create", "--list-apps")
PAIR_FAILURES = {
    "wrong_pin": "the host did not accept the PIN",
    "busy": "the host is pairing another device",
    "unreachable": "no answer on port 47989",
}


class Usage(Exception):
    pass


def log(entry):
    path = os.environ.get("ZV_VIEWER_STANDIN_LOG")
    if not path:
        return
    entry = dict(entry, pid=os.getpid(), time=time.time())
    with open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(entry) + "\n")


def parse(argv):
    verb = "list-apps" if "--list-apps" in argv else argv[0]
    rest = [a for a in argv if a != "--list-apps"] if verb == "list-apps" else argv[1:]
    opts, i = {}, 0
    while i < len(rest):
        arg = rest[i]
        if arg in VALUE_OPTIONS:
            if i + 1 >= len(rest):
                raise Usage(arg + " needs a value")
            opts[arg] = rest[i + 1]
            i += 2
        elif arg in FLAG_OPTIONS:
            opts[arg] = True
            i += 1
        else:
            raise Usage("unexpected argument " + arg)
    if "--config-dir" not in opts:
        raise Usage("--config-dir is required")
    return verb, opts


def scenario_for(verb, config_dir):
    text = os.environ.get("ZV_VIEWER_STANDIN_SCENARIO", "")
    if not text:
        return {}
    if not text.lstrip().startswith("{"):
        with open(text, encoding="utf-8") as f:
            text = f.read()
    steps = json.loads(text).get(verb, {})
    if isinstance(steps, dict):
        return steps
    # A list: the n-th run of this verb takes the n-th entry; the last one repeats.
    counts_path = os.path.join(config_dir, ".standin-runs.json")
    counts = {}
    if os.path.exists(counts_path):
        with open(counts_path, encoding="utf-8") as f:
            counts = json.load(f)
    n = counts.get(verb, 0)
    counts[verb] = n + 1
    with open(counts_path, "w", encoding="utf-8") as f:
        json.dump(counts, f)
    return steps[min(n, len(steps) - 1)] if steps else {}


def client_pem(config_dir):
    return os.path.join(config_dir, "client.pem")


def host_pem(config_dir, host):
    return os.path.join(config_dir, "hosts", host + ".pem")


def write_file(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def fingerprint(config_dir):
    with open(client_pem(config_dir), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def is_paired(config_dir, host):
    return os.path.isfile(client_pem(config_dir)) and os.path.isfile(host_pem(config_dir, host))


def need_host(opts):
    if "--host" not in opts:
        raise Usage("--host is required")
    return opts["--host"]


def identity(opts, step):
    config_dir = opts["--config-dir"]
    if not os.path.isfile(client_pem(config_dir)) and "--no-create" not in opts and not step.get("no_create"):
        write_file(client_pem(config_dir), "-----BEGIN CERTIFICATE-----\nstand-in %d\n" % os.getpid())
    exists = os.path.isfile(client_pem(config_dir))
    return 0, {
        "exists": exists,
        "name": os.environ.get("ZV_VIEWER_STANDIN_NAME", "standin-viewer"),
        "fingerprint": fingerprint(config_dir) if exists else None,
        "pair_attempt_id": True,
        "message": None,
    }


def status(opts, step):
    host = need_host(opts)
    return 0, {"reachable": True, "paired": is_paired(opts["--config-dir"], host), "detail": "stand-in host " + host}


def pair(opts, step):
    host = need_host(opts)
    for required in ("--pin", "--wait", "--name"):
        if required not in opts:
            raise Usage(required + " is required")
    # The PIN and the attempt id must come on standard input, never as arguments.
    if opts["--pin"] != "-" or opts.get("--attempt-id", "-") != "-":
        raise Usage("--pin and --attempt-id take - (the values come on standard input)")
    lines = [sys.stdin.readline().rstrip("\n")]
    if "--attempt-id" in opts:
        lines.append(sys.stdin.readline().rstrip("\n"))
    log({"verb": "pair", "stdin": lines})
    outcome = step.get("outcome", "success")
    if outcome == "slow":
        time.sleep(step.get("slow_ms", 600000) / 1000)
        outcome = "success"
    if outcome in PAIR_FAILURES:
        return 1, {"error": outcome, "message": PAIR_FAILURES[outcome]}
    if outcome != "success":
        raise Usage("unknown pair outcome " + outcome)
    config_dir = opts["--config-dir"]
    if not os.path.isfile(client_pem(config_dir)):
        write_file(client_pem(config_dir), "-----BEGIN CERTIFICATE-----\nstand-in\n")
    write_file(host_pem(config_dir, host), "-----BEGIN CERTIFICATE-----\nhost %s\n" % host)
    return 0, {"ok": True}


def forget(opts, step):
    path = host_pem(opts["--config-dir"], need_host(opts))
    if os.path.exists(path):
        os.remove(path)
    return 0, {"ok": True}


def list_apps(opts, step):
    if is_paired(opts["--config-dir"], need_host(opts)):
        print("Desktop")
        return 0, None
    return 1, None


VERBS = {"identity": identity, "status": status, "pair": pair, "forget": forget, "list-apps": list_apps}


def main(argv):
    try:
        verb, opts = parse(argv)
    except Usage as e:
        print(json.dumps({"error": "usage", "message": str(e)}))
        return 2
    log({"verb": verb, "argv": argv, "join_code": "ZV_JOIN_CODE" in os.environ})
    step = scenario_for(verb, opts["--config-dir"])
    if step.get("delay_ms"):
        time.sleep(step["delay_ms"] / 1000)
    if step.get("hang"):
        while True:
            time.sleep(3600)
    for line in step.get("stdout", []):
        print(line)
    if step.get("stderr"):
        sys.stderr.write(step["stderr"] + "\n")
    try:
        code, answer = VERBS[verb](opts, step)
    except Usage as e:
        code, answer = 2, {"error": "usage", "message": str(e)}
    if answer is not None and "answer" in step:
        for key, value in step["answer"].items():
            if value is None:
                answer.pop(key, None)
            else:
                answer[key] = value
    if "raw" in step:
        print(step["raw"])
    elif answer is not None and not step.get("silent"):
        print(json.dumps(answer))
    sys.stdout.flush()
    if step.get("signal"):
        log({"verb": verb, "signal": step["signal"]})
        os.kill(os.getpid(), getattr(signal, "SIG" + step["signal"]))
    code = step.get("exit", code)
    log({"verb": verb, "exit": code})
    return code
