/*
 * Builds the /docs page by splicing the compact JSON description between a fixed HTML head and
 * tail. The description becomes the text of a script element of type application/json. The tail's
 * inline script parses it, groups the operations under their first tag and renders each one as a
 * collapsible block with its security headers, parameters, request body and responses. Colours
 * come from CSS variables that switch with the browser's light or dark preference.
 */
#include "apidoc/docs_page.h"

#include <string_view>

namespace sg::apidoc {
namespace {

// Everything up to and including the opening tag of the data element, so the JSON appended next
// becomes that element's text. The .desc class keeps the line breaks of long operation
// descriptions through white-space: pre-line.
constexpr std::string_view kHead = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="data:,">
<title>API</title>
<style>
  :root { --bg: #f6f4ef; --fg: #1f2328; --muted: #6a6f76; --card: #fff; --line: #ddd8cc; --accent: #2f5d62; }
  @media (prefers-color-scheme: dark) { :root { --bg: #16191d; --fg: #e8e6e1; --muted: #9aa0a6; --card: #1f2328; --line: #33383f; --accent: #7fb7bd; } }
  * { box-sizing: border-box; }
  body { margin: 0; background: var(--bg); color: var(--fg); font: 15px/1.5 system-ui, sans-serif; }
  main { max-width: 60rem; margin: 0 auto; padding: 1.25rem 1rem 3rem; }
  h1 { font-size: 1.4rem; margin: 0; } h2 { font-size: 1.1rem; margin: 1.5rem 0 .5rem; text-transform: capitalize; }
  .sub { color: var(--muted); }
  .desc { white-space: pre-line; }
  details { background: var(--card); border: 1px solid var(--line); border-radius: .6rem; margin: .5rem 0; padding: .5rem .8rem; }
  summary { cursor: pointer; display: flex; gap: .6rem; align-items: baseline; flex-wrap: wrap; }
  .m { font: 600 .8rem ui-monospace, monospace; text-transform: uppercase; color: #fff; background: var(--accent); border-radius: .3rem; padding: .05rem .45rem; }
  code, pre { font: .85rem ui-monospace, monospace; } pre { white-space: pre-wrap; overflow-wrap: anywhere; margin: .3rem 0; }
  table { border-collapse: collapse; width: 100%; margin: .3rem 0; } td, th { text-align: left; border-top: 1px solid var(--line); padding: .25rem .4rem; vertical-align: top; }
  h3 { font-size: .9rem; margin: .7rem 0 .2rem; color: var(--muted); }
</style>
</head>
<body>
<main id="doc"><p>Loading the description…</p></main>
<script type="application/json" id="description">)HTML";

// Closes the data element, then reads it back with JSON.parse. el() sets textContent, so no text
// from the description is ever parsed as HTML. resolve() follows only local #/components/schemas
// references, using the last path segment, and an unknown name gives an empty schema. An operation
// with no tags is listed under "other". For a request body or a response, only the first media
// type is shown.
constexpr std::string_view kTail = R"HTML(</script>
<script>
(function () {
  "use strict";
  var d = JSON.parse(document.getElementById("description").textContent);
  var root = document.getElementById("doc");
  function el(tag, text, cls) { var e = document.createElement(tag); if (text !== undefined) e.textContent = text; if (cls) e.className = cls; return e; }
  function resolve(s) {
    if (s && s.$ref) return d.components.schemas[s.$ref.split("/").pop()] || {};
    return s || {};
  }
  function typeOf(s) {
    if (s.$ref) return s.$ref.split("/").pop();
    if (s.type === "array") return "array of " + typeOf(s.items || {});
    return [].concat(s.type || "any").join(" | ");
  }
  function schemaBlock(s) {
    var name = s.$ref ? s.$ref.split("/").pop() : "";
    var r = resolve(s);
    var box = el("div");
    if (name) box.appendChild(el("code", name));
    if (!r.properties) { box.appendChild(el("pre", typeOf(r) + (r.description ? " — " + r.description : ""))); return box; }
    var t = el("table");
    var req = r.required || [];
    Object.keys(r.properties).forEach(function (k) {
      var p = r.properties[k], tr = el("tr");
      tr.appendChild(el("td")).appendChild(el("code", k + (req.indexOf(k) >= 0 ? " *" : "")));
      tr.appendChild(el("td", typeOf(p) + (p.default !== undefined ? " = " + JSON.stringify(p.default) : "")));
      tr.appendChild(el("td", p.description || ""));
      t.appendChild(tr);
    });
    box.appendChild(t);
    return box;
  }
  root.innerHTML = "";
  document.title = d.info.title + " · API";
  root.appendChild(el("h1", d.info.title));
  root.appendChild(el("p", "OpenAPI " + d.openapi + " · version " + d.info.version + " · server " + d.servers.map(function (s) { return s.url; }).join(", "), "sub"));
  var link = el("a", "openapi.json"); link.href = "openapi.json";
  root.appendChild(el("p", "The description: ", "sub")).appendChild(link);
  var groups = {};
  Object.keys(d.paths).forEach(function (path) {
    Object.keys(d.paths[path]).forEach(function (method) {
      var op = d.paths[path][method], tag = (op.tags || ["other"])[0];
      (groups[tag] = groups[tag] || []).push([method, path, op]);
    });
  });
  Object.keys(groups).forEach(function (tag) {
    root.appendChild(el("h2", tag));
    groups[tag].forEach(function (g) {
      var op = g[2], det = el("details"), sum = el("summary");
      sum.appendChild(el("span", g[0], "m"));
      sum.appendChild(el("code", g[1]));
      sum.appendChild(el("span", op.summary || "", "sub"));
      det.appendChild(sum);
      if (op.description) det.appendChild(el("p", op.description, "desc"));
      (op.security || []).forEach(function (req) {
        Object.keys(req).forEach(function (k) {
          var sc = d.components.securitySchemes[k];
          det.appendChild(el("p", "Header " + sc.name + ": " + (sc.description || "")));
        });
      });
      if (op.parameters) {
        det.appendChild(el("h3", "Parameters"));
        var t = el("table");
        op.parameters.forEach(function (p) {
          var tr = el("tr");
          tr.appendChild(el("td")).appendChild(el("code", p.name));
          tr.appendChild(el("td", p.in + ", " + typeOf(p.schema) + (p.schema.default !== undefined ? " = " + JSON.stringify(p.schema.default) : "")));
          tr.appendChild(el("td", p.description || ""));
          t.appendChild(tr);
        });
        det.appendChild(t);
      }
      if (op.requestBody) {
        var bodyMedia = Object.keys(op.requestBody.content)[0];
        det.appendChild(el("h3", "Request body (" + bodyMedia + ")"));
        det.appendChild(schemaBlock(op.requestBody.content[bodyMedia].schema));
      }
      det.appendChild(el("h3", "Responses"));
      Object.keys(op.responses).forEach(function (code) {
        var resp = op.responses[code];
        det.appendChild(el("p")).appendChild(el("strong", code + " " + resp.description));
        if (resp.content) {
          var media = Object.keys(resp.content)[0];
          if (media !== "application/json") det.appendChild(el("p", media, "sub"));
          det.appendChild(schemaBlock(resp.content[media].schema));
        }
      });
      root.appendChild(det);
    });
  });
})();
</script>
</body>
</html>
)HTML";

}  // namespace

// Makes one pass over the compact dump. The result is the head, the escaped data and the tail, in
// that order.
std::string docs_page(const Json& description) {
  // "<" escaped so that no text of the description can close the script element.
  std::string data = json::dump_compact(description);
  // The 64 spare bytes absorb a few escapes. Each "<" grows by five bytes, so a description with
  // many of them simply reallocates.
  std::string safe;
  safe.reserve(data.size() + 64);
  for (char c : data) {
    if (c == '<') safe += "\\u003c";
    else safe += c;
  }
  std::string page;
  // Reserving the exact total means the three appends below never reallocate.
  page.reserve(kHead.size() + safe.size() + kTail.size());
  page.append(kHead).append(safe).append(kTail);
  return page;
}

}  // namespace sg::apidoc
