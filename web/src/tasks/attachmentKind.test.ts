import { describe, expect, it } from "vitest";
import { attachmentKind, attachmentKindNotice } from "./attachmentKind";
import { formatBytes } from "./format";

describe("attachment kinds", () => {
  it.each([
    ["application/octet-stream", "Dockerfile", "text"],
    ["text/plain", "notes.md", "markdown"],
    ["", "clip.mov", "video"],
    ["Video/MP4; codecs=avc1", "x.bin", "video"],
    ["audio/mpeg", "song", "audio"],
    ["", "take.FLAC", "audio"],
    ["application/gzip", "dump", "archive"],
    ["", "bundle.tgz", "archive"],
    ["image/png", "shot.md", "markdown"],
    ["image/svg+xml", "logo.svg", "image"],
    ["application/vnd.api+json", "x", "text"],
    ["application/octet-stream", "dir/LICENSE", "text"],
    ["application/octet-stream", "main.rs", "text"],
    ["application/pdf", "paper.pdf", "binary"],
    [null, null, "binary"],
  ])("%s %s is %s", (mediaType, fileName, kind) => {
    expect(attachmentKind(mediaType, fileName)).toBe(kind);
  });

  it("names what cannot be previewed", () => {
    expect(attachmentKindNotice("audio").label).toBe("Audio attachment");
    expect(attachmentKindNotice("archive").description).toMatch(/^Archives are stored/);
    expect(attachmentKindNotice("video")).toEqual({ label: "Attachment", description: "Download this attachment to inspect it locally." });
  });

  it.each([
    [0, "0 B"], [-3, "0 B"], [Number.NaN, "0 B"], [512, "512 B"], [1536, "1.5 KB"], [10240, "10 KB"], [1048576, "1 MB"], [5 * 1024 ** 5, "5120 TB"],
  ])("%s bytes read %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});
