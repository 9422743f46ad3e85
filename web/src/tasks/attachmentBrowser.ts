// The attachment browser's search: which attachments a query finds, in which order, and the line each row shows.
import { scoreText } from "../palette/paletteModel";
import { attachmentKind } from "./attachmentKind";
import type { TaskAttachment } from "./taskRecords";

// Newest first, then by id.
export const newestFirst = (attachments: readonly TaskAttachment[]) =>
  [...attachments].sort((a, b) => b.createdAt.localeCompare(a.createdAt) || a.id.localeCompare(b.id));

const searchedTexts = (a: TaskAttachment) => [a.fileName, a.mediaType, a.caption ?? "", attachmentKind(a.mediaType, a.fileName), a.previewText ?? ""];

// An attachment is found when every word of the query occurs in one of its texts, or when the whole query matches
// one of them as closely as the palette asks (60 and up); the closest come first, then the newest.
export function searchAttachments(attachments: readonly TaskAttachment[], rawQuery: string): TaskAttachment[] {
  const ordered = newestFirst(attachments);
  const query = rawQuery.trim().toLowerCase();
  if (!query) return ordered;
  const words = query.split(/\s+/);
  return ordered
    .map((attachment, index) => {
      const texts = searchedTexts(attachment).map((t) => t.toLowerCase());
      const score = Math.max(0, ...texts.map((t) => scoreText(query, t) ?? 0));
      const everyWord = words.every((w) => texts.some((t) => t.includes(w)));
      return { attachment, index, score, found: everyWord || score >= 60 };
    })
    .filter((row) => row.found)
    .sort((a, b) => b.score - a.score || a.index - b.index)
    .map((row) => row.attachment);
}

export const excerptLength = 140;

// A row's second line: the caption, else the start of the preview text.
export function attachmentExcerpt(a: TaskAttachment): string | null {
  if (a.caption?.trim()) return a.caption.trim();
  const preview = (a.previewText ?? "").replace(/\s+/g, " ").trim();
  return preview ? preview.slice(0, excerptLength) : null;
}
