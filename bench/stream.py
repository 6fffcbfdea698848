"""Prints two figures of streaming, as key=value lines, against the stand-in viewer:

stream_connected_median_ms  time from `stream_start` being invoked from the page to the viewer's
                            first "connected" event reaching the page, median over BENCH_STREAMS
                            starts (aim: under 50 ms; the stand-in's own interpreter start is in it)
stream_command_ack_median_ms  round trip of a `stream_command` from the page to the viewer's "ack"
                            event reaching the page, median over BENCH_COMMANDS commands (aim: under 5 ms)

The page sees events through its delivery point; the script below wraps that point to note when
each one arrives, and leaves the page's own handling as it is.
"""

import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from conftest import Session, app_with_standin_viewer  # noqa: E402

STREAMS = int(os.environ.get("BENCH_STREAMS", "50"))
COMMANDS = int(os.environ.get("BENCH_COMMANDS", "50"))

WATCH = """
const ipc = window.__ZV_IPC__;
window.__benchWaiters = [];
window.__ZV_IPC__ = Object.freeze({...ipc, deliver(kind, target, index, payload) {
  if (kind === 'event' && target === 'stream-event') {
    const now = performance.now();
    for (const w of window.__benchWaiters.splice(0)) w(now, payload);
  }
  return ipc.deliver(kind, target, index, payload);
}});
window.__benchNext = (want) => new Promise((resolve) => {
  const wait = (now, payload) => {
    if (payload.includes(want)) resolve(now); else window.__benchWaiters.push(wait);
  };
  window.__benchWaiters.push(wait);
});
"""

RUN = """
const [streams, commands, done] = arguments;
(async () => {
  const ipc = window.__ZV_IPC__;
  const args = {ip: '100.101.102.103', preset: '1080p60', device: 'bench-host'};
  const starts = [], acks = [];
  for (let i = 0; i < streams; i++) {
    const connected = window.__benchNext('"connected"');
    const t = performance.now();
    const pid = await ipc.invoke('stream_start', args);
    starts.push((await connected) - t);
    if (i === 0) {
      for (let j = 0; j < commands; j++) {
        const ack = window.__benchNext('"ack"');
        const c = performance.now();
        await ipc.invoke('stream_command', {pid, command: {cmd: 'get_state'}});
        acks.push((await ack) - c);
      }
    }
    await ipc.invoke('stream_stop', {pid});
  }
  done([starts, acks]);
})().catch((e) => done(['error', String(e)]));
"""


def main():
    folder = tempfile.mkdtemp(prefix="vidovo-bench-stream-")
    binary = app_with_standin_viewer(folder)
    s = Session(binary, "RI Vidovo", env={"ZV_VIEWER_STANDIN_RUN": 'serve; send {"event":"connected"}; wait-exit'})
    try:
        s.driver.set_script_timeout(300)
        s.driver.execute_script(WATCH)
        starts, acks = s.driver.execute_async_script(RUN, STREAMS, COMMANDS)
        if starts == "error":
            raise SystemExit("stream benchmark failed: " + acks)
        print(f"stream_connected_median_ms={statistics.median(starts):.2f}")
        print(f"stream_command_ack_median_ms={statistics.median(acks):.3f}")
    finally:
        s.close()


if __name__ == "__main__":
    main()
