// The web page in a real browser: headless Chromium, driven by
// playwright-core, opens the page of the web build from a static server of
// this test's own on 127.0.0.1 and the offline page from file://, is given
// files through the file input and by a dropped DataTransfer, and every
// download, report and map cell is compared with what the native programs
// make of the same inputs. Everything it writes stands in one temporary
// folder under --scratch, removed at the end, but the screenshots under
// --artifacts.
//
// Status 0 passed, 1 failed, 77 skipped (a missing web build, Chromium or
// node_modules; under CI=true these fail instead).
import assert from 'node:assert/strict';
import {execFile} from 'node:child_process';
import {copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {createServer} from 'node:http';
import {extname, join, resolve} from 'node:path';
import {pathToFileURL} from 'node:url';
import {parseArgs} from 'node:util';
import {createRequire} from 'node:module';

const kProgramTimeoutMs = 60_000;
const kStepTimeoutMs = 60_000;

const {values: args} = parseArgs({
  options: {
    'web': {type: 'string'},
    'chromium': {type: 'string'},
    'trackloom': {type: 'string'},
    'trackloom-read': {type: 'string'},
    'make-inputs': {type: 'string'},
    'scratch': {type: 'string'},
    'artifacts': {type: 'string'},
  },
});

// The programs run in folders of their own: every path is made absolute.
for (const key of Object.keys(args)) args[key] = resolve(args[key]);

function Skip(reason) {
  if (process.env.CI === 'true') {
    console.error(`page_test: FAILED, CI needs ${reason}`);
    process.exit(1);
  }
  console.error(`page_test: SKIPPED: ${reason}`);
  process.exit(77);
}

// The served page's files and the offline page, as the web build leaves them.
const kServedFiles = ['index.html', 'favicon.svg', 'page.css', 'page.js', 'worker.js', 'trackloom.js', 'trackloom.wasm'];
const kOfflinePage = 'trackloom.html';
for (const name of [...kServedFiles, kOfflinePage]) {
  if (!existsSync(join(args.web, name))) {
    Skip(`the web build's ${join(args.web, name)}: build it with cmake --workflow --preset web`);
  }
}
if (!args.chromium || !existsSync(args.chromium)) Skip('Chromium: apt-get install chromium');
const scratch = mkdtempSync(join(args.scratch, 'page_test-'));
// Chromium and playwright keep their profiles, caches and downloads under
// TMPDIR, HOME and the XDG folders, which are the test's own folder.
const home = join(scratch, 'home');
mkdirSync(home);
for (const name of ['HOME', 'TMPDIR', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_DATA_HOME', 'XDG_RUNTIME_DIR']) {
  process.env[name] = home;
}
let chromium;
try {
  ({chromium} = createRequire(import.meta.url)('playwright-core'));
} catch {
  rmSync(scratch, {recursive: true, force: true});
  Skip('playwright-core: npm ci --prefix tests/web');
}
// ctest ends a test past its TIMEOUT with SIGTERM; the folder goes too.
process.on('SIGTERM', () => {
  rmSync(scratch, {recursive: true, force: true});
  process.exit(1);
});
mkdirSync(args.artifacts, {recursive: true});

function Run(program, programArgs, cwd) {
  return new Promise((resolve) => {
    execFile(program, programArgs, {cwd, timeout: kProgramTimeoutMs, encoding: 'buffer', killSignal: 'SIGKILL'},
        (error, stdout, stderr) => resolve({
          status: error ? (typeof error.code === 'number' ? error.code : -1) : 0,
          stdout: stdout.toString(), stderr: stderr.toString(),
        }));
  });
}

// A case that does not end within its time limit fails the test, naming
// the step it was at.
let g_step = '';
let g_clicked_again = 0;
function WithTimeout(promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no end after ${kStepTimeoutMs} ms, at ${g_step}`)),
        kStepTimeoutMs);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// ---- The inputs and what the native programs make of them ----------------

const inputs = join(scratch, 'inputs');
mkdirSync(inputs);
{
  const made = await Run(args['make-inputs'], [inputs, '26'], scratch);
  assert.equal(made.status, 0, made.stdout + made.stderr);
}
const disk = readFileSync(join(inputs, 'disk.dsk'));
function Put(name, bytes) {
  writeFileSync(join(inputs, name), bytes);
  return name;
}
// The four DSK variants, told apart by their size.
Put('bare.dsk', disk);
Put('Header.DSK', Buffer.concat([Buffer.alloc(256, 0x41), disk]));
Put('epilogue128.dsk', Buffer.concat([disk, Buffer.alloc(128, 0x77)]));
Put('epilogue4.dsk', Buffer.concat([disk, Buffer.alloc(4, 0x77)]));
// A name beyond ASCII reaches the module as UTF-8 and comes back.
Put('Disque été.dsk', disk);
// Files that are refused, each for its own reason.
Put('notes.txt', 'not a disk\n');
Put('short.dsk', disk.subarray(0, 1000));
Put('fake.hfe', 'hello\n');
Put('empty.dsk', '');
Put('empty.hfe', '');
Put('huge.hfe', Buffer.alloc(9 * 1024 * 1024));
Put('huge.aim', Buffer.alloc(9 * 1024 * 1024));

let nativeRuns = 0;
// Runs a program on a copy of `name` in a folder of its own, as the page's
// user would, and returns the run and the folder.
async function RunNative(program, programArgs, name) {
  const dir = join(scratch, 'native', String(nativeRuns++));
  mkdirSync(dir, {recursive: true});
  copyFileSync(join(inputs, name), join(dir, name));
  return {run: await Run(program, programArgs, dir), dir};
}

// What trackloom makes of `name`: {bytes, outputName} or {message}.
async function NativeConvert(name) {
  const {run, dir} = await RunNative(args.trackloom, [name, 'out.hfe'], name);
  if (run.status !== 0) {
    // Its last line, after the progress texts ("Reading  ... DSK ... ").
    const lines = run.stdout.trimEnd().split('\n');
    return {message: lines[lines.length - 1].split(' ... ').pop()};
  }
  const outputName = name.replace(/\.[^.]*$/, '.hfe');
  return {bytes: readFileSync(join(dir, outputName)), outputName};
}

// What trackloom-read makes of `name`, run in its folder without options,
// and with --map: {bytes, report, map, status} or {message, status}.
async function NativeRead(name) {
  const plain = await RunNative(args['trackloom-read'], ['--', name], name);
  if (plain.run.status === 2) {
    const prefix = `trackloom-read: ${name}: `;
    assert.ok(plain.run.stderr.startsWith(prefix), plain.run.stderr);
    return {status: 2, message: plain.run.stderr.slice(prefix.length).trimEnd()};
  }
  const mapped = await RunNative(args['trackloom-read'], ['--map', '--', name], name);
  const outputName = name.replace(/\.[^.]*$/, '.dsk');
  return {
    status: plain.run.status,
    bytes: readFileSync(join(plain.dir, outputName)),
    outputName,
    report: plain.run.stdout,
    map: mapped.run.stdout.slice(0, mapped.run.stdout.length - plain.run.stdout.length),
  };
}

const kHfeName = /\.hfe$/i;
const natives = new Map();
async function Native(name) {
  if (!natives.has(name)) {
    natives.set(name, await (kHfeName.test(name) ? NativeRead(name) : NativeConvert(name)));
  }
  return natives.get(name);
}

// ---- The static server ----------------------------------------------------

const kTypes = {
  '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'text/javascript',
  '.svg': 'image/svg+xml',
  '.wasm': 'application/wasm',
};
const served = [];
const server = createServer((request, response) => {
  served.push(request.url);
  const name = decodeURIComponent(new URL(request.url, 'http://x').pathname.slice(1));
  if (!kServedFiles.includes(name)) {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, {'Content-Type': kTypes[extname(name)]});
  response.end(readFileSync(join(args.web, name)));
});
// A second server, which no page may reach: the probe of the policy.
const elsewhere = [];
const other = createServer((request, response) => {
  elsewhere.push(request.url);
  response.writeHead(200, {'Access-Control-Allow-Origin': '*'}).end('reached');
});
const Listen = (s) => new Promise((resolve) => s.listen(0, '127.0.0.1', () => resolve(s.address().port)));
const port = await Listen(server);
const otherPort = await Listen(other);
const origin = `http://127.0.0.1:${port}`;

// ---- The browser ----------------------------------------------------------

const browser = await chromium.launch({
  executablePath: args.chromium,
  downloadsPath: join(scratch, 'downloads'),
  timeout: kStepTimeoutMs,
  env: process.env,
  args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
         '--no-first-run', '--disable-crash-reporter', '--disable-breakpad'],
});

async function OpenPage(url, viewport) {
  const context = await browser.newContext({acceptDownloads: true, viewport});
  context.setDefaultTimeout(kStepTimeoutMs);
  const requests = [];
  served.length = 0;
  context.on('request', (request) => requests.push(request.url()));
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]');
  return {context, page, requests, problems};
}

// A hidden file input of the test's own, outside the page's, that holds the
// files at `paths`: the page's script gets File objects from it.
async function Carrier(page, paths) {
  const carrier = await page.evaluateHandle(() => {
    const input = document.createElement('input');
    input.type = 'file';
    input.multiple = true;
    input.hidden = true;
    document.body.append(input);
    return input;
  });
  await carrier.setInputFiles(paths);
  return carrier;
}

// Gives the page `names` through its file input, or as a drop on its drop
// zone: a DragEvent whose DataTransfer holds the files.
async function Give(page, names, how) {
  g_step = `giving ${names.join(', ')} by ${how}`;
  const paths = names.map((name) => join(inputs, name));
  const before = await page.locator('#results > li').count();
  if (how === 'input') {
    await page.setInputFiles('#files', paths);
  } else {
    const carrier = await Carrier(page, paths);
    await carrier.evaluate((input) => {
      const dataTransfer = new DataTransfer();
      for (const file of input.files) dataTransfer.items.add(file);
      input.remove();
      document.getElementById('drop').dispatchEvent(
          new DragEvent('drop', {dataTransfer, bubbles: true, cancelable: true}));
    });
  }
  await page.waitForFunction((count) => document.querySelectorAll('#results > li').length === count,
      before + names.length);
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('Done'));
}

