// Builds dist/module.js as one anonymous AMD module, the form Grafana's plugin loader reads.
// Everything Grafana shares with plugins at run time stays external; our own code is bundled.
import { readFileSync } from 'node:fs';
import commonjs from '@rollup/plugin-commonjs';
import resolve from '@rollup/plugin-node-resolve';
import esbuild from 'rollup-plugin-esbuild';

// Packages every supported Grafana (10.4 on) hands to plugins. react/jsx-runtime is absent on
// 10.4, so JSX is compiled to React.createElement instead.
const kShared = [
  'lodash', 'jquery', 'moment', 'slate', 'emotion', '@emotion/react', '@emotion/css', 'prismjs',
  'slate-plain-serializer', '@grafana/slate-react', 'react', 'react-dom', 'react-redux', 'redux',
  'rxjs', 'rxjs/operators', 'i18next', 'react-router', 'react-router-dom', 'd3', 'module',
  '@grafana/data', '@grafana/ui', '@grafana/runtime',
];

function copyFiles(files) {
  return {
    name: 'zk-copy-files',
    generateBundle() {
      for (const [from, to] of files) {
        this.emitFile({ type: 'asset', fileName: to, source: readFileSync(from) });
      }
    },
  };
}

// The language service's worker loads its three parsers (plain scripts) with importScripts from
// where the package expects Monaco's folders; ours sit in kql/ beside the worker.
const kKustoMin = 'node_modules/@kusto/monaco-kusto/release/min';
const kParsers = ['bridge.min.js', 'kusto.javascript.client.min.js', 'Kusto.Language.Bridge.min.js'];
function parsersBesideWorker() {
  return {
    name: 'zk-kql-parsers',
    transform(code, id) {
      if (!id.includes('kustoLanguageService')) {
        return null;
      }
      const out = code.replaceAll('../../language/kusto/', './kql/');
      return out === code ? this.error('the language service no longer loads its parsers by importScripts') : { code: out, map: null };
    },
  };
}

const worker = {
  input: 'src/worker/kqlWorker.ts',
  output: { file: 'dist/kql-worker.js', format: 'iife', sourcemap: false },
  plugins: [
    resolve({ extensions: ['.ts', '.js'] }),
    commonjs(),
    parsersBesideWorker(),
    esbuild({ target: 'es2020', minify: true }),
    copyFiles(kParsers.map((f) => [`${kKustoMin}/${f}`, `kql/${f}`])),
  ],
};

export default [{
  input: 'src/module.ts',
  output: { file: 'dist/module.js', format: 'amd', sourcemap: true, interop: 'auto' },
  external: (id) => kShared.includes(id),
  plugins: [
    resolve({ extensions: ['.ts', '.tsx', '.js'] }),
    commonjs(),
    esbuild({ jsx: 'transform', target: 'es2020', minify: true }),
    copyFiles([
      ['src/img/logo.svg', 'img/logo.svg'],
      ['src/README.md', 'README.md'],
    ]),
  ],
}, worker];
