"""Channel messages and events sent from worker threads reach the page complete and in order."""

import os

import pytest

from conftest import BUILD, Session

PROBE = os.path.join(BUILD, "tests", "vidovo-shell-probe")


@pytest.fixture(scope="module")
def probe():
    session = Session(PROBE, "Shell Probe")
    yield session
    session.close()


def test_a_thousand_channel_messages_arrive_in_order(probe):
    got = probe.driver.execute_async_script(
        """
        const done = arguments[0];
        const seen = [];
        const channel = new window.__ZV_IPC__.Channel();
        channel.onmessage = (m) => seen.push(m.i);
        window.__ZV_IPC__.invoke('burst', { n: 1000, onEvent: channel })
          .then(() => setTimeout(() => done(seen), 200), (e) => done(String(e)));
        """)
    assert got == list(range(1000))


def test_texts_sent_apart_from_their_message_arrive_whole_and_in_order(probe):
    # A megabyte of a terminal's output, text with a NUL and text that is not Latin-1 (both must
    # arrive as they were sent, the NUL one by the JSON), and nothing at all.
    texts = ["0123456789abcdef\r\n\x1b[1m" * (1 << 16), "a\x00b", "caf\u00e9 \u2713 \U0001f600", ""]
    got = probe.driver.execute_async_script(
        """
        const [texts, done] = arguments;
        const seen = [];
        const channel = new window.__ZV_IPC__.Channel((m) => seen.push([m.i, m.data === texts[m.i % texts.length]]));
        window.__ZV_IPC__.invoke('burst', { n: 12, data: texts, onEvent: channel })
          .then(() => setTimeout(() => done(seen), 200), (e) => done(String(e)));
        """, texts)
    assert got == [[i, True] for i in range(12)]


def test_what_a_call_sent_before_its_answer_reaches_the_page_before_it(probe):
    # The command answers at once, on the main thread, right after sending a channel message: the
    # answer may not overtake the message on its way to the page.
    got = probe.driver.execute_async_script(
        """
        const done = arguments[0];
        const seen = [];
        const channel = new window.__ZV_IPC__.Channel(() => seen.push('message'));
        window.__ZV_IPC__.invoke('tell', { onEvent: channel })
          .then((v) => { seen.push(v); setTimeout(() => done(seen), 200); }, (e) => done(String(e)));
        """)
    assert got == ["message", "answered"]


def test_events_are_delivered_while_the_page_listens(probe):
    got = probe.driver.execute_async_script(
        """
        const done = arguments[0];
        const ipc = window.__ZV_IPC__;
        const seen = [];
        // Watch what the shell delivers, then pass it on; the marks are counted apart.
        let marked = 0, onMark = null;
        window.__ZV_IPC__ = { ...ipc, deliver: (kind, target, index, payload) => {
          if (kind === 'event' && target === 'mark-event') {
            marked += 1;
            onMark?.();
          } else if (kind === 'event') {
            seen.push([target, JSON.parse(payload).i]);
          }
          ipc.deliver(kind, target, index, payload);
        } };
        // What the events emitted so far bring has come once a mark emitted after them has: the
        // page gets the events in the order they were emitted.
        const marks = async () => {
          const want = marked + 1;
          const came = new Promise((r) => { onMark = () => { if (marked >= want) r(); }; });
          await ipc.invoke('emit', { event: 'mark-event', n: 1 });
          await came;
        };
        (async () => {
          await ipc.invoke('plugin:event|listen', { event: 'mark-event', handler: 9 });
          await ipc.invoke('emit', { event: 'probe-event', n: 1 });
          await marks();
          const a = await ipc.invoke('plugin:event|listen', { event: 'probe-event', handler: 1 });
          const b = await ipc.invoke('plugin:event|listen', { event: 'probe-event', handler: 2 });
          await ipc.invoke('emit', { event: 'probe-event', n: 3 });
          await ipc.invoke('emit', { event: 'other-event', n: 1 });
          await marks();
          await ipc.invoke('plugin:event|unlisten', { event: 'probe-event', eventId: a });
          await ipc.invoke('emit', { event: 'probe-event', n: 1 });
          await marks();
          await ipc.invoke('plugin:event|unlisten', { event: 'probe-event', eventId: b });
          await ipc.invoke('emit', { event: 'probe-event', n: 1 });
          await marks();
          done(seen);
        })().catch((e) => done(String(e)));
        """)
    # Once per page while it listens (not once per listener), and nothing after the last unlisten.
    assert got == [["probe-event", 0], ["probe-event", 1], ["probe-event", 2], ["probe-event", 0]]