// Saves the output of the result for `name` through its link and returns
// its bytes and suggested name.
async function Download(page, name) {
  g_step = `the download of ${name}'s output`;
  const link = page.locator(`#results > li[data-name="${name}"] a.download`);
  const href = await link.getAttribute('href');
  // While Chromium still weighs the page's automatic downloads (it lets a
  // few through, then refuses them), it now and then drops the download of
  // a click too: the link is clicked again, a few times at the most.
  let download = null;
  for (let attempt = 0; attempt < 5 && !download; ++attempt) {
    if (attempt > 0) ++g_clicked_again;
    [download] = await Promise.all([
      page.waitForEvent('download', {predicate: (d) => d.url() === href, timeout: 5000}).catch(() => null),
      link.click(),
    ]);
  }
  assert.ok(download, `${name}: its link gave no download`);
  const path = await download.path();
  return {bytes: readFileSync(path), name: download.suggestedFilename()};
}

// The letter of each map cell, in the order of trackloom-read --map: one
// string of 21 + 21 letters per cylinder, read from the canvas's pixels by
// the colours of the legend.
async function MapLetters(page, name) {
  return page.locator(`#results > li[data-name="${name}"]`).evaluate((item) => {
    const colours = new Map();
    const probe = document.createElement('canvas').getContext('2d');
    for (const entry of item.querySelectorAll('.legend li')) {
      probe.fillStyle = getComputedStyle(entry.querySelector('.swatch')).backgroundColor;
      probe.fillRect(0, 0, 1, 1);
      colours.set(Array.from(probe.getImageData(0, 0, 1, 1).data.slice(0, 3)).join(','), entry.dataset.letter);
    }
    const canvas = item.querySelector('canvas.map');
    const w = Number(canvas.dataset.cellWidth);
    const h = Number(canvas.dataset.cellHeight);
    const gap = Number(canvas.dataset.sideGap);
    const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const rows = [];
    for (let c = 0; c < 80; ++c) {
      const sides = [];
      for (let side = 0; side < 2; ++side) {
        let letters = '';
        for (let s = 0; s < 21; ++s) {
          const x = side * (21 * w + gap) + s * w + (w >> 1);
          const y = c * h + (h >> 1);
          const at = (y * canvas.width + x) * 4;
          const rgb = `${pixels[at]},${pixels[at + 1]},${pixels[at + 2]}`;
          letters += colours.get(rgb) ?? '?';
        }
        sides.push(letters);
      }
      rows.push(sides);
    }
    return rows;
  });
}

