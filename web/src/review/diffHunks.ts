// A file's unified patch split into hunks and laid out side by side. The lines stay plain text all the way to the
// page; nothing here is ever read as markup.

export type DiffLineKind = "add" | "del" | "context" | "meta";

export interface DiffLine {
  kind: DiffLineKind;
  text: string;
  oldLine: number | null;
  newLine: number | null;
}

export interface DiffHunk {
  header: string;
  oldStart: number;
  oldCount: number;
  newStart: number;
  newCount: number;
  lines: DiffLine[];
}

const hunkHeader = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/;

// Lines before the first hunk header (the file headers) are left out.
export function parseDiffHunks(patch: string | null | undefined): DiffHunk[] {
  if (!patch) return [];
  const lines = patch.replace(/\r\n/g, "\n").split("\n");
  if (lines.at(-1) === "") lines.pop();
  const hunks: DiffHunk[] = [];
  let hunk: DiffHunk | null = null;
  let oldLine = 0;
  let newLine = 0;
  for (const raw of lines) {
    const head = hunkHeader.exec(raw);
    if (head) {
      hunk = {
        header: raw,
        oldStart: Number(head[1]),
        oldCount: head[2] === undefined ? 1 : Number(head[2]),
        newStart: Number(head[3]),
        newCount: head[4] === undefined ? 1 : Number(head[4]),
        lines: [],
      };
      hunks.push(hunk);
      oldLine = hunk.oldStart;
      newLine = hunk.newStart;
      continue;
    }
    if (!hunk) continue;
    if (raw.startsWith("+")) hunk.lines.push({ kind: "add", text: raw.slice(1), oldLine: null, newLine: newLine++ });
    else if (raw.startsWith("-") && !raw.startsWith("---")) hunk.lines.push({ kind: "del", text: raw.slice(1), oldLine: oldLine++, newLine: null });
    else if (raw.startsWith(" ")) hunk.lines.push({ kind: "context", text: raw.slice(1), oldLine: oldLine++, newLine: newLine++ });
    else hunk.lines.push({ kind: "meta", text: raw, oldLine: null, newLine: null });
  }
  return hunks;
}

// What a patch says about the change apart from its hunks, as git writes it: a rename's similarity and names, a mode
// change, a binary file. The lines that only name the sides and blobs are left out.
export function patchHeaderLines(patch: string | null | undefined): string[] {
  if (!patch) return [];
  const shown: string[] = [];
  let inHunk = false;
  for (const raw of patch.replace(/\r\n/g, "\n").split("\n")) {
    if (raw.startsWith("diff --git ")) inHunk = false;
    else if (hunkHeader.test(raw)) inHunk = true;
    else if (!inHunk && raw && !/^(index |--- |\+\+\+ )/.test(raw)) shown.push(raw);
  }
  return shown;
}

export type DiffRow =
  | { kind: "pair"; old: DiffLine | null; new: DiffLine | null }
  | { kind: "meta"; line: DiffLine };

// Context fills both columns; inside a run of deletions and additions the n-th of each share a row.
export function sideBySideRows(hunk: DiffHunk): DiffRow[] {
  const rows: DiffRow[] = [];
  let dels: DiffLine[] = [];
  let adds: DiffLine[] = [];
  const flush = () => {
    for (let i = 0; i < Math.max(dels.length, adds.length); i += 1) rows.push({ kind: "pair", old: dels[i] ?? null, new: adds[i] ?? null });
    dels = [];
    adds = [];
  };
  for (const line of hunk.lines) {
    if (line.kind === "del") dels.push(line);
    else if (line.kind === "add") adds.push(line);
    else {
      flush();
      rows.push(line.kind === "context" ? { kind: "pair", old: line, new: line } : { kind: "meta", line });
    }
  }
  flush();
  return rows;
}

const range = (from: number, to: number) => (from === to ? `${from}` : `${from}-${to}`);

// The unchanged lines between two hunks, or null when they touch.
export function gapBetween(before: DiffHunk, after: DiffHunk): string | null {
  const oldFrom = before.oldStart + before.oldCount;
  const newFrom = before.newStart + before.newCount;
  const oldGap = after.oldStart - oldFrom;
  const newGap = after.newStart - newFrom;
  const n = Math.max(oldGap, newGap);
  if (n <= 0) return null;
  let text = n === 1 ? "Skipped 1 unchanged line" : `Skipped ${n} unchanged lines`;
  if (oldGap > 0) text += ` · Base ${range(oldFrom, after.oldStart - 1)}`;
  if (newGap > 0) text += ` · Current ${range(newFrom, after.newStart - 1)}`;
  return text;
}
