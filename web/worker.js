// The page's worker: it runs the converter and the reader of the WebAssembly
// module on the files that the page sends, one at a time, and posts back
// each one's output or the reason it was refused, so that the page never
// waits on a conversion. The module's functions are those of
// web/page_driver.h; every one of them may grow the memory, so the view of
// the heap is taken afresh after each call.
'use strict';

// The module's factory: defined already where the offline file carries the
// module in this worker's own source, loaded from beside the worker where
// the page is served.
if (typeof createTrackloom === 'undefined') importScripts('trackloom.js');

const kHfeName = /\.hfe$/i;
let g_module = null;

// The NUL-terminated UTF-8 string at `pointer` in the module's memory.
function ReadString(pointer) {
  return g_module.UTF8ToString(pointer);
}

// A copy of `size` bytes at `pointer`, which outlives the module's next call.
function CopyBytes(pointer, size) {
  return g_module.HEAPU8.slice(pointer, pointer + size);
}

// Calls the module's `fn` with the file's name, which ccall puts on the
// module's stack as a C string, and its size.
function CallWithName(fn, name, size) {
  return g_module.ccall(fn, 'number', ['string', 'number'], [name, size]);
}

function DamageKinds() {
  const kinds = [];
  const count = g_module._trackloom_damage_kinds();
  for (let k = 0; k < count; ++k) {
    kinds.push({
      letter: String.fromCharCode(g_module._trackloom_damage_letter(k)),
      message: ReadString(g_module._trackloom_damage_message(k)),
    });
  }
  return kinds;
}

// Converts or reads one file and posts the outcome. A file over the input
// limit is never read: the module refuses it from its size alone.
async function ProcessFile(file) {
  const name = file.name;
  const reading = kHfeName.test(name);
  let size = file.size;
  if (size <= g_module._trackloom_input_limit()) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    size = bytes.byteLength;
    const room = g_module._trackloom_input(size);
    if (room === 0) {
      return {name, refused: true, message: reading ? 'out of memory' : 'Out of memory'};
    }
    g_module.HEAPU8.set(bytes, room);
  }
  if (!reading) {
    const status = CallWithName('trackloom_convert', name, size);
    if (status !== 0) {
      return {name, refused: true, message: ReadString(g_module._trackloom_message())};
    }
    return {
      name, kind: 'convert', status,
      output: CopyBytes(g_module._trackloom_output(), g_module._trackloom_output_size()),
      outputName: ReadString(g_module._trackloom_output_name()),
    };
  }
  const status = CallWithName('trackloom_read', name, size);
  if (status === 2) {
    return {name, refused: true, message: ReadString(g_module._trackloom_message())};
  }
  return {
    name, kind: 'read', status,
    output: CopyBytes(g_module._trackloom_output(), g_module._trackloom_output_size()),
    outputName: ReadString(g_module._trackloom_output_name()),
    report: ReadString(g_module._trackloom_report()),
    map: ReadString(g_module._trackloom_map()),
    damage: CopyBytes(g_module._trackloom_sector_damage(), 3360),
    good: g_module._trackloom_good_sectors(),
  };
}

// Batches arrive one at a time: the page sends the next only after this
// one's "batch-done".
self.onmessage = async (event) => {
  for (const file of event.data.files) {
    let result;
    try {
      result = await ProcessFile(file);
    } catch (error) {
      result = {name: file.name, refused: true, message: `cannot be read (${error.message || error})`};
    }
    result.type = 'result';
    const transfer = result.output ? [result.output.buffer] : [];
    if (result.damage) transfer.push(result.damage.buffer);
    self.postMessage(result, transfer);
  }
  self.postMessage({type: 'batch-done'});
};

createTrackloom().then((module) => {
  g_module = module;
  self.postMessage({type: 'ready', kinds: DamageKinds()});
}, (error) => {
  self.postMessage({type: 'failed', message: String(error.message || error)});
});
