// Agent and note text as Markdown: GitHub-flavoured, raw HTML shown as the text it is, links and images only to
// http(s) and mailto addresses, code highlighted by highlight.js (which escapes what it is given).
import type { ComponentProps } from "react";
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
}

// Raw HTML in the source becomes a text node with the same characters, so it is seen, never run.
function remarkHtmlAsText() {
  const visit = (node: MdNode) => {
    if (node.type === "html") node.type = "text";
    node.children?.forEach(visit);
  };
  return (tree: MdNode) => visit(tree);
}

function highlighted(code: string, language: string | null): string | null {
  if (!language || !hljs.getLanguage(language)) return null;
  return hljs.highlight(code, { language, ignoreIllegals: true }).value;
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

export function Markdown({ text, className = "" }: { text: string } & Pick<ComponentProps<"div">, "className">) {
  return (
    <div className={`markdown ${className}`.trim()}>
      <ReactMarkdown remarkPlugins={[remarkGfm, remarkHtmlAsText]} urlTransform={(url) => url} components={components}>
        {text}
      </ReactMarkdown>
    </div>
  );
}

export default Markdown;
