// The page's side of Trackloom in the browser: it takes the files dropped
// or chosen, hands them to the worker, which runs the converter and the
// reader in the WebAssembly module, and shows what comes back: a link to
// each output, the sector map and the damage report of each HFE file, and
// the reason for each file that was refused. No file is sent anywhere.
'use strict';

// The names that a dropped folder contributes: the disk images in it.
const kDiskName = /\.(dsk|aim|hfe)$/i;

// The colour of each kind of damage on the map, kind 0 (good) first, in the
// order of the module's kinds; each differs from the others in lightness
// too, for readers who tell few hues apart.
const kDamageColours = [
  '#b9dcb0',  // good
  '#1f1f1f',  // not found
  '#7b3294',  // no data field
  '#d7301f',  // checksum wrong
  '#f29e2e',  // fixed byte wrong
  '#2166ac',  // address field names another track
  '#f0e442',  // two good copies differ
  '#41b6c4',  // bit cells break the MFM rule
];

// The map's layout: one row per cylinder, the 21 sectors of side 0, a gap,
// then those of side 1. The test reads the cells back with these numbers,
// which the canvas carries as data attributes.
const kCylinders = 80;
const kSides = 2;
const kSectors = 21;
const kCellWidth = 12;
const kCellHeight = 6;
const kSideGap = 12;

let g_worker = null;
let g_kinds = [];  // {letter, message} of each kind of damage
let g_batch = {total: 0, done: 0, refused: 0};
const g_queue = [];  // batches waiting while one runs
let g_busy = false;

// The worker from worker.js beside the page, or, in the single offline file,
// from the source that the file carries, since a page opened from disk may
// not load a script from beside it.
function StartWorker() {
  const inline = document.getElementById('worker-source');
  if (!inline) return new Worker('worker.js');
  const blob = new Blob([inline.textContent], {type: 'text/javascript'});
  return new Worker(URL.createObjectURL(blob));
}

function SetStatus(text) {
  document.getElementById('status').textContent = text;
}

function ShowProgress() {
  const box = document.getElementById('progress-box');
  const bar = document.getElementById('progress');
  box.hidden = g_batch.total < 1;
  bar.max = Math.max(1, g_batch.total);
  bar.value = g_batch.done;
  if (g_batch.done < g_batch.total) {
    SetStatus(`Working: ${g_batch.done} of ${g_batch.total} files done`);
  } else {
    const refused = g_batch.refused ? `, ${g_batch.refused} refused` : '';
    SetStatus(`Done: ${g_batch.total} file${g_batch.total === 1 ? '' : 's'}${refused}.`);
  }
}

// Sends a batch of File objects to the worker, or queues it behind the one
// that is running.
function Submit(files) {
  if (files.length === 0) return;
  if (g_busy || !g_worker || g_kinds.length === 0) {
    g_queue.push(files);
    return;
  }
  g_busy = true;
  g_batch = {total: files.length, done: 0, refused: 0};
  ShowProgress();
  g_worker.postMessage({files});
}

function Element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// A link that saves `bytes` as `name`; it is also followed once at once,
// which browsers let through for the first of several outputs.
function AppendDownload(item, name, bytes) {
  const url = URL.createObjectURL(new Blob([bytes], {type: 'application/octet-stream'}));
  const p = Element('p');
  const link = Element('a', 'download', `Save ${name}`);
  link.href = url;
  link.download = name;
  p.append(link, ` (${bytes.byteLength} bytes)`);
  item.append(p);
  const automatic = document.createElement('a');
  automatic.href = url;
  automatic.download = name;
  automatic.click();
}

// Draws the map of `damage`, one kind per sector in the order cylinder,
// side, sector, on a canvas whose cells have the colours of the legend.
function DrawMap(name, damage, good) {
  const canvas = Element('canvas', 'map');
  canvas.width = kSides * kSectors * kCellWidth + kSideGap;
  canvas.height = kCylinders * kCellHeight;
  canvas.dataset.cellWidth = kCellWidth;
  canvas.dataset.cellHeight = kCellHeight;
  canvas.dataset.sideGap = kSideGap;
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label',
      `Sector map of ${name}: ${good} of ${damage.length} sectors good; the damaged ones are listed in the report below.`);
  const context = canvas.getContext('2d');
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, canvas.width, canvas.height);
  for (let c = 0; c < kCylinders; ++c) {
    for (let side = 0; side < kSides; ++side) {
      for (let s = 0; s < kSectors; ++s) {
        const kind = damage[(c * kSides + side) * kSectors + s];
        context.fillStyle = KindColour(kind);
        const x = side * (kSectors * kCellWidth + kSideGap) + s * kCellWidth;
        // One pixel of each cell's right and bottom is left white, as a grid.
        context.fillRect(x, c * kCellHeight, kCellWidth - 1, kCellHeight - 1);
      }
    }
  }
  return canvas;
}

function KindColour(kind) {
  if (kind < kDamageColours.length) return kDamageColours[kind];
  return `hsl(${(kind * 137) % 360} 70% 45%)`;
}

