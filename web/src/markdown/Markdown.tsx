// Agent and note text as Markdown: GitHub-flavoured, raw HTML shown as the text it is, links and images only to
// http(s) and mailto addresses, code highlighted by highlight.js (which escapes what it is given).
import { useEffect, useMemo, useRef, useState, type ComponentProps, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import hljs from "highlight.js/lib/core";
import bash from "highlight.js/lib/languages/bash";
import cpp from "highlight.js/lib/languages/cpp";
import css from "highlight.js/lib/languages/css";
import diff from "highlight.js/lib/languages/diff";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import markdown from "highlight.js/lib/languages/markdown";
import python from "highlight.js/lib/languages/python";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";
import { safeMarkdownUrl } from "./safeUrl";
import "../styles/markdown.css";

const languages = { bash, cpp, css, diff, javascript, json, markdown, python, sql, typescript, xml, yaml };
for (const [name, language] of Object.entries(languages)) hljs.registerLanguage(name, language);
hljs.registerAliases(["sh", "shell", "zsh"], { languageName: "bash" });
hljs.registerAliases(["ts", "tsx"], { languageName: "typescript" });
hljs.registerAliases(["js", "jsx", "mjs"], { languageName: "javascript" });
hljs.registerAliases(["html", "svg"], { languageName: "xml" });
hljs.registerAliases(["c++", "hpp", "h", "c"], { languageName: "cpp" });
hljs.registerAliases(["py"], { languageName: "python" });
hljs.registerAliases(["yml"], { languageName: "yaml" });

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
  data?: unknown;
}

const rawHtml = "tessellarRawHtml";

// Raw HTML in the source becomes a text node with the same characters, so it is seen, never run. It stays marked,
// so that nothing inside a tag's text is taken for a link.
function remarkHtmlAsText() {
  const visit = (node: MdNode) => {
    if (node.type === "html") {
      node.type = "text";
      node.data = { ...(node.data as object | undefined), [rawHtml]: true };
    }
    node.children?.forEach(visit);
  };
  return (tree: MdNode) => visit(tree);
}

// Cuts a text run into plain text and linked pieces; `render` draws one linked piece.
export interface TextLinker<T> {
  split: (text: string) => (string | { text: string; target: T })[];
  render: (target: T, text: string) => ReactNode;
}

const linkTag = "tessellar-text-link";

// Text runs outside links and code are cut by the linker; each linked piece becomes an element that only this
// plugin makes (raw HTML is text), carrying the index of its target in `found`.
function remarkTextLinks(options: { linker: TextLinker<unknown>; found: unknown[] }) {
  const visit = (node: MdNode) => {
    if (!node.children || node.type === "link" || node.type === "linkReference") return;
    node.children = node.children.flatMap((child) => {
      if (child.type !== "text" || !child.value || (child.data as Record<string, unknown> | undefined)?.[rawHtml]) {
        visit(child);
        return [child];
      }
      const pieces = options.linker.split(child.value);
      if (pieces.length === 1 && typeof pieces[0] === "string") return [child];
      return pieces.map((piece) => {
        if (typeof piece === "string") return { type: "text", value: piece };
        options.found.push(piece.target);
        return {
          type: "textLink",
          children: [{ type: "text", value: piece.text }],
          data: { hName: linkTag, hProperties: { dataIndex: options.found.length - 1 } },
        } as MdNode;
      });
    });
  };
  // A parse starts the list afresh, so that the indices it hands out are its own.
  return (tree: MdNode) => {
    options.found.length = 0;
    visit(tree);
  };
}

function highlighted(code: string, language: string | null): string | null {
  if (!language || !hljs.getLanguage(language)) return null;
  return hljs.highlight(code, { language, ignoreIllegals: true }).value;
}

// Languages worth guessing for text that names none. Style sheets are left out: prose and log lines with colons
// and braces read as them to the highlighter.
const guessed = Object.keys(languages).filter((name) => name !== "css");
// Below this the highlighter's best guess is noise (plain prose scores 1 to 4 for some language).
const guessRelevance = 5;

