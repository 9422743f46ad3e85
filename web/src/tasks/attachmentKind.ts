// What an attachment's preview can be, decided from its media type and file name.
export type AttachmentKind = "markdown" | "image" | "video" | "audio" | "archive" | "text" | "binary";

const markdownTypes = new Set(["text/markdown", "text/x-markdown", "application/markdown", "application/x-markdown"]);
const archiveTypes = new Set([
  "application/zip", "application/x-zip-compressed", "application/x-tar", "application/gzip", "application/x-gzip",
  "application/x-7z-compressed", "application/vnd.rar", "application/x-rar-compressed", "application/x-bzip2",
  "application/x-xz", "application/zstd",
]);
const textTypes = new Set([
  "application/json", "application/ld+json", "application/javascript", "application/x-javascript", "application/typescript",
  "application/xml", "application/rss+xml", "application/atom+xml", "application/x-sh", "application/x-shellscript",
  "application/sql", "application/graphql", "application/yaml", "application/x-yaml", "application/toml", "application/x-toml",
]);
const textNames = new Set(["dockerfile", "makefile", "justfile", "procfile", "gemfile", "rakefile", "brewfile", "podfile", "readme", "license"]);
const extensions = (list: string) => list.split(" ");
const markdownExtensions = extensions(".md .markdown .mdown .mkd .mdx");
const videoExtensions = extensions(".mp4 .mov .m4v .webm .ogv .avi .mkv");
const audioExtensions = extensions(".wav .mp3 .m4a .aac .ogg .flac");
const archiveExtensions = extensions(".zip .tar .tgz .gz .bz2 .xz .7z .rar");
const textExtensions = extensions(
  ".txt .md .markdown .log .csv .tsv .json .jsonc .yaml .yml .toml .ini .conf .cfg .env .gitignore .editorconfig .npmrc " +
    ".js .jsx .mjs .cjs .ts .tsx .mts .cts .py .rb .go .rs .java .kt .swift .c .h .cpp .cxx .cc .hpp .cs .php .sh .bash " +
    ".zsh .fish .ps1 .xml .html .css .scss .less .sql .graphql .gql",
);

export function attachmentKind(mediaType: string | null | undefined, fileName: string | null | undefined): AttachmentKind {
  const type = (mediaType ?? "").split(";")[0].trim().toLowerCase();
  const name = (fileName ?? "").split(/[\\/]/).pop()!.trim().toLowerCase();
  const endsIn = (list: string[]) => list.some((ext) => name.endsWith(ext));
  if (markdownTypes.has(type) || endsIn(markdownExtensions)) return "markdown";
  if (type.startsWith("image/")) return "image";
  if (type.startsWith("video/") || endsIn(videoExtensions)) return "video";
  if (type.startsWith("audio/") || endsIn(audioExtensions)) return "audio";
  if (archiveTypes.has(type) || endsIn(archiveExtensions)) return "archive";
  if (type.startsWith("text/") || textTypes.has(type) || /\+(json|xml|yaml)$/.test(type) || textNames.has(name) || endsIn(textExtensions)) return "text";
  return "binary";
}

// The label and description shown in place of a preview.
export function attachmentKindNotice(kind: AttachmentKind): { label: string; description: string } {
  if (kind === "audio") return { label: "Audio attachment", description: "Preview is intentionally skipped for audio files here. Download the file to listen locally." };
  if (kind === "archive") return { label: "Archive attachment", description: "Archives are stored and downloadable as-is. Download the file to inspect its contents locally." };
  if (kind === "binary") return { label: "Binary attachment", description: "This file type is stored without inline preview. Download it to inspect the original bytes locally." };
  return { label: "Attachment", description: "Download this attachment to inspect it locally." };
}