# Posts the calls as one message, as the page sends the calls it gathers, and answers, per call,
# how many ms after the message its answer came and in which run of the delivery script (answers
# handed to the page in one run share the number). The page's own calls go on meanwhile.
CALLS_TOGETHER = """
const [calls, done] = arguments;
const ipc = window.__ZV_IPC__;
let run = 0, open = false;
const got = {};
const finish = (value) => {
  window.__ZV_IPC__ = ipc;
  done(value);
};
window.__ZV_IPC__ = { ...ipc, deliver: (kind, target, index, payload) => {
  if (!open) {
    open = true;
    queueMicrotask(() => { open = false; run += 1; });
  }
  if (kind === 'reply' && calls.some((c) => String(c.call) === target))
    got[target] = [Math.round(performance.now() - start), run, JSON.parse(payload)];
  if (Object.keys(got).length === calls.length) finish(calls.map((c) => got[c.call]));
} };
const start = performance.now();
window.webkit.messageHandlers.zv.postMessage(JSON.stringify(calls.map((c) => ({ ...c, top: true }))))
  .catch((e) => finish(String(e)));
"""


def test_calls_sent_together_are_answered_together(probe):
    # The third is answered first, and the first two 5 ms after it: the answer that came first waited
    # for them, and all three reach the page in one run of the delivery script.
    # On a machine too loaded to run the window's main thread within the wait, the two may still be
    # delivered apart: a few tries, and one of them must come together.
    runs = []
    for attempt in range(5):
        calls = [{"cmd": cmd, "call": 900 + 3 * attempt + i} for i, cmd in enumerate(["hold", "hold", "release"])]
        got = probe.driver.execute_async_script(CALLS_TOGETHER, calls)
        assert [answer for _, _, answer in got] == [{"ok": True, "value": v} for v in ("held", "held", "released")]
        runs.append(len({run for _, run, _ in got}))
        if runs[-1] == 1:
            break
    assert runs[-1] == 1, runs


def test_an_answer_waits_only_a_moment_for_a_slow_sibling(probe):
    calls = [{"cmd": "after", "args": {"ms": ms}, "call": 910 + i} for i, ms in enumerate([0, 4000])]
    got = probe.driver.execute_async_script(CALLS_TOGETHER, calls)
    (quick_ms, quick_run, quick), (slow_ms, slow_run, slow) = got
    assert (quick, slow) == ({"ok": True, "value": 0}, {"ok": True, "value": 4000})
    assert quick_ms < 2000 <= slow_ms and quick_run != slow_run, got


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        kib = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return kib / 1024


