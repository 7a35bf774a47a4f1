// Times the web page's module under Node: the conversion of a DSK file of
// random sectors, and the reading of the HFE file that it gives. Each is
// timed twice: the call alone (trackloom_convert or trackloom_read on the
// file in the input room), whose native figure is PageConvertDskBenchmark
// or PageReadHfeBenchmark of out/bench/bench/trackloom_benchmarks, and the
// whole call as the page's worker makes it, the file copied into the input
// room and the output copied out. It prints the median and the quartiles
// of each over the runs.
//
//   node bench/web_benchmark.mjs [MODULE.js] [RUNS]
//
// MODULE.js is out/web/web/trackloom.js unless given (the single-file
// trackloom-single.js runs the same code); RUNS is 200.
import { createRequire } from 'node:module';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

const require = createRequire(import.meta.url);
const modulePath = path.resolve(process.argv[2] ?? 'out/web/web/trackloom.js');
const runs = Number(process.argv[3] ?? 200);
const warmUps = 10;

const createTrackloom = require(modulePath);
const module = await createTrackloom();

/// Bytes from a fixed xorshift sequence, the same on every run.
function randomBytes(size) {
  const bytes = new Uint8Array(size);
  let x = 1204;
  for (let i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    bytes[i] = x & 0xff;
  }
  return bytes;
}

/// Copies `file` into the input room.
function copyIn(file) {
  const room = module._trackloom_input(file.length);
  if (room === 0) throw new Error(`no room for ${file.length} bytes`);
  module.HEAPU8.set(file, room);
}

/// The call on the file in the input room; returns its status.
function callAlone(functionName, name, file) {
  return module.ccall(functionName, 'number', ['string', 'number'], [name, file.length]);
}

/// The output of the last call, copied out. The heap is taken afresh after
/// each call into the module, which may have grown it.
function copyOut() {
  const output = module._trackloom_output();
  return module.HEAPU8.slice(output, output + module._trackloom_output_size());
}

/// One call as the page's worker makes it; returns its status and output.
function call(functionName, name, file) {
  copyIn(file);
  const status = callAlone(functionName, name, file);
  return { status, output: copyOut() };
}

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function time(label, timed, functionName, name, file, expectedStatus) {
  const times = [];
  copyIn(file);
  for (let i = 0; i < warmUps + runs; ++i) {
    const start = performance.now();
    const status = timed(functionName, name, file);
    const elapsed = performance.now() - start;
    if (status !== expectedStatus) {
      throw new Error(`${label}: status ${status}: ${module.UTF8ToString(module._trackloom_message())}`);
    }
    if (i >= warmUps) times.push(elapsed);
  }
  times.sort((a, b) => a - b);
  const ms = (t) => `${t.toFixed(3)} ms`;
  console.log(`${label.padEnd(50)} median ${ms(quantile(times, 0.5))} (quartiles ${ms(quantile(times, 0.25))}` +
    ` to ${ms(quantile(times, 0.75))}) over ${runs} runs`);
}

const dsk = randomBytes(860160);
const { status, output: hfe } = call('trackloom_convert', 'disk.dsk', dsk);
if (status !== 0) throw new Error('the DSK file was not converted');
console.log(`module: ${modulePath}`);
const whole = (...args) => call(...args).status;
time('DSK to HFE, trackloom_convert alone', callAlone, 'trackloom_convert', 'disk.dsk', dsk, 0);
time('DSK to HFE, with the copies in and out', whole, 'trackloom_convert', 'disk.dsk', dsk, 0);
time('HFE to DSK, trackloom_read alone', callAlone, 'trackloom_read', 'disk.hfe', hfe, 0);
time('HFE to DSK, with the copies in and out', whole, 'trackloom_read', 'disk.hfe', hfe, 0);
