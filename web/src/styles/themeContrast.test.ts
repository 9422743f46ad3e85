// Every theme's text and controls keep a contrast of at least 4.5:1 against what they are drawn on. The tokens are
// read out of themes.css with the cascade the browser applies: a theme's own block over its palette over :root.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { themes } from "../shell/theme";

const css = readFileSync(join(__dirname, "themes.css"), "utf8").replace(/\/\*[\s\S]*?\*\//g, "");

function tokensOf(theme: string): Map<string, string> {
  const won = new Map<string, { value: string; rank: number }>();
  let order = 0;
  for (const [, selectors, body] of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const list = selectors.split(",").map((s) => s.trim());
    const specificity = list.includes(`:root[data-theme="${theme}"]`) ? 2 : list.includes(":root") ? 1 : 0;
    if (!specificity) continue;
    for (const [, name, value] of body.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)) {
      const rank = specificity * 1e6 + order++;
      if ((won.get(name)?.rank ?? -1) < rank) won.set(name, { value: value.trim(), rank });
    }
  }
  return new Map([...won].map(([name, { value }]) => [name, value]));
}

type Rgba = [number, number, number, number];

function colour(tokens: Map<string, string>, name: string): Rgba {
  let value = tokens.get(name);
  for (let hops = 0; value?.startsWith("var("); hops += 1) value = tokens.get(value.slice(4, -1).trim());
  const hex = /^#([0-9a-f]{3,8})$/i.exec(value ?? "")?.[1];
  if (!hex || ![3, 6, 8].includes(hex.length)) throw new Error(`${name} is not a hex colour: ${value}`);
  const full = hex.length === 3 ? [...hex].map((c) => c + c).join("") : hex;
  const channel = (i: number) => Number.parseInt(full.slice(i * 2, i * 2 + 2), 16) / 255;
  return [channel(0), channel(1), channel(2), full.length === 8 ? channel(3) : 1];
}

// A translucent colour laid over an opaque one.
const over = ([r, g, b, a]: Rgba, [br, bg, bb]: Rgba): Rgba => [r * a + br * (1 - a), g * a + bg * (1 - a), b * a + bb * (1 - a), 1];

function luminance([r, g, b]: Rgba): number {
  const linear = (c: number) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

export function contrast(a: Rgba, b: Rgba): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The grounds a chip sits on: the page, a panel, a list, a card and a card under the pointer.
const grounds: [string, string][] = [
  ["on the page", "--color-app-background"], ["on a panel", "--color-surface-1"], ["on a list", "--color-surface-2"],
  ["on a card", "--color-card-background"], ["on a card under the pointer", "--color-card-background-hover"],
];

// What is drawn, on what (layers from the top down to an opaque ground), and where the interface draws it.
const pairs: [string, string, string[]][] = [
  ["body text", "--color-text-primary", ["--color-app-background"]],
  ["body text on a panel", "--color-text-primary", ["--color-surface-1"]],
  ["body text on a list", "--color-text-primary", ["--color-surface-2"]],
  ["body text on a card", "--color-text-primary", ["--color-card-background"]],
  ["navigation label", "--color-text-primary", ["--color-sidebar-background"]],
  ["secondary text", "--color-text-secondary", ["--color-app-background"]],
  ["secondary text on a panel", "--color-text-secondary", ["--color-surface-1"]],
  ["secondary text on a list", "--color-text-secondary", ["--color-surface-2"]],
  ["secondary text on a card", "--color-text-secondary", ["--color-card-background"]],
  ["secondary text in the navigation", "--color-text-secondary", ["--color-sidebar-background"]],
  ["a primary button such as + New task", "--on-accent", ["--color-accent"]],
  ["a count badge on the accent", "--color-app-background", ["--color-accent"]],
  // Links and the chosen row of a list or tree are drawn in the accent's text shade, on every ground they meet.
  ...grounds.map(([where, ground]): [string, string, string[]] => [`a link ${where}`, "--color-accent-text", [ground]]),
  ["the active navigation label", "--color-accent-text", ["--color-list-row-selected", "--color-sidebar-background"]],
  ["the active settings section", "--color-accent-text", ["--color-accent-soft", "--color-sidebar-background"]],
  ["the chosen tree row on a panel", "--color-accent-text", ["--color-list-row-selected", "--color-surface-1"]],
  ["the chosen tree row on a list", "--color-accent-text", ["--color-list-row-selected", "--color-surface-2"]],
  ["the selected tab", "--color-accent", ["--color-accent-soft", "--color-app-background"]],
  ["the selected list row's text", "--color-text-primary", ["--color-list-row-selected", "--color-surface-2"]],
  // Status chips and badges: a tone's text on its own wash, on every ground a card, panel or list gives them.
  ...(["accent", "success", "warning", "danger"] as const).flatMap((tone) =>
    grounds.map(([where, ground]): [string, string, string[]] => [`a ${tone} chip ${where}`, `--color-${tone}-text`, [`--color-${tone}-soft`, ground]]),
  ),
  ...grounds.map(([where, ground]): [string, string, string[]] => [`a neutral chip ${where}`, "--color-text-secondary", ["--color-surface-2", ground]]),
];

describe("theme contrast", () => {
  it.each(themes.map((t) => t.id))("%s keeps every text and control at 4.5:1 or more", (theme) => {
    const tokens = tokensOf(theme);
    const failing = pairs.flatMap(([what, fore, layers]) => {
      const ground = layers.map((l) => colour(tokens, l)).reduceRight((below, layer) => over(layer, below));
      const ratio = contrast(over(colour(tokens, fore), ground), ground);
      return ratio >= 4.5 ? [] : [`${what}: ${ratio.toFixed(2)}:1`];
    });
    expect(failing).toEqual([]);
  });

  it("measures the reference pairs as the standard does", () => {
    expect(contrast([0, 0, 0, 1], [1, 1, 1, 1])).toBeCloseTo(21, 5);
    expect(contrast([0.5, 0.5, 0.5, 1], [0.5, 0.5, 0.5, 1])).toBe(1);
    const tokens = new Map([["--a", "#777"], ["--b", "var(--a)"]]);
    expect(contrast(colour(tokens, "--b"), [1, 1, 1, 1])).toBeCloseTo(4.48, 2);
  });
});
