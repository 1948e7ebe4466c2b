// The Markdown subset renderer both pages load (app/web/shared.mjs), in node: what each mark
// becomes, hostile input kept as text, and the split the streamed answer relies on.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { escapeHtml, renderInline, renderMarkdown, shortTitle } from "../../app/web/shared.mjs";

const ALLOWED = new Set(["p", "br", "strong", "em", "code", "ul", "ol", "li", "h2", "h3", "h4"]);
const VOID = new Set(["br"]);

// Every tag of `html` is an allowed one, without attributes but an ordered list's start, and
// tags nest properly. Returns the number of tags.
function checkWellFormed(html, label) {
  const stack = [];
  let tags = 0;
  for (const m of html.matchAll(/<(\/?)([^\s>\/]+)([^>]*)>/g)) {
    const [, closing, name, attrs] = m;
    tags++;
    assert.ok(ALLOWED.has(name), `${label}: <${name}> in ${html.slice(0, 200)}`);
    if (attrs) assert.match(attrs, /^ start="\d{1,9}"$/, `${label}: attributes ${attrs}`);
    if (attrs) assert.equal(name, "ol", label);
    if (VOID.has(name)) continue;
    if (closing) assert.equal(stack.pop(), name, `${label}: </${name}> closes another element`);
    else stack.push(name);
  }
  assert.deepEqual(stack, [], `${label}: left open`);
  // Outside tags no "<" or ">" is left: everything else was escaped.
  assert.doesNotMatch(html.replace(/<[^>]*>/g, ""), /[<>]/, label);
  return tags;
}

