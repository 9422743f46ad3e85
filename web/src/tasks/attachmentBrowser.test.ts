import { describe, expect, it } from "vitest";
import { attachmentExcerpt, searchAttachments } from "./attachmentBrowser";
import type { TaskAttachment } from "./taskRecords";

const at = (id: string, fileName: string, mediaType: string, createdAt: string, more: Partial<TaskAttachment> = {}): TaskAttachment => ({
  id, taskId: "t", fileName, mediaType, byteSize: 10, createdAt, ...more,
});
const attachments = [
  at("a1", "release-notes.md", "text/markdown", "2026-01-01T00:00:00Z", { previewText: "# Release\n\nThe board ships with tag chips." }),
  at("a2", "screenshot.png", "image/png", "2026-01-03T00:00:00Z", { caption: "Board after the release" }),
  at("a3", "notes.txt", "text/plain", "2026-01-02T00:00:00Z", { previewText: "Loose notes" }),
  at("a0", "board.zip", "application/zip", "2026-01-02T00:00:00Z"),
];
const ids = (query: string) => searchAttachments(attachments, query).map((a) => a.id);

describe("the attachment browser's search", () => {
  it("lists everything newest first, then by id, without a query", () => {
    expect(ids("  ")).toEqual(["a2", "a0", "a3", "a1"]);
  });

  it.each([
    // A name that starts with the query ranks above texts that hold it further in.
    ["board", ["a0", "a2", "a1"]],
    // Every word somewhere in the attachment's texts: caption and name, preview and kind. The whole query's
    // scattered letters in the preview put a1 first.
    ["release board", ["a1", "a2"]],
    ["chips markdown", ["a1"]],
    ["archive", ["a0"]],
    ["zip", ["a0"]],
    // Scattered letters alone score below 60: no match.
    ["rlnts", []],
  ])("%j finds %j", (query, expected) => {
    expect(ids(query)).toEqual(expected);
  });

  it("shows the caption, else the start of the preview text, on a row", () => {
    expect(attachmentExcerpt(attachments[1])).toBe("Board after the release");
    expect(attachmentExcerpt(attachments[0])).toBe("# Release The board ships with tag chips.");
    expect(attachmentExcerpt(at("x", "long.txt", "text/plain", "", { previewText: "y".repeat(300) }))).toHaveLength(140);
    expect(attachmentExcerpt(attachments[3])).toBeNull();
  });
});