// The legend: the colour, letter and words of each kind, with the number of
// sectors of that kind on this disk.
function Legend(damage) {
  const counts = new Array(g_kinds.length).fill(0);
  for (const kind of damage) ++counts[kind];
  const list = Element('ul', 'legend');
  g_kinds.forEach((kind, k) => {
    const item = Element('li');
    item.dataset.letter = kind.letter;
    const swatch = Element('span', 'swatch');
    swatch.style.background = KindColour(k);
    item.append(swatch, Element('span', '', `${kind.letter} ${kind.message}: ${counts[k]}`));
    list.append(item);
  });
  return list;
}

function CopyReport(button, text) {
  const done = () => { button.textContent = 'Copied'; };
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).then(done, () => CopyBySelection(button, done));
  } else {
    CopyBySelection(button, done);
  }
}

// Where the clipboard interface is refused, the report's own text is
// selected and copied as a user's copy would.
function CopyBySelection(button, done) {
  const pre = button.closest('li').querySelector('pre.report');
  const range = document.createRange();
  range.selectNodeContents(pre);
  const selection = window.getSelection();
  selection.removeAllRanges();
  selection.addRange(range);
  if (document.execCommand('copy')) done();
  else button.textContent = 'Select the report and copy it';
}

function ShowResult(result) {
  const item = Element('li');
  item.dataset.name = result.name;
  item.append(Element('h2', '', result.name));
  if (result.refused) {
    item.classList.add('refused');
    item.dataset.outcome = 'refused';
    item.append(Element('p', 'why', `${result.name}: ${result.message}`));
    ++g_batch.refused;
  } else if (result.kind === 'convert') {
    item.dataset.outcome = 'converted';
    AppendDownload(item, result.outputName, result.output);
  } else {
    item.dataset.outcome = result.status === 0 ? 'read' : 'damaged';
    AppendDownload(item, result.outputName, result.output);
    const damage = new Uint8Array(result.damage);
    item.append(Element('p', 'good',
        `${result.good} of ${damage.length} sectors good`));
    const box = Element('div', 'map-box');
    box.append(DrawMap(result.name, damage, result.good));
    item.append(box);
    item.append(Element('p', 'axes',
        'Rows: cylinders 0 (top) to 79. Columns: sectors 0 to 20 of side 0, then of side 1.'));
    item.append(Legend(damage));
    const pre = Element('pre', 'report', result.report);
    const button = Element('button', 'copy', 'Copy the report');
    button.type = 'button';
    button.addEventListener('click', () => CopyReport(button, result.report));
    item.append(pre, button);
  }
  document.getElementById('results').prepend(item);
}

function OnWorkerMessage(event) {
  const message = event.data;
  if (message.type === 'ready') {
    g_kinds = message.kinds;
    SetStatus('Ready: drop disk images here or choose them.');
    document.body.dataset.ready = 'true';
    if (g_queue.length) Submit(g_queue.shift());
  } else if (message.type === 'result') {
    ShowResult(message);
    ++g_batch.done;
    ShowProgress();
  } else if (message.type === 'batch-done') {
    g_busy = false;
    if (g_queue.length) Submit(g_queue.shift());
  } else if (message.type === 'failed') {
    SetStatus(`The converter could not be started: ${message.message}`);
  }
}

// The File of each entry of a dropped folder that names a disk image, in
// every folder below it; `entry` is what webkitGetAsEntry gave.
async function CollectEntry(entry, files) {
  if (entry.isFile) {
    files.push(await new Promise((resolve, reject) => entry.file(resolve, reject)));
    return;
  }
  const reader = entry.createReader();
  for (;;) {
    // readEntries gives a folder's entries a part at a time, then nothing.
    const part = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (part.length === 0) break;
    for (const child of part) {
      if (child.isDirectory || kDiskName.test(child.name)) await CollectEntry(child, files);
    }
  }
}

// The files of a drop: dataTransfer.files, with each dropped folder
// replaced by the disk images inside it where the browser gives entries.
async function DroppedFiles(dataTransfer) {
  const items = Array.from(dataTransfer.items || []);
  const entries = items.map((item) => item.webkitGetAsEntry ? item.webkitGetAsEntry() : null);
  if (!entries.some((entry) => entry && entry.isDirectory)) {
    return Array.from(dataTransfer.files);
  }
  const files = [];
  for (const entry of entries) {
    if (entry) await CollectEntry(entry, files);
  }
  return files;
}

function Start() {
  const drop = document.getElementById('drop');
  const input = document.getElementById('files');
  input.addEventListener('change', () => {
    Submit(Array.from(input.files));
    input.value = '';
  });
  drop.addEventListener('dragover', (event) => {
    event.preventDefault();
    drop.classList.add('over');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    DroppedFiles(event.dataTransfer).then(Submit,
        (error) => SetStatus(`The dropped folder could not be read: ${error.message || error}`));
  });
  // A file dropped beside the zone would otherwise be opened by the browser
  // in place of the page.
  window.addEventListener('dragover', (event) => event.preventDefault());
  window.addEventListener('drop', (event) => event.preventDefault());
  try {
    g_worker = StartWorker();
  } catch (error) {
    SetStatus(`The converter could not be started: ${error.message}`);
    return;
  }
  g_worker.addEventListener('message', OnWorkerMessage);
  g_worker.addEventListener('error', (event) => {
    SetStatus(`The converter could not be started: ${event.message || 'the worker failed'}`);
  });
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', Start);
} else {
  Start();
}
