import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { Markdown } from "./Markdown";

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
