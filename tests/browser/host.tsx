// The host side of the browser check: what Grafana does before and after it loads a data-source
// plugin. It hands its own packages to SystemJS under `package:<name>` with an import map, imports
// the built module.js through SystemJS, and renders the plugin's settings page and query editor
// with Grafana's theme and global styles. Grafana's services are stand-ins: resource routes and
// /api/ds/query are answered in the page. Bundled once per Grafana version by run.mjs, so every
// import here resolves to that version's packages; nothing of the plugin's own source is used.
import * as React from 'react';
import * as ReactDOM from 'react-dom';
import { createRoot } from 'react-dom/client';
import * as emotionCss from '@emotion/css';
import * as rxjs from 'rxjs';
import * as rxjsOperators from 'rxjs/operators';
import * as grafanaData from '@grafana/data';
import * as grafanaRuntime from '@grafana/runtime';
import * as grafanaUi from '@grafana/ui';

declare const System: {
  set(id: string, module: unknown): void;
  addImportMap(map: { imports: Record<string, string> }): void;
  import(id: string): Promise<Record<string, unknown>>;
};

interface Harness {
  runs: number;
  resources: string[];
  queries: unknown[];
  stored: { query?: unknown; options?: unknown };
  exportKeys?: string[];
  ready?: boolean;
  failure?: string;
}
declare global {
  interface Window {
    __zk: Harness;
    __grafana_public_path__?: string;
  }
}

const harness: Harness = { runs: 0, resources: [], queries: [], stored: {} };
window.__zk = harness;

// The packages Grafana shares with plugins (those our module.js asks for, and their siblings).
const kShared: Record<string, unknown> = {
  react: React,
  'react-dom': ReactDOM,
  '@emotion/css': emotionCss,
  rxjs,
  'rxjs/operators': rxjsOperators,
  '@grafana/data': grafanaData,
  '@grafana/runtime': grafanaRuntime,
  '@grafana/ui': grafanaUi,
};
const imports: Record<string, string> = {};
for (const [name, module] of Object.entries(kShared)) {
  System.set(`package:${name}`, module);
  imports[name] = `package:${name}`;
}
System.addImportMap({ imports });

