// The web page's module as the page's worker loads it: every function that
// web/page_driver.h declares is exported, with the runtime's helpers that
// the page uses, and a disk converted to HFE and read back comes out as it
// went in. Run by CTest in the web build, under Node, with the two links of
// the module (trackloom.js beside its .wasm, and trackloom-single.js):
//
//   node tests/web_module_test.mjs PAGE_DRIVER_H MODULE.js...
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(import.meta.url);
const [header, ...modules] = process.argv.slice(2);
assert.ok(header && modules.length > 0, 'usage: web_module_test.mjs PAGE_DRIVER_H MODULE.js...');

const declared = [...fs.readFileSync(header, 'utf8').matchAll(/\b(trackloom_\w+)\(/g)].map((m) => m[1]);
assert.ok(declared.length >= 10, `only ${declared.length} functions found in ${header}`);

const kSectorImageSize = 860160;
const kHfeFileSize = 2089984;

function sectors() {
  const bytes = new Uint8Array(kSectorImageSize);
  for (let i = 0; i < bytes.length; ++i) bytes[i] = (i * 131 + (i >> 8)) & 0xff;
  return bytes;
}

/// One call as the page makes it: the file into the input room, the call,
/// the heap taken afresh after it, since the call may have grown it.
function call(m, fn, name, file) {
  const room = m._trackloom_input(file.length);
  assert.notEqual(room, 0, `no room for ${file.length} bytes`);
  m.HEAPU8.set(file, room);
  const status = m.ccall(fn, 'number', ['string', 'number'], [name, file.length]);
  const output = m._trackloom_output();
  return {
    status,
    message: m.UTF8ToString(m._trackloom_message()),
    name: m.UTF8ToString(m._trackloom_output_name()),
    output: m.HEAPU8.slice(output, output + m._trackloom_output_size()),
  };
}

for (const modulePath of modules) {
  const createTrackloom = require(path.resolve(modulePath));
  assert.equal(typeof createTrackloom, 'function', `${modulePath} defines no createTrackloom`);
  const m = await createTrackloom();
  for (const fn of declared) {
    assert.equal(typeof m[`_${fn}`], 'function', `${modulePath} does not export ${fn}`);
  }
  for (const helper of ['ccall', 'cwrap', 'UTF8ToString']) {
    assert.equal(typeof m[helper], 'function', `${modulePath} does not export ${helper}`);
  }

  const disk = sectors();
  const converted = call(m, 'trackloom_convert', 'Disk.DSK', disk);
  assert.deepEqual([converted.status, converted.message, converted.name], [0, '', 'Disk.hfe']);
  assert.equal(converted.output.length, kHfeFileSize);
  assert.equal(new TextDecoder().decode(converted.output.subarray(0, 8)), 'HXCPICFE');

  const read = call(m, 'trackloom_read', 'Disk.hfe', converted.output);
  assert.deepEqual([read.status, read.message, read.name], [0, '', 'Disk.dsk']);
  assert.deepEqual(read.output, disk);
  assert.equal(m._trackloom_good_sectors(), 3360);
  assert.equal(m.UTF8ToString(m._trackloom_report()),
    'Disk.hfe: 3360 of 3360 sectors good, written to Disk.dsk\n');
  assert.equal(String.fromCharCode(m._trackloom_damage_letter(0)), '.');
  assert.equal(m.UTF8ToString(m._trackloom_damage_message(0)), 'good');

  const refused = call(m, 'trackloom_convert', 'disk.dsk', disk.subarray(1));
  assert.deepEqual([refused.status, refused.message, refused.output.length], [-1, 'Incorrect file size', 0]);
  console.log(`${modulePath}: ${declared.length} functions exported; converted, read back and refused`);
}
