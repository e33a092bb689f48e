// Checks the built dist/module.js (npm test builds it first): one anonymous AMD define whose
// dependencies are all packages Grafana shares with plugins, exporting a working plugin.
import { readFileSync } from 'fs';
import { join } from 'path';
import { DataSourcePlugin } from '@grafana/data';

const kShared = [
  'exports', 'module', '@grafana/data', '@grafana/ui', '@grafana/runtime', 'react', 'react-dom',
  '@emotion/css', '@emotion/react', 'rxjs', 'rxjs/operators', 'lodash', 'moment',
];

const source = readFileSync(join(__dirname, '..', 'dist', 'module.js'), 'utf8');

// Runs the bundle the way an AMD loader does and returns what it defined.
function loadAmd(code: string) {
  const calls: Array<{ args: unknown[] }> = [];
  const define = Object.assign((...args: unknown[]) => calls.push({ args }), { amd: {} });
  new Function('define', code)(define);
  return calls;
}

describe('dist/module.js', () => {
  it('is a single anonymous AMD module whose imports Grafana provides', () => {
    expect(source.startsWith('define([')).toBe(true);
    const calls = loadAmd(source);
    expect(calls).toHaveLength(1);
    const [deps, factory] = calls[0].args as [string[], Function];
    expect(Array.isArray(deps)).toBe(true);
    expect(typeof factory).toBe('function');
    expect(deps).toEqual(expect.arrayContaining(['exports', '@grafana/data', '@grafana/ui', '@grafana/runtime', 'react']));
    expect(deps.filter((d) => !kShared.includes(d))).toEqual([]);
    // Bundled copies of Grafana's or React's own code would clash with the host's.
    expect(source).not.toMatch(/react\/jsx-runtime|__SECRET_INTERNALS/);
    expect(source).not.toMatch(/\bimport\s*\(/);
  });

  it('exports the data source plugin with both editors when given the host packages', () => {
    const [deps, factory] = loadAmd(source)[0].args as [string[], Function];
    const exportsObject: Record<string, unknown> = {};
    const modules: Record<string, unknown> = { exports: exportsObject, module: { uri: '' } };
    const args = deps.map((d) => (d in modules ? modules[d] : require(d)));
    factory(...args);
    const plugin = exportsObject.plugin as DataSourcePlugin<any>;
    expect(Object.keys(exportsObject)).toEqual(['plugin']);
    expect(plugin).toBeInstanceOf(DataSourcePlugin);
    expect(typeof plugin.components.ConfigEditor).toBe('function');
    expect(typeof plugin.components.QueryEditor).toBe('function');
  });
});

describe('dist/kql-worker.js', () => {
  it('is a classic worker script whose parsers are shipped where it loads them', () => {
    const worker = readFileSync(join(__dirname, '..', 'dist', 'kql-worker.js'), 'utf8');
    // A module worker, or an AMD define, would not start as `new Worker(url)`.
    expect(worker).not.toMatch(/^\s*(import|export)\s|\bdefine\(\[/m);
    const loaded = Array.from(worker.matchAll(/importScripts\(\s*["']([^"']+)["']\s*\)/g), (m) => m[1]);
    expect(loaded.sort()).toEqual(['./kql/Kusto.Language.Bridge.min.js', './kql/bridge.min.js', './kql/kusto.javascript.client.min.js']);
    for (const path of loaded) {
      expect([path, readFileSync(join(__dirname, '..', 'dist', path), 'utf8').length > 100000]).toEqual([path, true]);
    }
  });
});