// Grafana 10's runtime moves SystemJS's AMD `define` aside to window.__grafana_amd_define (it
// clashes with Monaco's loader) and loads plugins by fetch, wrapping AMD source so that it calls
// the moved define. The page asks for that loading path for 10.4; 11.6 loads by script tag.
if (new URLSearchParams(window.location.search).get('loading') === 'fetch') {
  // On SystemJS's prototype, as Grafana does, so the CJS extra's loader uses it too.
  const system = Object.getPrototypeOf(System) as { shouldFetch: () => boolean; fetch: typeof fetch };
  const originalFetch = system.fetch;
  system.shouldFetch = () => true;
  system.fetch = async (url, options) => {
    const res = await originalFetch(url, options);
    const source = await res.text();
    const wrapped = /^define\(/m.test(source) ? `(function(define) {\n${source}\n})(window.__grafana_amd_define);` : source;
    return new Response(new Blob([wrapped], { type: 'text/javascript' }));
  };
}

const kUid = 'zk-browser';

function schema(rows: Array<[string, string]>) {
  return {
    Tables: [
      {
        TableName: 'Table_0',
        Columns: [
          { ColumnName: 'ColumnName', DataType: 'String', ColumnType: 'string' },
          { ColumnName: 'ColumnType', DataType: 'String', ColumnType: 'string' },
        ],
        Rows: rows,
      },
    ],
  };
}
const kSchemas: Record<string, unknown> = {
  events: schema([
    ['TimeGenerated', 'datetime'],
    ['SourceIp', 'string'],
    ['event.name', 'string'],
    ['Severity', 'int'],
  ]),
  alerts: schema([
    ['AlertTime', 'datetime'],
    ['RuleName', 'string'],
  ]),
  network_events: schema([['BytesOut', 'long']]),
};
// events_all answers as the backend does when the service fails, for the inline error.
const kFailing: Record<string, unknown> = { events_all: { message: 'storage data access service unavailable' } };

grafanaRuntime.setBackendSrv({
  fetch: (req: { url: string; data?: { queries?: unknown[] } }) => {
    const resource = req.url.match(/^\/api\/datasources\/uid\/[^/]+\/resources\/(.*)$/);
    if (resource) {
      harness.resources.push(resource[1]);
      if (kFailing[resource[1]]) {
        return rxjs.throwError(() => ({ status: 502, statusText: 'Bad Gateway', data: kFailing[resource[1]] }));
      }
      const body = kSchemas[resource[1]];
      return body
        ? rxjs.of({ status: 200, ok: true, data: body })
        : rxjs.throwError(() => ({ status: 404, data: { message: 'not found' } }));
    }
    if (req.url.startsWith('/api/ds/query')) {
      harness.queries.push(req.data);
      return rxjs.of({ status: 200, ok: true, data: { results: {} } });
    }
    return rxjs.throwError(() => ({ status: 404, data: { message: `no route ${req.url}` } }));
  },
} as unknown as grafanaRuntime.BackendSrv);

grafanaRuntime.setTemplateSrv({
  getVariables: () => [
    { name: 'host', type: 'custom', label: 'Host' },
    { name: 'severity', type: 'custom', label: 'Severity' },
  ],
  replace: (text: string) => text,
  containsTemplate: () => false,
  updateTimeRange: () => {},
} as unknown as grafanaRuntime.TemplateSrv);

// The data source list, for the data links' data source picker: this data source alone.
grafanaRuntime.setDataSourceSrv({
  getList: () => [instanceSettingsForList()],
  getInstanceSettings: (ref: unknown) => {
    const uid = typeof ref === 'string' ? ref : (ref as { uid?: string } | null)?.uid;
    return uid === kUid ? instanceSettingsForList() : undefined;
  },
  get: () => Promise.resolve(undefined),
  reload: () => {},
  registerRuntimeDataSource: () => {},
} as unknown as grafanaRuntime.DataSourceSrv);
function instanceSettingsForList() {
  return { ...instanceSettings, meta: { ...instanceSettings.meta, info: { logos: { small: '', large: '' } } } };
}

const params = new URLSearchParams(window.location.search);
const theme = grafanaData.createTheme({ colors: { mode: params.get('theme') === 'light' ? 'light' : 'dark' } });

const instanceSettings = {
  id: 1,
  uid: kUid,
  type: 'zorvik-kql-datasource',
  name: 'Zorvik KQL',
  access: 'proxy',
  readOnly: false,
  jsonData: {},
  meta: { id: 'zorvik-kql-datasource', name: 'Zorvik KQL', backend: true, info: {} },
};

const initialOptions = {
  id: 1,
  uid: kUid,
  orgId: 1,
  name: 'Zorvik KQL',
  type: 'zorvik-kql-datasource',
  typeName: 'Zorvik KQL',
  typeLogoUrl: '',
  access: 'proxy',
  url: '',
  user: '',
  database: '',
  basicAuth: false,
  basicAuthUser: '',
  isDefault: false,
  readOnly: false,
  withCredentials: false,
  jsonData: {
    host: 'http://analytics.example.com',
    queryTimeout: '30s',
    dynamicCaching: true,
    dataConsistency: 'strong',
    tlsAuthWithCACert: true,
    dataLinks: [
      { field: 'src_ip', title: 'Open in the console', url: 'https://console.example.com/ip/${__value.raw}' },
      { field: '(alert|event)_id', regex: true, title: 'Related alerts', datasourceUid: kUid, datasourceName: 'Zorvik KQL', query: "alerts | where alert_id == '${__value.raw}'" },
    ],
  },
  secureJsonFields: { apiKey: true, apiSecret: true, account: true, tlsCACert: true },
};

type AnyComponent = React.ComponentType<any>;

// What a panel does on a run: the data source's query() with the panel's request, which posts
// the targets to /api/ds/query (recorded in harness.queries).
function runThroughDataSource(datasource: unknown, target: unknown) {
  const now = grafanaData.dateTime();
  const range = { from: now.clone().subtract(1, 'h'), to: now, raw: { from: 'now-1h', to: 'now' } };
  const ds = datasource as { query(r: unknown): { subscribe(o: unknown): unknown } };
  ds.query({
    requestId: 'A', interval: '1m', intervalMs: 60000, maxDataPoints: 500, range, scopedVars: {},
    targets: [target], timezone: 'utc', app: 'panel-editor', startTime: Date.now(),
  }).subscribe({ error: () => {} });
}

function Page({ plugin }: { plugin: { DataSourceClass: new (s: unknown) => unknown; components: Record<string, AnyComponent> } }) {
  const { ConfigEditor, QueryEditor } = plugin.components;
  const [datasource] = React.useState(() => new plugin.DataSourceClass(instanceSettings));
  const [options, setOptions] = React.useState<unknown>(initialOptions);
  const [query, setQuery] = React.useState<unknown>({
    refId: 'A',
    queryText: 'events\n| where $__timeFilter(TimeGenerated)',
    resultFormat: 'table',
  });
  const latestQuery = React.useRef<unknown>(null);
  const [variableQuery, setVariableQuery] = React.useState<unknown>('events | distinct SourceIp');
  const [annotation, setAnnotation] = React.useState<Record<string, unknown>>({
    name: 'Blocked',
    enable: true,
    iconColor: 'red',
    target: { refId: 'Anno', queryText: "events | where $__timeFilter(TimeGenerated) and Action == 'blocked'" },
  });
  harness.stored = { query, options };
  const ds = datasource as {
    variables: { editor: AnyComponent };
    annotations: { QueryEditor: AnyComponent };
  };
  const VariableEditor = ds.variables.editor;
  const AnnotationEditor = ds.annotations.QueryEditor;
  return (
    <grafanaData.ThemeContext.Provider value={theme}>
      <grafanaUi.GlobalStyles />
      <main style={{ padding: 16 }}>
        <div id="config">
          <ConfigEditor options={options} onOptionsChange={setOptions} />
        </div>
        {/* As in Grafana's panel editor: the query rows beside the options pane. */}
        <div style={{ display: 'flex', gap: 16 }}>
          {/* Grafana's split pane sizes the query side; its content never widens it. */}
          <div style={{ flexGrow: 1, minWidth: 0 }}>
            <h3 id="query-title">Query A</h3>
            <div id="query">
              <QueryEditor
                datasource={datasource}
                query={query}
                onChange={(q: unknown) => {
                  latestQuery.current = q;
                  setQuery(q);
                }}
                onRunQuery={() => {
                  harness.runs += 1;
                  runThroughDataSource(datasource, latestQuery.current);
                }}
              />
            </div>
          </div>
          <aside style={{ width: 350, flexShrink: 0 }}>Panel options</aside>
        </div>
        {/* Where Grafana shows the other two editors: a query variable's page and an annotation's. */}
        <h3>Query variable</h3>
        <div id="variable">
          <VariableEditor datasource={datasource} query={variableQuery} onChange={setVariableQuery} onRunQuery={() => {}} />
        </div>
        <h3>Annotation</h3>
        <div id="annotation">
          <AnnotationEditor
            datasource={datasource}
            query={annotation.target}
            onChange={(target: unknown) => setAnnotation({ ...annotation, target })}
            onRunQuery={() => {}}
            annotation={annotation}
            onAnnotationChange={setAnnotation}
          />
        </div>
      </main>
    </grafanaData.ThemeContext.Provider>
  );
}

System.import('/public/plugins/zorvik-kql-datasource/module.js').then(
  (exports) => {
    harness.exportKeys = Object.keys(exports);
    const plugin = exports.plugin as React.ComponentProps<typeof Page>['plugin'];
    if (!(plugin instanceof grafanaData.DataSourcePlugin)) {
      harness.failure = 'module.js does not export a DataSourcePlugin of this Grafana';
      return;
    }
    createRoot(document.getElementById('root')!).render(<Page plugin={plugin} />);
    harness.ready = true;
  },
  (err: unknown) => {
    harness.failure = `Could not load plugin: ${String(err)}`;
    console.error(harness.failure);
  }
);
