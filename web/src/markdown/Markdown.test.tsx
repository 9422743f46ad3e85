import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { highlightCode, Markdown } from "./Markdown";

const render = (text: string) => renderToStaticMarkup(<Markdown text={text} />);

describe("agent text as Markdown", () => {
  it("shows raw HTML as text, inline and as a block", () => {
    const html = render('Hello <img src=x onerror="alert(1)"> there\n\n<script>alert(2)</script>\n');
    expect(html).not.toMatch(/<script|<img/);
    expect(html).toContain("&lt;script&gt;alert(2)&lt;/script&gt;");
    expect(html).toContain("&lt;img src=x onerror=");
  });

  it("keeps only http(s) and mailto links and images", () => {
    const html = render(
      "[a](https://example.com) [b](javascript:alert(1)) [c](mailto:x@example.com) [d](/invoke)\n\n" +
        "![ok](https://example.com/p.png) ![bad](data:image/png;base64,AAAA) ![mail](mailto:x@example.com)\n\n" +
        "<javascript:alert(3)> and www.example.org",
    );
    expect(html).toContain('href="https://example.com/"');
    expect(html).toContain('href="mailto:x@example.com"');
    expect(html).toContain('src="https://example.com/p.png"');
    expect(html).not.toMatch(/(href|src)="(javascript|data|\/invoke)/);
    expect(html).not.toMatch(/src="mailto/);
    expect(html).toContain('href="http://www.example.org/"');
    expect(html).toContain("[bad]");
  });

  it("highlights fenced code, escaping it, and renders tables", () => {
    const html = render("```ts\nconst a = '<b>';\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
    expect(html).toContain('class="hljs language-ts"');
    expect(html).toContain("&lt;b&gt;");
    expect(html).not.toContain("<b>");
    expect(html).toContain("<table>");
  });
});

describe("linked text runs", () => {
  // Links every "@word" whose word is known, drawn as <a data-to=...>.
  const known = new Set(["ann", "bob"]);
  const linker = {
    split: (text: string) =>
      text.split(/(@\w+)/).filter(Boolean).map((part) => (part.startsWith("@") && known.has(part.slice(1)) ? { text: part, target: part.slice(1) } : part)),
    render: (target: string, text: string) => <a data-to={target}>{text.toUpperCase()}</a>,
  };
  const linked = (text: string) => renderToStaticMarkup(<Markdown text={text} linker={linker} />);

  it("links mentions in text, also inside emphasis and lists, and leaves unknown ones as text", () => {
    const html = linked("Ask @ann and *@bob*, not @carl.\n\n- @ann again");
    expect(html).toContain('Ask <a data-to="ann">@ANN</a> and <em><a data-to="bob">@BOB</a></em>, not @carl.');
    expect(html).toContain('<li><a data-to="ann">@ANN</a> again</li>');
  });

  it("leaves code, links and raw HTML alone", () => {
    const html = linked("`@ann` [see @bob](https://example.com) <b>@ann</b>\n\n```\n@bob\n```");
    expect(html).toContain("<code>@ann</code>");
    expect(html).toContain('rel="noopener noreferrer">see @bob</a>');
    expect(html).not.toContain('data-to="bob"');
    // Raw HTML stays text, and the mention inside it is linked as text is.
    expect(html).toContain('&lt;b&gt;<a data-to="ann">@ANN</a>&lt;/b&gt;');
    expect(html).not.toContain("<b>");
  });

  it("never links inside the text of a raw HTML tag or block", () => {
    const html = linked('<span title="@ann">x</span>\n\n<div>\n@bob\n</div>\n');
    expect(html).not.toContain("data-to");
    expect(html).toContain("&lt;span title=&quot;@ann&quot;&gt;");
    expect(html).toContain("@bob");
  });
});

describe("code blocks captioned by their language", () => {
  it.each([
    ["a given language the highlighter knows", "SELECT 1", "sql", "sql", true],
    ["an unknown given language is not guessed over", "plain words\nmore words", "klingon", "klingon", false],
    ["prose with colons is no style sheet", "read tool result:\nHello world\nwith: some things", null, "text", false],
    ["a tool call over JSON arguments", 'Tool call: write\n{\n  "path": "a.txt",\n  "content": "hi"\n}', null, "text", false],
    ["a clear program is detected", "#include <vector>\nint main() {\n  std::vector<int> v;\n  return 0;\n}", null, "cpp", true],
  ])("%s", (_name, code, language, caption, highlighted) => {
    const drawn = highlightCode(code, language);
    expect(drawn.language).toBe(caption);
    expect(drawn.html !== null).toBe(highlighted);
  });

  it("escapes markup in highlighted code", () => {
    const drawn = highlightCode('<img src=x onerror="alert(1)">', "xml");
    expect(drawn.html).not.toContain("<img");
    expect(drawn.html).toContain("&lt;");
  });
});
