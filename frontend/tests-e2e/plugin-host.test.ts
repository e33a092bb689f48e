// A query variable, an annotation query, and Explore's logs volume and log context, each from the
// data source object through Grafana's data-source API to the real plugin binary (driven by
// plugin-host as Grafana drives it) and the stand-in service, and back through the frontend's own
// mapping. The page-side fetch of /api/ds/query (and of the schema routes) is answered by running
// plugin-host with what the frontend sent.
import { ChildProcess, execFileSync, spawn } from 'child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'fs';
import { tmpdir } from 'os';
import { join, resolve } from 'path';
import { lastValueFrom, of } from 'rxjs';
import {
  createDataFrame,
  DataFrame,
  dataFrameToJSON,
  DataQueryRequest,
  DataQueryResponse,
  dateTime,
  FieldType,
  LogRowContextQueryDirection,
  LogRowModel,
  SupplementaryQueryType,
} from '@grafana/data';
import { BackendSrv, setBackendSrv, setTemplateSrv, TemplateSrv } from '@grafana/runtime';

import { annotationEvents, ZAnnotation } from '../src/annotations';
import { DataSource } from '../src/datasource';
import { ZQuery } from '../src/types';
import { ZVariableSupport } from '../src/variables';
import { makeInstanceSettings } from '../tests/fixtures';

const kBuild = resolve(__dirname, '..', '..', 'build');
const kPlugin = join(kBuild, 'gpx_zorvik-kql-datasource');
const kHost = join(kBuild, 'tools', 'plugin_host', 'plugin-host');
const kService = join(kBuild, 'tools', 'query_service', 'query-service');
// The stand-in's clock is fixed, so its data is the same on every run.
const kNow = Date.parse('2024-03-01T12:00:00Z');
const kFrom = kNow - 6 * 3600_000;

let work = '';
let service: ChildProcess | undefined;
const executed: string[] = [];

const kTypes: Record<string, FieldType> = {
  string: FieldType.string,
  time: FieldType.time,
  bool: FieldType.boolean,
  json: FieldType.other,
};

// Reads plugin-host's printed frames back into data frames: a header line of
// "Name (nullable type)" columns, then rows aligned under them.
function parseFrames(text: string): Record<string, DataFrame[]> {
  const out: Record<string, DataFrame[]> = {};
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const head = /^Frame ".*" \(refId (.*)\): (\d+) fields, (\d+) rows$/.exec(lines[i]);
    if (!head) {
      continue;
    }
    const [refId, rows] = [head[1], Number(head[3])];
    let custom: unknown;
    while (i + 1 < lines.length && /^  (Type|Executed query|Custom|Notice)/.test(lines[i + 1])) {
      const line = lines[++i];
      const q = /^  Executed query: (.*)$/.exec(line);
      if (q) {
        executed.push(q[1]);
      }
      const c = /^  Custom: (.*)$/.exec(line);
      if (c) {
        custom = JSON.parse(c[1]);
      }
    }
    const header = lines[++i];
    // "Name (type)" or, for a series, "Name {key=value, ...} (type)"
    const columns = [...header.matchAll(/(\S.*?)(?: \{([^}]*)\})? \((?:nullable )?([a-z0-9]+)\)/g)].map((m) => ({
      name: m[1],
      labels: m[2] === undefined ? undefined : Object.fromEntries(m[2].split(', ').map((kv) => kv.split('='))),
      type: kTypes[m[3]] ?? FieldType.number,
      at: m.index!,
    }));
    const values: unknown[][] = columns.map(() => []);
    for (let r = 0; r < rows; r++) {
      const line = lines[++i];
      columns.forEach((c, k) => {
        const cell = line.slice(c.at, k + 1 < columns.length ? columns[k + 1].at : undefined).trim();
        values[k].push(
          cell === 'null'
            ? null
            : c.type === FieldType.time
              ? Date.parse(cell)
              : c.type === FieldType.number
                ? Number(cell)
                : c.type === FieldType.other
                  ? JSON.parse(cell)
                  : cell
        );
      });
    }
    const frame = createDataFrame({
      refId,
      meta: custom === undefined ? undefined : { custom: custom as Record<string, unknown> },
      fields: columns.map((c, k) => ({ name: c.name, type: c.type, values: values[k], labels: c.labels })),
    });
    (out[refId] ??= []).push(frame);
  }
  return out;
}

function resource(path: string): unknown {
  const args = ['--settings', join(work, 'datasource.json'), '--stderr', join(work, 'plugin.log'), kPlugin, 'resource', '--path', path];
  const out = execFileSync(kHost, args, { encoding: 'utf8', timeout: 60000 });
  return JSON.parse(out.slice(out.indexOf('\n\n') + 2));
}

