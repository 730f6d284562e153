// The product's marks: the name drawn as lines, and the mark of dots.
import type { SVGProps } from "react";

/** "Quellon" drawn as a vector image in the current text colour. */
export function Wordmark({ height = 20, ...rest }: SVGProps<SVGSVGElement> & { height?: number }) {
  return (
    <svg
      role="img"
      aria-label="Quellon"
      viewBox="-1 0 100 25"
      height={height}
      width={(height * 100) / 25}
      fill="none"
      stroke="currentColor"
      strokeWidth={3}
      strokeLinecap="round"
      strokeLinejoin="round"
      {...rest}
    >
      <circle cx="11" cy="12" r="8.6" />
      <path d="M15.5 16.5L20.5 21.5" />
      <path d="M25 9v7a5 5 0 0 0 10 0V9v12" />
      <path d="M40.5 15H52a5.8 5.8 0 1 0-1.6 4.1" />
      <path d="M57.5 3.5V21M63 3.5V21" />
      <circle cx="74" cy="15" r="5.8" />
      <path d="M85 9v12M85 14.6a5 5 0 0 1 10 0V21" />
    </svg>
  );
}

const RINGS: readonly [radius: number, dots: number][] = [
  [28, 8],
  [52, 12],
  [76, 18],
  [100, 22],
  [124, 28],
];

/** Centres of the mark's dots: the centre, then each ring clockwise from straight above. */
export function brandDots(): { cx: number; cy: number }[] {
  const out = [{ cx: 135, cy: 135 }];
  for (const [r, n] of RINGS) {
    for (let i = 0; i < n; i++) {
      const a = (2 * Math.PI * i) / n;
      out.push({ cx: +(135 + r * Math.sin(a)).toFixed(3), cy: +(135 - r * Math.cos(a)).toFixed(3) });
    }
  }
  return out;
}

const DOTS = brandDots();

/** The mark of dots in a 270 × 320 view, its height 320/270 of its width. */
export function BrandDotMark({ size = 88, ...rest }: SVGProps<SVGSVGElement> & { size?: number }) {
  return (
    <svg
      viewBox="0 0 270 320"
      width={size}
      height={(size * 320) / 270}
      fill="currentColor"
      aria-hidden="true"
      className="brand-dot-mark"
      {...rest}
    >
      {DOTS.map((d, i) => (
        <circle key={i} cx={d.cx} cy={d.cy} r={7} />
      ))}
      <circle className="brand-dot-mark__indicator" cx={135} cy={304} r={14} />
    </svg>
  );
}