// Code for a block captioned with its language: the given one when known, else a confident guess, else plain text
// (html null: draw the text as it is). The highlighter escapes what it is given.
export function highlightCode(code: string, language: string | null): { html: string | null; language: string } {
  if (!code) return { html: "", language: language ?? "text" };
  try {
    const given = highlighted(code, language);
    if (given !== null) return { html: given, language: language! };
    const auto = hljs.highlightAuto(code, guessed);
    if (auto.language && auto.relevance >= guessRelevance) return { html: auto.value, language: auto.language };
  } catch {
    // Drawn as plain text below.
  }
  return { html: null, language: language ?? "text" };
}

const components: Components = {
  a({ href, children, node: _node, ...rest }) {
    const safe = safeMarkdownUrl(href);
    if (!safe) return <span className="md-unsafe-link">{children}</span>;
    return (
      <a {...rest} href={safe} target="_blank" rel="noopener noreferrer">
        {children}
      </a>
    );
  },
  img({ src, alt, node: _node }) {
    const safe = typeof src === "string" ? safeMarkdownUrl(src) : null;
    if (!safe || safe.startsWith("mailto:")) return <span className="md-unsafe-link">{alt ? `[${alt}]` : "[image]"}</span>;
    return <img src={safe} alt={alt ?? ""} loading="lazy" referrerPolicy="no-referrer" />;
  },
  code({ className, children, node: _node, ...rest }) {
    const language = /language-([\w+-]+)/.exec(className ?? "")?.[1]?.toLowerCase() ?? null;
    const text = String(children ?? "");
    const html = text.includes("\n") || language ? highlighted(text.replace(/\n$/, ""), language) : null;
    if (html !== null) return <code className={`hljs language-${language}`} dangerouslySetInnerHTML={{ __html: html }} />;
    return (
      <code className={className} {...rest}>
        {children}
      </code>
    );
  },
};

const plainPlugins = [remarkGfm, remarkHtmlAsText];

const keepUrl = (url: string) => url;

// How often a text that keeps changing (a reply streaming in, a note being typed) is parsed again.
const redrawMs = 120;

// The text to draw: a change after a quiet spell at once, then at most one every `redrawMs`, the latest always drawn
// in the end. Each parse reads the whole text, so parsing at every streamed piece of a reply costs the square of its
// length (a 12 KB reply in 12-byte pieces was a thousand parses of 6 KB on average).
function useSettledText(text: string): string {
  const [shown, setShown] = useState(text);
  const drawnAt = useRef(0);
  useEffect(() => {
    if (text === shown) return;
    const show = () => {
      drawnAt.current = performance.now();
      setShown(text);
    };
    const wait = drawnAt.current + redrawMs - performance.now();
    if (wait <= 0) return show();
    const timer = setTimeout(show, wait);
    return () => clearTimeout(timer);
  }, [text, shown]);
  return shown;
}

export function Markdown<T>({ text: latest, className = "", linker }: { text: string; linker?: TextLinker<T> } & Pick<ComponentProps<"div">, "className">) {
  const text = useSettledText(latest);
  // The plugin fills the list while the text is parsed, and the link elements drawn right after read it back.
  const found = useRef<T[]>([]);
  const drawn = useMemo(
    () =>
      linker
        ? ({
            ...components,
            [linkTag]: ({ "data-index": index, children }: { "data-index"?: string | number; children?: ReactNode }) => {
              const target = found.current[Number(index)];
              return target === undefined ? <>{children}</> : <>{linker.render(target, String(children ?? ""))}</>;
            },
          } as Components)
        : components,
    [linker],
  );
  // Parsing is most of what drawing Markdown costs: the text is parsed again only when it or its linker changes,
  // not whenever the view around it draws again (a live transcript or a task refetched draws often). The same
  // element lets React skip the parser's render.
  const tree = useMemo(() => {
    const list: T[] = [];
    found.current = list;
    const plugins = linker ? [...plainPlugins, [remarkTextLinks, { linker, found: list }] as const] : plainPlugins;
    return (
      <ReactMarkdown remarkPlugins={plugins as never} urlTransform={keepUrl} components={drawn}>
        {text}
      </ReactMarkdown>
    );
  }, [text, linker, drawn]);
  return <div className={`markdown ${className}`.trim()}>{tree}</div>;
}

export default Markdown;
