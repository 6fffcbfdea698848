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


def test_events_are_delivered_while_the_page_listens(probe):
    got = probe.driver.execute_async_script(
        """
        const done = arguments[0];
        const ipc = window.__ZV_IPC__;
        const seen = [];
        // Watch what the shell delivers, then pass it on.
        window.__ZV_IPC__ = { ...ipc, deliver: (kind, target, index, payload) => {
          if (kind === 'event') seen.push([target, JSON.parse(payload).i]);
          ipc.deliver(kind, target, index, payload);
        } };
        const pause = () => new Promise((r) => setTimeout(r, 200));
        (async () => {
          await ipc.invoke('emit', { event: 'probe-event', n: 1 });
          await pause();
          const a = await ipc.invoke('plugin:event|listen', { event: 'probe-event', handler: 1 });
          const b = await ipc.invoke('plugin:event|listen', { event: 'probe-event', handler: 2 });
          await ipc.invoke('emit', { event: 'probe-event', n: 3 });
          await ipc.invoke('emit', { event: 'other-event', n: 1 });
          await pause();
          await ipc.invoke('plugin:event|unlisten', { event: 'probe-event', eventId: a });
          await ipc.invoke('emit', { event: 'probe-event', n: 1 });
          await pause();
          await ipc.invoke('plugin:event|unlisten', { event: 'probe-event', eventId: b });
          await ipc.invoke('emit', { event: 'probe-event', n: 1 });
          await pause();
          done(seen);
        })().catch((e) => done(String(e)));
        """)
    # Once per page while it listens (not once per listener), and nothing after the last unlisten.
    assert got == [["probe-event", 0], ["probe-event", 1], ["probe-event", 2], ["probe-event", 0]]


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
