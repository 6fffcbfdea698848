"""Prints two figures of the application shell, as key=value lines:

roundtrip_median_ms   median round trip of a synchronous command (local_home) from the page
                      through the capability check and the dispatcher and back, over 1000 calls
                      (medians of the means of batches of ten: the page's clock is coarse)
startup_ms            time from starting the process to the page's parsing finishing (its first
                      script has run by then), median of several starts
startup_bare_ms       the same for a bare WebKitGTK window serving the same page
startup_ratio         startup_ms / startup_bare_ms (aim: at most 1.2)

Both start-ups go through WebKitWebDriver in the same way, so its overhead is in both figures.
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from conftest import APP, BUILD, Session  # noqa: E402

BARE = os.path.join(BUILD, "bench", "vidovo-bare-window")
STARTS = int(os.environ.get("BENCH_STARTS", "5"))
CALLS = int(os.environ.get("BENCH_CALLS", "1000"))


def startup(binary, name):
    t0 = time.time()
    s = Session(binary, name)
    try:
        interactive = s.driver.execute_script(
            "const n = performance.getEntriesByType('navigation')[0];"
            "return performance.timeOrigin + n.domInteractive;")
        return interactive - t0 * 1000.0
    finally:
        s.close()


def roundtrip():
    s = Session(APP, "RI Vidovo")
    try:
        times = s.driver.execute_async_script(
            """
            const [n, done] = arguments;
            (async () => {
              // The page's clock is coarse, so time batches of ten calls and take each batch's mean.
              const out = [];
              for (let i = 0; i < n / 10; i++) {
                const t = performance.now();
                for (let j = 0; j < 10; j++) await window.__ZV_IPC__.invoke('local_home', {});
                out.push((performance.now() - t) / 10);
              }
              done(out);
            })();
            """, CALLS)
        return statistics.median(times)
    finally:
        s.close()


def main():
    print(f"roundtrip_median_ms={roundtrip():.3f}")
    ours = statistics.median(startup(APP, "RI Vidovo") for _ in range(STARTS))
    bare = statistics.median(startup(BARE, "Bare WebKitGTK") for _ in range(STARTS))
    print(f"startup_ms={ours:.1f}")
    print(f"startup_bare_ms={bare:.1f}")
    print(f"startup_ratio={ours / bare:.3f}")


if __name__ == "__main__":
    main()
