// A page that renders the two editors with Grafana's theme and components but no Grafana server,
// for looking at them in a browser. Resource routes are answered in the page itself.
import React, { useState } from 'react';
import { createRoot } from 'react-dom/client';
import { of, throwError } from 'rxjs';
import { createTheme, ThemeContext } from '@grafana/data';
import { BackendSrv, setBackendSrv, setTemplateSrv, TemplateSrv } from '@grafana/runtime';
import { GlobalStyles } from '@grafana/ui';

import { ConfigEditor, Props as ConfigProps } from '../src/components/ConfigEditor';
import { QueryEditor } from '../src/components/QueryEditor';
import { DataSource } from '../src/datasource';
import { ZQuery } from '../src/types';
import { makeInstanceSettings, makeSettings, schemaBody } from '../tests/fixtures';

declare global {
  interface Window {
    __grafana_public_path__?: string;
  }
}

const kSchema = schemaBody([
  ['TimeGenerated', 'timestamp', 'DateTime'],
  ['source_ip', 'string', 'Nullable(String)'],
  ['destination_ip', 'string', 'Nullable(String)'],
  ['event.name', 'string'],
  ['severity', 'int', 'Int32'],
  ['bytes_out', 'decimal', 'Float64'],
  ['labels', 'dynamic', 'Map(String, String)'],
]);

setBackendSrv({
  fetch: (req: { url: string }) => {
    if (req.url.endsWith('/resources/events')) {
      return of({ status: 200, data: kSchema });
    }
    return throwError(() => ({
      status: 502,
      statusText: 'Bad Gateway',
      data: { message: 'storage data access service unavailable' },
    }));
  },
} as unknown as BackendSrv);
setTemplateSrv({ replace: (t: string) => t, getVariables: () => [], containsTemplate: () => false } as unknown as TemplateSrv);

function Config({ fresh }: { fresh: boolean }) {
  const [options, setOptions] = useState<ConfigProps['options']>(() =>
    fresh
      ? makeSettings({ host: 'http://analytics.example.com' })
      : makeSettings(
      { host: 'https://analytics.example.com', queryTimeout: '30s', tlsAuthWithCACert: true, serverName: 'analytics.example.com' },
      { apiKey: true, apiSecret: true, account: true, tlsCACert: true }
    )
  );
  return <ConfigEditor options={options} onOptionsChange={setOptions} />;
}

function Query() {
  const [datasource] = useState(() => new DataSource(makeInstanceSettings()));
  const [query, setQuery] = useState<ZQuery>({
    refId: 'A',
    queryText:
      'events\n| where $__timeFilter(TimeGenerated)\n| summarize count() by bin(TimeGenerated, $__timeInterval), severity',
  });
  return (
    <div>
      <QueryEditor datasource={datasource} query={query} onChange={setQuery} onRunQuery={() => {}} />
      <pre id="stored-query" style={{ whiteSpace: "pre-wrap" }}>{JSON.stringify(query, null, 2)}</pre>
    </div>
  );
}

function Page({ theme, fresh }: { theme: 'dark' | 'light'; fresh: boolean }) {
  const grafanaTheme = createTheme({ colors: { mode: theme } });
  return (
    <ThemeContext.Provider value={grafanaTheme}>
      <GlobalStyles />
      <main style={{ padding: 24, display: 'grid', gap: 32, maxWidth: 1000 }}>
        <section id="config">
          <h2>Settings page</h2>
          <Config fresh={fresh} />
        </section>
        <section id="query">
          <h2>Query editor</h2>
          <Query />
        </section>
      </main>
    </ThemeContext.Provider>
  );
}

window.__grafana_public_path__ = '/public/';
const params = new URLSearchParams(window.location.search);
createRoot(document.getElementById('root')!).render(<Page theme={params.get('theme') === 'light' ? 'light' : 'dark'} fresh={params.has('fresh')} />);
