// The colour tokens against the surfaces they sit on, at WCAG AA: 4.5:1 for text,
// 3:1 for the edges of controls. Read from the style sheet itself, so a token changed
// there is measured here.
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';

const css = fs.readFileSync(path.resolve(__dirname, '../../src/styles/index.css'), 'utf8');

function token(name: string): string {
  const m = new RegExp(`${name}:\\s*([^;]+);`).exec(css);
  if (!m) throw new Error(`no ${name} in index.css`);
  return m[1].trim();
}

type Rgb = [number, number, number];

function parse(colour: string): { rgb: Rgb; alpha: number } {
  const hex = /^#([0-9a-f]{6})$/i.exec(colour);
  if (hex) return { rgb: [0, 2, 4].map((i) => parseInt(hex[1].slice(i, i + 2), 16)) as Rgb, alpha: 1 };
  const rgba = /^rgba?\(([^)]+)\)$/.exec(colour);
  if (!rgba) throw new Error(`cannot read ${colour}`);
  const [r, g, b, a = 1] = rgba[1].split(',').map(Number);
  return { rgb: [r, g, b], alpha: a };
}

/** A colour as seen over `below` (an opaque colour). */
function over(colour: string, below: Rgb): Rgb {
  const { rgb, alpha } = parse(colour);
  return rgb.map((c, i) => c * alpha + below[i] * (1 - alpha)) as Rgb;
}

function luminance(rgb: Rgb): number {
  const [r, g, b] = rgb.map((c) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function ratio(a: Rgb, b: Rgb): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const page = parse(token('--bg-primary')).rgb;
const SURFACES: Record<string, Rgb> = {
  page,
  sidebar: parse(token('--bg-secondary')).rgb,
  card: over(token('--bg-glass'), page),
  'card on hover': over(token('--bg-card-hover'), page),
  input: over(token('--bg-input'), page),
};
const WHITE: Rgb = [255, 255, 255];

describe('contrast of the colour tokens', () => {
  it.each(Object.entries(SURFACES))('muted text on the %s reaches 4.5:1', (_surface, rgb) => {
    expect(ratio(parse(token('--text-muted')).rgb, rgb)).toBeGreaterThanOrEqual(4.5);
  });

  it.each([['--accent-deep'], ['--accent-2']])('white text on the primary gradient stop %s reaches 4.5:1', (name) => {
    expect(ratio(WHITE, parse(token(name)).rgb)).toBeGreaterThanOrEqual(4.5);
  });

  // The switches sit on the settings cards, over the page.
  it.each([['page', SURFACES.page], ['card', SURFACES.card]])('the switch\'s off track stands out 3:1 from the %s', (_surface, rgb) => {
    expect(ratio(parse(token('--track-off')).rgb, rgb)).toBeGreaterThanOrEqual(3);
  });

  it.each([['--graph-down'], ['--graph-up']])('the speed graph\'s %s line stands out 3:1 from the page and the cards', (name) => {
    for (const rgb of [SURFACES.page, SURFACES.card]) expect(ratio(parse(token(name)).rgb, rgb)).toBeGreaterThanOrEqual(3);
  });

  it('the off track is not what the switch first drew (1.2:1)', () => {
    expect(ratio(over('rgba(255, 255, 255, 0.08)', SURFACES.card), SURFACES.card)).toBeLessThan(1.3);
  });
});