describe("markdown subset", () => {
  test("each mark becomes its element", () => {
    const cases = [
      ["plain", "<p>plain</p>"],
      ["**bold** and *italics* and _also_", "<p><strong>bold</strong> and <em>italics</em> and <em>also</em></p>"],
      ["***both***", "<p><strong><em>both</em></strong></p>"],
      ["**a *b* c**", "<p><strong>a <em>b</em> c</strong></p>"],
      ["`x < y` and **`code`**", "<p><code>x &lt; y</code> and <strong><code>code</code></strong></p>"],
      ["line one\nline two\n\nnext", "<p>line one<br>line two</p>\n<p>next</p>"],
      ["# Top\n## Second\n##### Deep ##", "<h2>Top</h2>\n<h2>Second</h2>\n<h4>Deep</h4>"],
      ["- one\n- **two**\n  carried on\n\n3. three\n4. four", "<ul><li>one</li><li><strong>two</strong><br>carried on</li></ul>\n<ol start=\"3\"><li>three</li><li>four</li></ol>"],
      ["1) first\n* other kind", "<ol><li>first</li></ol>\n<ul><li>other kind</li></ul>"],
      ["Traveler,\n\n**Guiding Question:** What does the pond keep?", "<p>Traveler,</p>\n<p><strong>Guiding Question:</strong> What does the pond keep?</p>"],
      // Marks that do not pair, or sit inside words, stay text.
      ["2 * 3 * 4 and snake_case_name", "<p>2 * 3 * 4 and snake_case_name</p>"],
      ["**open only", "<p>**open only</p>"],
      ["*a **b* c**", "<p><em>a **b</em> c**</p>"],
      ["a ` lone tick", "<p>a ` lone tick</p>"],
      ["#hashtag and # alone\n#", "<p>#hashtag and # alone<br>#</p>"],
      ["windows\r\nline\rends", "<p>windows<br>line<br>ends</p>"],
    ];
    for (const [input, html] of cases) {
      assert.equal(renderMarkdown(input), html, JSON.stringify(input));
      checkWellFormed(renderMarkdown(input), JSON.stringify(input));
    }
  });

  test("markup, links and attributes stay visible text", () => {
    const cases = [
      ["<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"],
      ['<img src="x" onerror="alert(1)">', "<p>&lt;img src=&quot;x&quot; onerror=&quot;alert(1)&quot;&gt;</p>"],
      ["[click](javascript:alert(1)) ![i](x.png) <https://x.example>", "<p>[click](javascript:alert(1)) ![i](x.png) &lt;https://x.example&gt;</p>"],
      ["**<b>bold tag</b>**", "<p><strong>&lt;b&gt;bold tag&lt;/b&gt;</strong></p>"],
      ["`<script>`", "<p><code>&lt;script&gt;</code></p>"],
      ["# <script>x</script>", "<h2>&lt;script&gt;x&lt;/script&gt;</h2>"],
      ["- ' onmouseover='x", "<ul><li>&#39; onmouseover=&#39;x</li></ul>"],
      ["&lt; stays &amp; as typed", "<p>&amp;lt; stays &amp;amp; as typed</p>"],
      ["> quoted\n---\n| a | b |", "<p>&gt; quoted<br>---<br>| a | b |</p>"],
    ];
    for (const [input, html] of cases) assert.equal(renderMarkdown(input), html, JSON.stringify(input));
    assert.equal(renderInline("<i>x</i> *y*"), "&lt;i&gt;x&lt;/i&gt; <em>y</em>");
    assert.equal(escapeHtml(`<a href="x" title='y'>&`), "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;");
  });

  test("input nested a thousand deep stays flat, escaped and proportionate", () => {
    const deep = 1000;
    const cases = {
      quotes: "> ".repeat(deep) + "x",
      lists: "- ".repeat(deep) + "x",
      indented: Array.from({ length: deep }, (_, i) => " ".repeat(i) + "- item " + i).join("\n"),
      numbered: "1. ".repeat(deep) + "x",
      stars: "*".repeat(deep) + "x" + "*".repeat(deep),
      strongRuns: "**a ".repeat(deep) + "b" + " c**".repeat(deep),
      alternating: "**a *b ".repeat(deep) + "c",
      underscores: "_a __b ".repeat(deep),
      brackets: "[".repeat(deep) + "x" + "](y)".repeat(deep),
      ticks: "`".repeat(deep) + "x" + "`".repeat(deep),
      tags: "<div>".repeat(deep) + "x" + "</div>".repeat(deep),
      headings: "#".repeat(deep) + " x",
      mixed: Array.from({ length: deep }, (_, i) => ["# h", "- *i*", "**b**", "", "`c`", "1. n"][i % 6]).join("\n"),
    };
    for (const [label, input] of Object.entries(cases)) {
      const html = renderMarkdown(input);
      checkWellFormed(html, label);
      // Escaping at most sextuples a character ("'" -> "&#39;" is 5); tags add a bounded amount per line.
      assert.ok(html.length <= 6 * input.length + 40 * (input.split("\n").length + 1), `${label}: ${html.length} for ${input.length}`);
      assert.doesNotMatch(html, /<(ul|ol)>(?:(?!<\/\1>).)*<(ul|ol)>/s, `${label}: a list inside a list`);
    }
    // Each line of the indented list is an item of one flat list.
    assert.equal((renderMarkdown(cases.indented).match(/<li>/g) || []).length, deep);
  });

  test("a text renders the same whole or split at a blank line", () => {
    // The streamed answer renders finished blocks once and only the text after the last blank
    // line again; that needs the two halves to render as the whole does.
    const texts = [
      "Traveler,\n\nThe **lantern keepers**\nguard the pond.\n\n- one\n- two\n\n1. a\n2. b\n\n## More\ntext *here*",
      "- item\n  carried\n\n  indented paragraph\n\n**bold\n\nacross** blocks",
      "a\n\n\n\nb\n\n",
    ];
    const joined = (html) => html.replace(/>\n</g, "><");
    for (const text of texts) {
      for (let cut = text.indexOf("\n\n"); cut >= 0; cut = text.indexOf("\n\n", cut + 1)) {
        const split = renderMarkdown(text.slice(0, cut)) + renderMarkdown(text.slice(cut + 2));
        assert.equal(joined(split), joined(renderMarkdown(text)), `${JSON.stringify(text)} cut at ${cut}`);
      }
    }
  });

  test("long titles are cut by characters, not code units", () => {
    assert.equal(shortTitle("short"), "short");
    const long = "🍃".repeat(2000);
    assert.equal(shortTitle(long), "🍃".repeat(160) + "…");
    assert.equal(shortTitle("abcdef", 3), "abc…");
  });
});
