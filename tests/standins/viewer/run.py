# The stream run of the stand-in viewer: serves the control socket from its own process, answers
# every command line with an ack event, plays the steps a test scripted, and exits as scripted.
#
# ZV_VIEWER_STANDIN_LOG   file that gets "pid <pid>", "args" and the arguments separated by tabs,
#                         "join_code set|unset", then "recv <line>" for every control line received
# ZV_VIEWER_STANDIN_RUN   the steps, one per line (";" also separates steps); default:
#                         "serve; send {"event":"connected"}; wait-exit"
# Steps:
#   serve                 creates the control socket (at --control-socket) and starts answering
#   send JSON             writes one line to the connected application (waits for it to connect)
#   raw TEXT              the same without checking that TEXT is JSON
#   stderr TEXT           writes TEXT and a line feed to standard error
#   sleep SECONDS         waits
#   wait-cmd CMD          waits until a control line whose cmd is CMD has arrived
#   wait-line TEXT        waits until the control line TEXT (exactly) has arrived
#   ignore-term           SIGTERM no longer ends the viewer
#   exit STATUS           exits with STATUS
#   wait-exit             waits until a disconnect line has arrived, then answers
#                         {"event":"disconnected","reason":"user"} (the user stopped the stream)
#                         and exits 0
#   hang                  never ends by itself
# Every control line is answered with {"event":"ack","cmd":<its cmd>}; a {"cmd":"disconnect"}
# line also ends a wait-exit. At the end of the steps the viewer exits 0.
#
# ZV_VIEWER_STANDIN_DEMO=1 plays a working viewer in place of the steps (see demo.py).
import json
import os
import signal
import socket
import sys
import threading
import time


def arg_value(argv, name):
    if name in argv:
        i = argv.index(name)
        if i + 1 < len(argv):
            return argv[i + 1]
    return None


class Viewer:
    def __init__(self, argv):
        self.argv = argv
        self.path = arg_value(argv, "--control-socket")
        self.log_path = os.environ.get("ZV_VIEWER_STANDIN_LOG")
        self.lock = threading.Condition()
        self.client = None
        self.received = []
        self.lines = []
        self.disconnected = False
        # Called with every control line that is a JSON object, after its ack.
        self.on_command = None
        # Called when the application closes its end of the control connection.
        self.on_hangup = None

    def log(self, text):
        if not self.log_path:
            return
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(text + "\n")

    def serve(self):
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(self.path)
        server.listen(4)
        threading.Thread(target=self.accept, args=(server,), daemon=True).start()

    def accept(self, server):
        while True:
            conn, _ = server.accept()
            with self.lock:
                self.client = conn
                self.lock.notify_all()
            threading.Thread(target=self.read, args=(conn,), daemon=True).start()

    def read(self, conn):
        buf = b""
        while True:
            data = conn.recv(8192)
            if not data:
                if self.on_hangup:
                    self.on_hangup()
                return
            buf += data
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                text = line.decode("utf-8", "replace")
                self.log("recv " + text)
                try:
                    command = json.loads(text)
                    cmd = command.get("cmd")
                except (ValueError, AttributeError):
                    command, cmd = None, None
                self.write(json.dumps({"event": "ack", "cmd": cmd}, separators=(",", ":")))
                if self.on_command and isinstance(command, dict):
                    self.on_command(command)
                with self.lock:
                    self.received.append(cmd)
                    self.lines.append(text)
                    if cmd == "disconnect":
                        self.disconnected = True
                    self.lock.notify_all()

    def write(self, text):
        with self.lock:
            while self.client is None:
                self.lock.wait()
            try:
                self.client.sendall(text.encode("utf-8") + b"\n")
            except OSError:
                pass

    def run(self, steps):
        for step in steps:
            verb, _, rest = step.strip().partition(" ")
            rest = rest.strip()
            if verb == "":
                continue
            if verb == "serve":
                self.serve()
            elif verb == "send":
                json.loads(rest)
                self.write(rest)
            elif verb == "raw":
                self.write(rest)
            elif verb == "stderr":
                sys.stderr.write(rest + "\n")
                sys.stderr.flush()
            elif verb == "sleep":
                time.sleep(float(rest))
            elif verb == "wait-cmd":
                with self.lock:
                    while rest not in self.received:
                        self.lock.wait()
            elif verb == "wait-line":
                with self.lock:
                    while rest not in self.lines:
                        self.lock.wait()
            elif verb == "ignore-term":
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
            elif verb == "exit":
                sys.stderr.flush()
                os._exit(int(rest))
            elif verb == "wait-exit":
                with self.lock:
                    while not self.disconnected:
                        self.lock.wait()
                self.write('{"event":"disconnected","reason":"user"}')
                time.sleep(0.05)
                os._exit(0)
            elif verb == "hang":
                while True:
                    time.sleep(3600)
            else:
                sys.stderr.write("stand-in viewer: unknown step " + verb + "\n")
                os._exit(70)
        os._exit(0)


def main(argv):
    viewer = Viewer(argv)
    viewer.log("pid %d" % os.getpid())
    viewer.log("args\t" + "\t".join(argv))
    viewer.log("join_code " + ("set" if "ZV_JOIN_CODE" in os.environ else "unset"))
    if os.environ.get("ZV_VIEWER_STANDIN_DEMO") == "1":
        import demo

        return demo.play(viewer, argv)
    script = os.environ.get("ZV_VIEWER_STANDIN_RUN", 'serve; send {"event":"connected"}; wait-exit')
    steps = [s for line in script.splitlines() for s in line.split(";")]
    viewer.run(steps)
    return 0