def test_large_messages_leave_nothing_behind_once_delivered(probe):
    """Messages of a megabyte each, as a terminal flood sends them: once the page has them, the
    native side holds none of them, so round after round the process stays the size it was."""
    pid = probe.program_pid()
    probe.driver.set_script_timeout(300)  # a round is 32 MiB through two processes, on a loaded machine too

    def burst(n, pad):
        got = probe.driver.execute_async_script(
            """
            const [n, pad, done] = arguments;
            let seen = 0, sized = 0, answered = false;
            const finish = () => { if (answered && seen === n) done([seen, sized]); };
            const channel = new window.__ZV_IPC__.Channel((m) => {
              seen += 1;
              if (m.pad.length === pad) sized += 1;
              finish();
            });
            window.__ZV_IPC__.invoke('burst', { n, pad, onEvent: channel })
              .then(() => { answered = true; finish(); }, (e) => done(String(e)));
            """, n, pad)
        assert got == [n, n]

    rounds, n, pad = 4, 32, 1 << 20
    # The first rounds grow the allocators' pools to what one round needs; later rounds reuse them.
    burst(n, pad)
    burst(n, pad)
    before = resident_mib(pid)
    for _ in range(rounds):
        burst(n, pad)
    grown = resident_mib(pid) - before
    sent = rounds * n * pad / (1 << 20)
    assert grown < sent / 3, f"grew {grown:.0f} MiB while {sent:.0f} MiB went to the page"


def test_messages_webkit_could_not_pass_for_want_of_a_descriptor_go_again(probe):
    """With no descriptor free in the window's process, WebKit cannot pass a large message to the
    page (it travels in shared memory): it drops it without a word, and may hold up what follows it.
    The large ones come once descriptors are free again, and a small one sent after them (which
    needs no descriptor) still comes after them: the page gets what it is sent in order."""
    got = probe.driver.execute_async_script(
        """
        const done = arguments[0];
        const ipc = window.__ZV_IPC__;
        const seen = [];
        const note = (m) => {
          seen.push(m.marked ? 'mark' : [m.i, m.pad.length]);
          if (seen.length === 4) done(seen);
        };
        ipc.invoke('starve', { n: 3, pad: 100000, onEvent: new ipc.Channel(note), onMark: new ipc.Channel(note) })
          .catch((e) => done(String(e)));
        """)
    assert got == [[i, 100000] for i in range(3)] + ["mark"]


# While the window's process has no descriptor free, two calls each send a large message (which cannot
# reach the page without one) and then answer within a time limit of a second, the second with a large
# answer. The page notes what it gets, and that descriptors are free again once both calls have
# settled or, should they not, after a wait far past their limit.
BLOCKED = """
const done = arguments[0];
const ipc = window.__ZV_IPC__;
const seen = [];
const channel = (name) => new ipc.Channel((m) => seen.push(name + (m.ended ? ' ended: ' + m.ended : ' message')));
const settled = (name, call) =>
  call.then((v) => seen.push(name + ' ' + v.replace(/\\.+$/, (pad) => ` and ${pad.length} more`)),
            (e) => seen.push(name + ' failed: ' + e));
(async () => {
  await ipc.invoke('choke');
  const calls = Promise.all([
    settled('small', ipc.invoke('block', { pad: 100000, onEvent: channel('first'), limit_ms: 1000, last: true })),
    settled('large', ipc.invoke('block', { pad: 100000, onEvent: channel('second'), limit_ms: 1000,
                                           answer_pad: 100000 })),
  ]);
  await Promise.race([calls, new Promise((r) => setTimeout(r, 30000))]);
  seen.push('descriptors free');
  await ipc.invoke('let_go');
  await calls;
  done(seen);
})().catch((e) => done(String(e)));
"""


def test_an_answer_reaches_the_page_within_its_limit_while_a_message_before_it_cannot(probe):
    """What cannot reach the page in time gives way to an answer whose time runs out behind it: the
    message ends its channel, with the channel's last message in its place where it has one, and a
    large answer that cannot go either becomes this computer's failure. Both calls settle within
    their limit, long before descriptors are free again."""
    probe.driver.set_script_timeout(120)
    got = probe.driver.execute_async_script(BLOCKED)
    why = "this computer has too many open files to pass its messages to the window in time"
    assert got == [
        f"first ended: {why}",
        "small answered",
        "large failed: io: this computer has too many open files to pass the answer to the window in time",
        "descriptors free",
    ], got