// The cells of trackloom-read --map: its rows "  c  side0  side1".
function NativeMapLetters(map) {
  return map.split('\n').filter((line) => /^\s*\d+\s/.test(line))
      .map((line) => line.trim().split(/\s+/).slice(1));
}

// Checks the page's result for each of `names` against the native programs.
async function ExpectResults(page, names, {download = true} = {}) {
  for (const name of names) {
    g_step = `the native programs' run on ${name}`;
    const native = await Native(name);
    g_step = `the result for ${name}`;
    const item = page.locator(`#results > li[data-name="${name}"]`);
    assert.equal(await item.count(), 1, `${name}: one result`);
    if (native.message !== undefined) {
      assert.equal(await item.getAttribute('data-outcome'), 'refused', name);
      assert.equal(await item.locator('.why').textContent(), `${name}: ${native.message}`, name);
      continue;
    }
    if (await item.getAttribute('data-outcome') === 'refused') {
      assert.fail(`${name} was refused: ${await item.locator('.why').textContent()}`);
    }
    if (download) {
      const saved = await Download(page, name);
      assert.equal(saved.name, native.outputName, name);
      assert.ok(saved.bytes.equals(native.bytes), `${name}: the download differs from the native output`);
    }
    if (!kHfeName.test(name)) continue;
    assert.equal(await item.getAttribute('data-outcome'), native.status === 0 ? 'read' : 'damaged', name);
    assert.equal(await item.locator('pre.report').textContent(), native.report, `${name}: the report`);
    const good = /(\d+) of 3360 sectors good/.exec(native.report)[1];
    assert.equal(await item.locator('p.good').textContent(), `${good} of 3360 sectors good`, name);
    assert.deepEqual(await MapLetters(page, name), NativeMapLetters(native.map), `${name}: the map`);
  }
}