function pluginHost(queries: ZQuery[], from: string, to: string): string {
  const args = ['--settings', join(work, 'datasource.json'), '--stderr', join(work, 'plugin.log'), kPlugin, 'query'];
  for (const q of queries) {
    const { refId, datasource: _ds, datasourceId: _id, intervalMs: _i, maxDataPoints: _m, ...model } = q as ZQuery & Record<string, unknown>;
    args.push('--ref-id', refId, '--query', JSON.stringify(model));
  }
  args.push('--from', from, '--to', to);
  return execFileSync(kHost, args, { encoding: 'utf8', timeout: 60000 });
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'zk-e2e-'));
  service = spawn(
    kService,
    ['--address', '127.0.0.1', '--port', '0', '--ca-out', join(work, 'ca.pem'), '--now', new Date(kNow).toISOString(),
      '--account', 'demo-account', '--api-key', 'demo-key', '--api-secret', 'demo-secret', '--quiet'],
    { stdio: ['ignore', 'pipe', 'inherit'] }
  );
  const url = await new Promise<string>((ok, fail) => {
    let seen = '';
    service!.stdout!.on('data', (d: Buffer) => {
      seen += d.toString();
      if (seen.includes('\n')) {
        ok(seen.split('\n')[0].trim());
      }
    });
    service!.on('exit', (code) => fail(new Error(`query-service exited with ${code}`)));
  });
  // Demo credentials that the stand-in checks; the file is readable by us alone.
  writeFileSync(
    join(work, 'datasource.json'),
    JSON.stringify({
      id: 1, uid: 'zk-e2e', name: 'zk e2e', lastUpdated: Date.now(),
      jsonData: { host: url, queryTimeout: '30s', pluginTimeout: '60s', tlsAuthWithCACert: true },
      secureJsonData: { apiKey: 'demo-key', apiSecret: 'demo-secret', account: 'demo-account', tlsCACert: readFileSync(join(work, 'ca.pem'), 'utf8') },
    }),
    { mode: 0o600 }
  );
  setBackendSrv({
    fetch: (req: { url: string; data: { queries: ZQuery[]; from: string; to: string } }) => {
      const route = /\/resources\/(\w+)$/.exec(req.url);
      if (route) {
        return of({ status: 200, ok: true, data: resource(route[1]) });
      }
      expect(req.url).toMatch(/^\/api\/ds\/query/);
      const frames = parseFrames(pluginHost(req.data.queries, req.data.from, req.data.to));
      const results = Object.fromEntries(
        req.data.queries.map((q) => [q.refId, { status: 200, frames: (frames[q.refId] ?? []).map((f) => dataFrameToJSON(f)) }])
      );
      return of({ status: 200, ok: true, data: { results } });
    },
  } as unknown as BackendSrv);
  // $table stands for a dashboard variable; the macros are left for the backend.
  setTemplateSrv({
    replace: (text: string) => text.replace(/\$table\b/g, 'events'),
    getVariables: () => [],
    containsTemplate: () => false,
    updateTimeRange: () => {},
  } as unknown as TemplateSrv);
});

afterAll(() => {
  service?.kill();
  if (work !== '') {
    rmSync(work, { recursive: true, force: true });
  }
});

const request = (targets: ZQuery[]) =>
  ({
    targets,
    range: { from: dateTime(kFrom), to: dateTime(kNow), raw: { from: 'now-6h', to: 'now' } },
    scopedVars: {},
    interval: '1m',
    intervalMs: 60000,
    maxDataPoints: 500,
    requestId: 'e2e',
    timezone: 'utc',
    app: 'dashboard',
    startTime: Date.now(),
  }) as unknown as DataQueryRequest<ZQuery>;

