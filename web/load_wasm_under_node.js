// Emscripten 3.1.6 fetches the .wasm file wherever fetch exists, and Node,
// which has had fetch since version 18, cannot fetch a file path: under
// Node, the code is read from the .wasm file beside the .js instead. A
// browser, and a caller that hands over wasmBinary itself, pass by this.
if (typeof process == 'object' && typeof process.versions == 'object' &&
    typeof process.versions.node == 'string' && !Module['wasmBinary']) {
  Module['wasmBinary'] = require('fs').readFileSync(__filename.replace(/\.js$/, '.wasm'));
}