// The page's own files and the browser's own blob: and data: URLs are the
// only requests allowed, among those that the page made and those that the
// server was sent, the browser's own (its icon's) too.
function ExpectOnly(requests, allowed) {
  const others = requests.filter((url) => !/^(blob|data):/.test(url) && !allowed.includes(url));
  assert.deepEqual(others, [], 'requests beyond the page\'s own files');
  assert.deepEqual(served.filter((url) => !allowed.includes(`${origin}${url}`)), [],
      'files asked of the server beyond the page\'s own');
}

// The policy in force: a script of the page that asks for another origin is
// refused by the browser before any request leaves, the probe server sees
// nothing, and an inline script added to the page does not run.
async function ExpectPolicyInForce(page) {
  const outcome = await page.evaluate(async (url) => {
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    let reached = false;
    try {
      await fetch(url);
      reached = true;
    } catch {}
    // A script that the page did not ship does not run.
    const script = document.createElement('script');
    script.textContent = 'window.injected = true;';
    document.body.append(script);
    await new Promise((resolve) => setTimeout(resolve, 200));
    return {reached, violations, injected: window.injected === true};
  }, `http://127.0.0.1:${otherPort}/probe`);
  assert.equal(outcome.reached, false, 'a fetch of another origin went through');
  assert.equal(outcome.injected, false, 'an inline script that the page did not ship ran');
  assert.ok(outcome.violations.includes('connect-src'), `violations: ${outcome.violations}`);
  assert.ok(outcome.violations.includes('script-src-elem'), `violations: ${outcome.violations}`);
  assert.deepEqual(elsewhere, [], 'the probe server was reached');
}