describe('through the plugin binary and the stand-in service', () => {
  it('fills a query variable from the first text column, the next column giving the text', async () => {
    const ds = new DataSource(makeInstanceSettings());
    const support = ds.variables as ZVariableSupport;
    const response: DataQueryResponse = await lastValueFrom(
      support.query(request([{ refId: 'variable', queryText: '$table | where $__timeFilter(timestamp) | project user, action | take 20' }]))
    );
    expect(response.errors ?? []).toEqual([]);
    const [frame] = response.data as DataFrame[];
    const [text, value] = frame.fields.map((f) => f.values as string[]);
    expect(value.length).toBeGreaterThan(1);
    expect(new Set(value).size).toBe(value.length); // repeats dropped
    expect(text.every((t) => ['allowed', 'blocked', 'detected'].includes(t))).toBe(true);
    expect(executed[executed.length - 1]).toMatch(/^events \| where timestamp >= datetime\(2024-03-01T06:00:00Z\) and timestamp <= datetime\(2024-03-01T12:00:00Z\)/);
  });

  it('turns an annotation query into events inside the time range, with text and tags', async () => {
    const ds = new DataSource(makeInstanceSettings());
    const support = ds.annotations!;
    const anno: ZAnnotation = {
      ...support.prepareAnnotation!({ name: 'Blocked', enable: true, iconColor: 'red' } as never),
      tagsColumn: 'User',
    };
    anno.target = { ...anno.target!, queryText: "events | where $__timeFilter(timestamp) and action == 'blocked' | project timestamp, action, user | take 5" };
    const query = support.prepareQuery!(anno)!;
    const response = await lastValueFrom(ds.query(request([query])));
    expect(response.errors ?? []).toEqual([]);
    const events = annotationEvents(response.data as DataFrame[], anno);
    expect(events.length).toBe(5);
    for (const e of events) {
      expect(e.time).toBeGreaterThanOrEqual(kFrom);
      expect(e.time).toBeLessThanOrEqual(kNow);
      expect(e.text).toBe('blocked');
      expect(e.tags).toHaveLength(1);
    }
    // The same mapping, as Grafana calls it.
    await expect(lastValueFrom(support.processEvents!(anno, response.data as DataFrame[]))).resolves.toEqual(events);
  });

  it('draws the logs volume of alerts per level, counting every alert of the range', async () => {
    const ds = new DataSource(makeInstanceSettings());
    ds.getSupportedSupplementaryQueryTypes();
    await ds.getTagKeys(); // the schemas: alerts has a severity column
    const logs: ZQuery = { refId: 'A', queryText: 'alerts | where $__timeFilter(timestamp) | take 10', resultFormat: 'logs' };
    const volume = ds.getSupplementaryQuery({ type: SupplementaryQueryType.LogsVolume }, logs)!;
    const counted: ZQuery = { refId: 'N', queryText: 'alerts | where $__timeFilter(timestamp) | summarize count()', resultFormat: 'table' };
    const response = await lastValueFrom(ds.query(request([volume, counted])));
    expect(response.errors ?? []).toEqual([]);
    const frames = response.data as DataFrame[];
    const levels = frames.filter((f) => f.refId === 'log-volume-A');
    // The stand-in's alerts of these six hours are high, medium and low.
    expect(levels.map((f) => f.name).sort()).toEqual(['error', 'info', 'warning']);
    const total = levels.reduce((n, f) => n + (f.fields[1].values as number[]).reduce((a, b) => a + b, 0), 0);
    const want = (frames.find((f) => f.refId === 'N')!.fields[0].values as number[])[0];
    expect(total).toBe(want);
    expect(total).toBeGreaterThan(10);
  });

  // The context reads the source alone: lines before the query's range and beyond its take count.
  it('shows the alerts of the same host before and after a line, nearest first', async () => {
    const ds = new DataSource(makeInstanceSettings());
    const logs: ZQuery = { refId: 'A', queryText: 'alerts | where $__timeFilter(timestamp) | take 30', resultFormat: 'logs' };
    const [lines] = (await lastValueFrom(ds.query(request([logs])))).data as DataFrame[];
    expect(lines.fields.map((f) => f.name)).toEqual(['timestamp', 'body', 'severity', 'id', 'labels']);
    const at = 15;
    const row = {
      timeEpochMs: (lines.fields[0].values as number[])[at],
      labels: (lines.fields[4].values as Array<Record<string, string>>)[at],
    } as unknown as LogRowModel;
    const host = row.labels.hostname;
    for (const direction of [LogRowContextQueryDirection.Backward, LogRowContextQueryDirection.Forward]) {
      const context = await ds.getLogRowContext(row, { direction, limit: 4 }, logs);
      const [frame] = context.data as DataFrame[];
      const times = frame.fields[0].values as number[];
      const backward = direction === LogRowContextQueryDirection.Backward;
      // four before it; after it the host has fewer alerts until the data ends
      expect(times.length).toBe(backward ? 4 : 1);
      times.forEach((t, i) => {
        expect(backward ? t < row.timeEpochMs : t > row.timeEpochMs).toBe(true);
        if (i > 0) {
          expect(backward ? t <= times[i - 1] : t >= times[i - 1]).toBe(true);
        }
      });
      expect((frame.fields[4].values as Array<Record<string, string>>).every((l) => l.hostname === host)).toBe(true);
      expect(frame.meta?.searchWords).toEqual([host]);
    }
  });
});
