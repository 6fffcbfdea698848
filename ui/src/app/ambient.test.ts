import { describe, expect, it } from "vitest";
import { AMBIENT_BLUR, ambientCircles, blurredCircle } from "./ambient";

describe("the ambient background's circles", () => {
  it("follow a blurred circle's profile: exact at the centre, half at a large circle's edge, gone far out", () => {
    // At the centre the blur keeps the share of a two-dimensional normal distribution within the
    // radius, 1 - exp(-R²/2σ²): small circles and large ones, as a small and a large window make.
    for (const ratio of [0.5, 1.25, 2.4, 4]) {
      const radius = ratio * AMBIENT_BLUR;
      expect(blurredCircle(0, radius, AMBIENT_BLUR)).toBeCloseTo(1 - Math.exp(-(ratio * ratio) / 2), 4);
    }
    // Far larger than the blur, the edge is a straight one: half its colour stays on it.
    expect(blurredCircle(10_000, 10_000, AMBIENT_BLUR)).toBeCloseTo(0.5, 2);
    expect(blurredCircle(285 + 4 * AMBIENT_BLUR, 285, AMBIENT_BLUR)).toBeLessThan(1e-3);
    const profile = Array.from({ length: 40 }, (_, i) => blurredCircle(i * 20, 285, AMBIENT_BLUR));
    expect(profile.every((share, i) => i === 0 || share < profile[i - 1])).toBe(true);
  });

  it("sit where the window's corners and middle put them, and grow with its larger side", () => {
    // 1240 × 800: a hundredth of the larger side is 12.4 px; each gradient reaches 4σ past its circle.
    const [corner, opposite, middle] = ambientCircles(1240, 800);
    const place = (c: { x: number; y: number; outer: number }) => [c.x, c.y, c.outer];
    expect(place(corner)).toEqual([11 * 12.4, 5 * 12.4, 23 * 12.4 + 480].map((n) => expect.closeTo(n, 6)));
    expect(place(opposite)).toEqual([1240 - 9 * 12.4, 800 - 12.4, 23 * 12.4 + 480].map((n) => expect.closeTo(n, 6)));
    expect(place(middle)).toEqual(
      [0.4 * 1240 + 15 * 12.4, 0.3 * 800 + 15 * 12.4, 15 * 12.4 + 480].map((n) => expect.closeTo(n, 6)),
    );
    expect(ambientCircles(800, 1240)[0].outer).toBeCloseTo(corner.outer, 6);
    expect([corner.colour, opposite.colour, middle.colour]).toEqual([
      "--accent-glow",
      "--accent-soft-2",
      "--accent-soft",
    ]);
  });

  it("are strongest at the centre, at 55 % opacity, and fade to nothing at the gradient's rim", () => {
    const { stops } = ambientCircles(1240, 800)[0];
    expect(stops[0]).toEqual([0, expect.closeTo(0.55 * (1 - Math.exp(-((285.2 / AMBIENT_BLUR) ** 2) / 2)), 4)]);
    expect(stops[stops.length - 1][0]).toBe(1);
    expect(stops[stops.length - 1][1]).toBeLessThan(1e-4);
    // A blurred circle's edge falls along the curve, not in a straight line from the centre out.
    const half = stops.find(([, share]) => share < stops[0][1] / 2);
    expect(half?.[0]).toBeGreaterThan(0.3);
  });
});