// ---- The cases ------------------------------------------------------------

const kDamagedLetters = /[^.]/;
const cases = [
  ['served page: every DSK variant and an AIM file to HFE, through the file input', async () => {
    const {context, page, requests, problems} = await OpenPage(`${origin}/index.html`);
    const names = ['bare.dsk', 'Header.DSK', 'epilogue128.dsk', 'epilogue4.dsk', 'disk.aim', 'Disque été.dsk'];
    await Give(page, names, 'input');
    await ExpectResults(page, names);
    ExpectOnly(requests, kServedFiles.map((f) => `${origin}/${f}`));
    assert.deepEqual(problems, []);
    await ExpectPolicyInForce(page);
    await context.close();
  }],
  ['served page: clean, damaged and rewritten HFE files to DSK, by a drop', async () => {
    const {context, page, requests, problems} = await OpenPage(`${origin}/index.html`);
    // An extension in capitals is read too.
    const names = ['clean.hfe', 'damaged.hfe', 'rewritten.hfe',
                   Put('Rewritten.HFE', readFileSync(join(inputs, 'rewritten.hfe')))];
    await Give(page, names, 'drop');
    await ExpectResults(page, names);
    // The button copies the report, as trackloom-read prints it.
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], {origin});
    const item = page.locator('#results > li[data-name="damaged.hfe"]');
    await item.locator('button.copy').click();
    await page.waitForFunction(() =>
      document.querySelector('#results > li[data-name="damaged.hfe"] button.copy').textContent === 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), (await Native('damaged.hfe')).report);
    const damaged = NativeMapLetters((await Native('damaged.hfe')).map).flat().join('');
    assert.ok(new Set(damaged.replace(/\./g, '')).size >= 5, `too few kinds of damage: ${damaged}`);
    await page.locator('#results > li[data-name="damaged.hfe"]')
        .screenshot({path: join(args.artifacts, 'damaged-map.png')});
    await page.screenshot({path: join(args.artifacts, 'page.png'), fullPage: true});
    ExpectOnly(requests, kServedFiles.map((f) => `${origin}/${f}`));
    assert.deepEqual(problems, []);
    await context.close();
  }],
  ['served page: refused files beside good ones, each named with its reason', async () => {
    const {context, page, problems} = await OpenPage(`${origin}/index.html`);
    const names = ['bare.dsk', 'notes.txt', 'short.dsk', 'fake.hfe', 'other.hfe', 'huge.hfe',
                   'huge.aim', 'empty.dsk', 'empty.hfe', 'damaged.hfe'];
    await Give(page, names, 'drop');
    await ExpectResults(page, names);
    assert.equal(await page.locator('#results > li[data-outcome="refused"]').count(), 8);
    assert.equal(await page.locator('#status').textContent(), 'Done: 10 files, 8 refused.');
    assert.deepEqual(problems, []);
    await context.close();
  }],
  ['served page: a batch of many files, with its progress', async () => {
    const {context, page, problems} = await OpenPage(`${origin}/index.html`);
    const names = [];
    for (let i = 0; i < 12; ++i) {
      names.push(Put(`batch${String(i).padStart(2, '0')}.dsk`, disk));
      names.push(Put(`batch${String(i).padStart(2, '0')}.hfe`, readFileSync(join(inputs, 'damaged.hfe'))));
    }
    const seen = [];
    await page.exposeFunction('recordProgress', (value) => seen.push(value));
    await page.evaluate(() => {
      const bar = document.getElementById('progress');
      new MutationObserver(() => window.recordProgress(bar.value))
          .observe(bar, {attributes: true});
    });
    await Give(page, names, 'input');
    await ExpectResults(page, names, {download: false});
    for (const name of [names[0], names[names.length - 1]]) {
      const saved = await Download(page, name);
      assert.ok(saved.bytes.equals((await Native(name)).bytes), name);
    }
    assert.equal(await page.locator('#status').textContent(), `Done: ${names.length} files.`);
    assert.equal(await page.locator('#progress').evaluate((bar) => bar.value === bar.max), true);
    assert.ok(seen.length > 1, `the progress moved only ${seen.length} times`);
    assert.deepEqual(problems, []);
    await context.close();
  }],
  ['served page: a dropped folder gives the disk images in it', async () => {
    const {context, page, problems} = await OpenPage(`${origin}/index.html`);
    // Chromium gives entries only for a drop from the system; the page's
    // walk over them is given a folder of the same shape: one disk in it,
    // one in a folder below, and a file that is no disk.
    const carrier = await Carrier(page, ['bare.dsk', 'damaged.hfe', 'notes.txt'].map((name) => join(inputs, name)));
    const taken = await carrier.evaluate(async (input) => {
      const [dsk, hfe, notes] = input.files;
      input.remove();
      const fileEntry = (file) => ({isFile: true, isDirectory: false, name: file.name, file: (ok) => ok(file)});
      const folder = (name, children) => ({
        isFile: false, isDirectory: true, name,
        // Two parts, then nothing, as readEntries gives large folders.
        createReader: () => {
          const parts = [children.slice(0, 1), children.slice(1), []];
          return {readEntries: (ok) => ok(parts.shift())};
        },
      });
      const root = folder('disks', [fileEntry(dsk), fileEntry(notes), folder('more', [fileEntry(hfe)])]);
      const dataTransfer = {files: [], items: [{webkitGetAsEntry: () => root}]};
      return (await DroppedFiles(dataTransfer)).map((file) => file.name);
    });
    assert.deepEqual(taken, ['bare.dsk', 'damaged.hfe']);
    assert.deepEqual(problems, []);
    await context.close();
  }],
  ['offline page from file://, on a phone-sized screen, with the keyboard', async () => {
    const offline = join(scratch, 'offline');
    mkdirSync(offline);
    copyFileSync(join(args.web, kOfflinePage), join(offline, kOfflinePage));
    const url = pathToFileURL(join(offline, kOfflinePage)).href;
    const {context, page, requests, problems} = await OpenPage(url, {width: 360, height: 740});
    // The file picker is the first stop of the Tab key and has a label.
    await page.keyboard.press('Tab');
    assert.deepEqual(await page.evaluate(() => [document.activeElement.id,
      document.activeElement.labels[0].textContent]), ['files', 'Disk images (.dsk, .aim, .hfe)']);
    const names = ['bare.dsk', 'disk.aim', 'damaged.hfe', 'fake.hfe'];
    await Give(page, names, 'input');
    await ExpectResults(page, names);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true,
        'the page is wider than a phone\'s screen');
    ExpectOnly(requests, [url]);
    assert.deepEqual(problems, []);
    await ExpectPolicyInForce(page);
    await page.screenshot({path: join(args.artifacts, 'offline-phone.png'), fullPage: true});
    await context.close();
  }],
];

let failed = 0;
try {
  for (const [name, run] of cases) {
    const started = Date.now();
    try {
      await WithTimeout(run(), name);
      console.log(`ok    ${name} (${Date.now() - started} ms)`);
    } catch (error) {
      ++failed;
      console.log(`FAIL  ${name}\n${error.stack || error}`);
    }
  }
} finally {
  await browser.close();
  server.close();
  other.close();
  rmSync(scratch, {recursive: true, force: true});
}
console.log(failed ? `page_test: ${failed} of ${cases.length} cases failed` : `page_test: ${cases.length} cases passed`);
console.log(`page_test: links clicked again for a dropped download: ${g_clicked_again}`);
process.exit(failed ? 1 : 0);
