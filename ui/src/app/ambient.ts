// The ambient background: three large circles in the accent colours, blurred, behind everything.
//
// It is one picture, drawn once for the window's size and shown as the background of an element
// that is painted with the page; each circle is a radial gradient whose stops follow a blurred
// circle's own profile. A blur filter is paid again whenever anything over it is painted (each key's
// echo in the terminal repainted the blur under its row), and so is a gradient of many stops: on a
// machine without a GPU either cost more than the rest of the frame together. A picture costs a copy.

/** The blur's standard deviation, in CSS pixels. */
export const AMBIENT_BLUR = 120;
/** How far past a circle's edge its glow is drawn: there it has fallen below a thousandth. */
const REACH = 4 * AMBIENT_BLUR;
/** The circles' opacity; their colours are already partly transparent. */
const OPACITY = 0.55;
/** Stops per gradient: a blurred edge's curve is followed to well under one colour level. */
const STOPS = 32;
/**
 * The picture's pixels per CSS pixel. Nothing in it is sharper than the blur, so a quarter is as
 * smooth once stretched over the window, and a large window's picture stays small in memory.
 */
export const AMBIENT_SCALE = 0.25;

interface Circle {
  /** The colour, a custom property of the style sheet. */
  colour: string;
  /** Centre and radius from the viewport's width (w), height (h) and a hundredth of its larger side (v). */
  x: (w: number, h: number, v: number) => number;
  y: (w: number, h: number, v: number) => number;
  radius: (v: number) => number;
}

// A circle 46 hundredths of the larger side across reaching past the top left corner, one as large
// past the bottom right, and a smaller one right of the middle.
const CIRCLES: Circle[] = [
  { colour: "--accent-glow", x: (_w, _h, v) => 11 * v, y: (_w, _h, v) => 5 * v, radius: (v) => 23 * v },
  { colour: "--accent-soft-2", x: (w, _h, v) => w - 9 * v, y: (_w, h, v) => h - v, radius: (v) => 23 * v },
  {
    colour: "--accent-soft",
    x: (w, _h, v) => 0.4 * w + 15 * v,
    y: (_w, h, v) => 0.3 * h + 15 * v,
    radius: (v) => 15 * v,
  },
];

// The error function to 1.5e-7 (Abramowitz and Stegun, 7.1.26).
function erf(x: number): number {
  const t = 1 / (1 + 0.3275911 * Math.abs(x));
  const y =
    1 -
    ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t * Math.exp(-x * x);
  return x < 0 ? -y : y;
}

const normal = (z: number) => 0.5 * (1 + erf(z * Math.SQRT1_2));

/**
 * What a Gaussian blur of deviation `sigma` leaves of a filled circle of radius `radius` at
 * distance `r` from its centre: 1 deep inside a large circle, 0 far outside.
 */
export function blurredCircle(r: number, radius: number, sigma: number): number {
  // Rows of the circle at heights y = radius·sin θ, each a segment of half-width radius·cos θ whose
  // blur along the row is exact; summed over the rows with the blur across them (Simpson's rule;
  // θ keeps the sum smooth at the circle's top, where the segments shrink fastest). Rows more than
  // 8σ away add nothing.
  const steps = 64;
  const h = Math.asin(Math.min(1, (8 * sigma) / radius)) / steps;
  let sum = 0;
  for (let i = 0; i <= steps; i++) {
    const y = radius * Math.sin(i * h);
    const half = radius * Math.cos(i * h);
    const across = Math.exp((-y * y) / (2 * sigma * sigma)) / (sigma * Math.sqrt(2 * Math.PI));
    const along = normal((half - r) / sigma) - normal((-half - r) / sigma);
    sum += (i === 0 || i === steps ? 1 : i % 2 ? 4 : 2) * across * along * half;
  }
  // The rows below the centre mirror those above.
  return (2 * sum * h) / 3;
}

/** One blurred circle: centre and reach in CSS pixels, colour, and its gradient's stops. */
export interface AmbientCircle {
  x: number;
  y: number;
  /** The gradient's radius: the circle's own and the blur's reach past it. */
  outer: number;
  colour: string;
  /** [offset along the radius, 0 to 1; share of the colour, opacity included]. */
  stops: Array<[number, number]>;
}

/** The three circles for a viewport of `width` × `height` CSS pixels. */
export function ambientCircles(width: number, height: number): AmbientCircle[] {
  const v = Math.max(width, height) / 100;
  return CIRCLES.map((circle) => {
    const radius = circle.radius(v);
    const outer = radius + REACH;
    const stops = Array.from({ length: STOPS + 1 }, (_, i): [number, number] => [
      i / STOPS,
      OPACITY * blurredCircle((i / STOPS) * outer, radius, AMBIENT_BLUR),
    ]);
    return { x: circle.x(width, height, v), y: circle.y(width, height, v), outer, colour: circle.colour, stops };
  });
}

/**
 * The ambient picture for a viewport of `width` × `height` CSS pixels, as a PNG data URL, with
 * `colourOf` giving the value of each colour's custom property; "" where the page cannot draw.
 */
export function ambientPicture(width: number, height: number, colourOf: (property: string) => string): string {
  const canvas = document.createElement("canvas");
  canvas.width = Math.max(1, Math.ceil(width * AMBIENT_SCALE));
  canvas.height = Math.max(1, Math.ceil(height * AMBIENT_SCALE));
  const context = canvas.getContext("2d");
  if (!context) return "";
  context.scale(canvas.width / width, canvas.height / height);
  for (const { x, y, outer, colour, stops } of ambientCircles(width, height)) {
    const value = colourOf(colour);
    if (!value) continue;
    const gradient = context.createRadialGradient(x, y, 0, x, y, outer);
    for (const [offset, share] of stops)
      gradient.addColorStop(offset, `color-mix(in srgb, ${value} ${(100 * share).toFixed(3)}%, transparent)`);
    context.fillStyle = gradient;
    context.fillRect(x - outer, y - outer, 2 * outer, 2 * outer);
  }
  return canvas.toDataURL("image/png");
}
