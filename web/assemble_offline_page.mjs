// Assembles the offline page: one HTML file that holds the page's style and
// script, and, as the worker's source, the module (built with its
// WebAssembly inlined) followed by worker.js, since a page opened from disk
// may load neither a script nor a .wasm file from beside it. Its
// Content-Security-Policy allows that one script and that one style by their
// hashes, its icon as a data: URL and a worker from a blob: URL, and
// nothing else.
//
//   node assemble_offline_page.mjs INDEX.html PAGE.css PAGE.js WORKER.js MODULE.js FAVICON.svg OUT.html
import {createHash} from 'node:crypto';
import {readFileSync, renameSync, writeFileSync} from 'node:fs';

const [index, css, script, worker, module, favicon, out] = process.argv.slice(2);
if (!out) {
  console.error('usage: node assemble_offline_page.mjs INDEX.html PAGE.css PAGE.js WORKER.js MODULE.js FAVICON.svg OUT.html');
  process.exit(2);
}

function Fail(message) {
  console.error(`assemble_offline_page: ${message}`);
  process.exit(1);
}

// Text inside a <script> or <style> element ends at the first "</script" or
// "</style" and changes meaning after "<!--", so none may occur in it.
function CheckInlinable(text, what) {
  for (const bad of ['</script', '</style', '<!--']) {
    if (text.toLowerCase().includes(bad)) Fail(`${what} holds "${bad}" and cannot be inlined`);
  }
  return text;
}

function Hash(text) {
  return `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
}

// Replaces the one occurrence of `from` in `html`.
function ReplaceOnce(html, from, to) {
  const at = html.indexOf(from);
  if (at < 0 || html.indexOf(from, at + 1) >= 0) Fail(`${index} must hold ${from} once`);
  return html.slice(0, at) + to + html.slice(at + from.length);
}

const style = CheckInlinable(readFileSync(css, 'utf8'), css);
const pageScript = CheckInlinable(readFileSync(script, 'utf8'), script);
const workerSource = CheckInlinable(
    `${readFileSync(module, 'utf8')}\n${readFileSync(worker, 'utf8')}`, `${module} and ${worker}`);

const policy = [
  "default-src 'none'",
  `script-src ${Hash(pageScript)} 'wasm-unsafe-eval'`,
  `style-src ${Hash(style)}`,
  'img-src data:',
  'worker-src blob:',
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');

let html = readFileSync(index, 'utf8');
html = html.replace(/<meta http-equiv="Content-Security-Policy" content="[^"]*">/,
    () => `<meta http-equiv="Content-Security-Policy" content="${policy}">`);
if (!html.includes(policy)) Fail(`${index} holds no Content-Security-Policy to replace`);
const icon = `data:image/svg+xml;base64,${readFileSync(favicon).toString('base64')}`;
html = ReplaceOnce(html, 'href="favicon.svg"', `href="${icon}"`);
html = ReplaceOnce(html, '<link rel="stylesheet" href="page.css">', `<style>${style}</style>`);
// The page's script runs once the document is parsed, as the deferred one
// does: it stands at the end of the body, after the worker's source.
html = ReplaceOnce(html, '<script src="page.js" defer></script>\n', '');
html = ReplaceOnce(html, '</body>',
    `<script type="text/plain" id="worker-source">${workerSource}</script>\n` +
    `<script>${pageScript}</script>\n</body>`);

// Written beside its final name and renamed, so that a build stopped half
// way leaves no half page for the next build to take as made.
writeFileSync(`${out}.part`, html);
renameSync(`${out}.part`, out);
