// Browser check of the built plugin: for each supported Grafana line (10.4 with SystemJS 6.14;
// 11.6, 12.4 and 13.2 with React 19, with SystemJS 6.15), bundles host.tsx against that version's
// real packages, sets window.grafanaBootData as Grafana's index page does, loads
// frontend/dist/module.js through SystemJS in headless Chromium (Debian's), and types and clicks
// as a user: settings, completion and Enter, column insertion, the run counts, keyboard exit,
// resizing, the builder, and the layout at 800, 1280 and 1920 px with Grafana's global styles.
// Fails on any console error. Saves screenshots under test-artifacts/browser/.
//   node tests/browser/run.mjs            (frontend built first: cd frontend && npm run build)
// Serves everything from 127.0.0.1 and refuses any request to another address.
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const frontend = join(repo, 'frontend');
// esbuild and playwright-core come with the frontend's pinned packages.
const { build } = await import(join(frontend, 'node_modules', 'esbuild', 'lib', 'main.js'));
const { chromium } = await import(join(frontend, 'node_modules', 'playwright-core', 'index.mjs'));

const outDir = join(repo, 'test-artifacts', 'browser');
mkdirSync(outDir, { recursive: true });

// Grafana 10.4 drew `code` and `label` from its own Sass stylesheet, which is not in any npm
// package; these are its rules that matter here (public/sass/base/_reboot.scss, _type.scss,
// _forms.scss). From 11 on the same rules come with @grafana/ui's GlobalStyles.
const kGrafana10Sass = `
code, pre { font-family: "Roboto Mono", monospace; font-size: 12px; border-radius: 4px; }
code { padding: 1px 3px; white-space: nowrap; border: 1px solid rgba(204, 204, 220, 0.15); }
label { display: inline-block; }
fieldset { min-width: 0; padding: 0; margin: 0; border: 0; }
legend { display: block; width: 100%; padding: 0; line-height: inherit; white-space: normal; }
`;

const kVersions = [
  { name: '10.4', root: frontend, systemjs: 'systemjs-6.14', sass: kGrafana10Sass, loading: 'fetch' },
  // 11.6's ESM build default-imports CommonJS modules (react-use), which only webpack's interop
  // reads as Grafana means; its CommonJS build reads the same under esbuild.
  { name: '11.6', root: here, systemjs: 'systemjs-6.15', sass: '', loading: 'script', requireKind: 'require-call' },
  { name: '12.4', root: join(here, 'grafana-12.4'), systemjs: 'systemjs-6.15', sass: '', loading: 'script', requireKind: 'require-call' },
  // React 19: the bundle has no JSX runtime of its own (classic createElement), so none is shared.
  { name: '13.2', root: join(here, 'grafana-13.2'), systemjs: 'systemjs-6.15', sass: '', loading: 'script', requireKind: 'require-call' },
];

const packageVersion = (root, name) =>
  JSON.parse(readFileSync(join(root, 'node_modules', name, 'package.json'), 'utf8')).version;

async function bundleHost(v) {
  const dir = join(outDir, 'host', v.name);
  mkdirSync(dir, { recursive: true });
  const entry = join(here, 'host.tsx');
  await build({
    entryPoints: [entry],
    bundle: true,
    outdir: dir,
    entryNames: 'host',
    format: 'iife',
    target: 'es2020',
    jsx: 'transform',
    minify: !process.env.ZK_NO_MINIFY,
    // UMD code in the bundle (lodash and others) must not see the page's AMD `define`, which
    // the SystemJS AMD extra installs for plugins; Grafana's own bundle is built the same way.
    define: { 'process.env.NODE_ENV': '"production"', global: 'window', define: 'undefined' },
    loader: { '.svg': 'file', '.png': 'file', '.woff': 'file', '.woff2': 'file', '.ttf': 'file', '.eot': 'file' },
    logLevel: 'error',
    plugins: [
      {
        name: 'grafana-version',
        setup(b) {
          // The host page's own imports come from this version's tree; everything they import
          // resolves from where it lives.
          b.onResolve({ filter: /^[^./]/ }, (a) =>
            a.importer === entry && !a.pluginData?.zk
              ? b.resolve(a.path, { kind: v.requireKind ?? a.kind, resolveDir: v.root, pluginData: { zk: true } })
              : undefined
          );
          // The real SystemJS is loaded by the page, as Grafana loads it; the copy @grafana/runtime
          // would bundle stays out.
          b.onResolve({ filter: /^systemjs(\/|$)/ }, (a) => ({ path: a.path, namespace: 'empty' }));
          b.onLoad({ filter: /.*/, namespace: 'empty' }, () => ({ contents: '', loader: 'js' }));
        },
      },
    ],
  });
  return dir;
}

// What Grafana's index page sets before its bundle runs (the parts its runtime reads at start).
const bootData = (version) => `window.grafanaBootData = {
  user: { isSignedIn: true, id: 1, uid: 'admin-uid', login: 'admin', email: 'admin@localhost', name: 'admin',
    orgId: 1, orgName: 'Main Org.', orgRole: 'Admin', orgCount: 1, isGrafanaAdmin: true, gravatarUrl: '',
    theme: new URLSearchParams(location.search).get('theme') === 'light' ? 'light' : 'dark',
    timezone: 'browser', weekStart: 'browser', locale: 'en-US', language: 'en-US', helpFlags1: 0,
    hasEditPermissionInFolders: true, permissions: {}, analytics: { identifier: '' } },
  settings: { appUrl: location.origin + '/', appSubUrl: '', buildInfo: { version: '${version}', commit: '',
    edition: 'Open Source', env: 'production', latestVersion: '', hasUpdate: false, hideVersion: false },
    datasources: {}, panels: {}, apps: {}, featureToggles: {}, defaultDatasource: '', minRefreshInterval: '5s',
    anonymousEnabled: false, disableLoginForm: false, unifiedAlertingEnabled: true, authProxyEnabled: false,
    exploreEnabled: true, helpEnabled: true, profileEnabled: true, newsFeedEnabled: false, licenseInfo: {
    edition: 'Open Source', stateInfo: '', licenseUrl: '' }, pluginCatalogURL: '', pluginAdminEnabled: true },
  navTree: [],
  assets: { dark: 'public/build/grafana.dark.css', light: 'public/build/grafana.light.css' },
};`;

function pageHtml(v) {
  const css = existsSync(join(outDir, 'host', v.name, 'host.css')) ? `<link rel="stylesheet" href="/host/${v.name}/host.css">` : '';
  return `<!doctype html><html><head><meta charset="utf-8"><title>zorvik-kql ${v.name}</title>
<style>body { margin: 0; } ${v.sass}</style>${css}
<script>window.__grafana_public_path__ = '/v/${v.name}/public/';
${bootData(packageVersion(v.root, '@grafana/ui'))}</script>
<script src="/v/${v.name}/systemjs/system.js"></script>
<script src="/v/${v.name}/systemjs/extras/amd.js"></script>
</head><body><div id="root"></div><script src="/host/${v.name}/host.js"></script></body></html>`;
}

const kSpinner =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" stroke-width="3" stroke-dasharray="40 20"/></svg>';
const kTypes = { '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.html': 'text/html', '.ttf': 'font/ttf', '.json': 'application/json' };

function serve() {
  const mounts = [
    ['/host/', join(outDir, 'host')],
    ['/public/plugins/zorvik-kql-datasource/', join(frontend, 'dist')],
  ];
  for (const v of kVersions) {
    const ui = join(v.root, 'node_modules', '@grafana', 'ui', 'dist', 'public');
    mounts.push([`/v/${v.name}/public/img/`, join(ui, 'img')]);
    mounts.push([`/v/${v.name}/public/build/img/`, join(ui, 'img')]); // where 12 and later look for icons
    mounts.push([`/v/${v.name}/public/lib/monaco/min/vs/`, join(v.root, 'node_modules', 'monaco-editor', 'min', 'vs')]);
    mounts.push([`/v/${v.name}/systemjs/`, join(here, 'node_modules', v.systemjs, 'dist')]);
  }
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const path = decodeURIComponent(url.pathname);
    if (path === '/') {
      const v = kVersions.find((x) => x.name === url.searchParams.get('v'));
      res.writeHead(v ? 200 : 404, { 'content-type': 'text/html' }).end(v ? pageHtml(v) : 'no such version');
      return;
    }
    if (path === '/favicon.ico') {
      res.writeHead(204).end(); // asked for by the browser itself
      return;
    }
    if (/^\/v\/[^/]+\/public\/fonts\//.test(path)) {
      res.writeHead(204).end(); // Grafana serves its fonts itself; no npm package has them
      return;
    }
    if (path.endsWith('/img/icons/unicons/spinner.svg')) {
      res.writeHead(200, { 'content-type': 'image/svg+xml' }).end(kSpinner); // served by Grafana itself
      return;
    }
    for (const [prefix, dir] of mounts) {
      if (!path.startsWith(prefix)) {
        continue;
      }
      const file = normalize(join(dir, path.slice(prefix.length)));
      if (!file.startsWith(dir + '/')) {
        break; // no climbing out of the mounted folder
      }
      try {
        if (statSync(file).isFile()) {
          res.writeHead(200, { 'content-type': kTypes[extname(file)] ?? 'application/octet-stream' }).end(readFileSync(file));
          return;
        }
      } catch {
        // fall through to 404
      }
    }
    res.writeHead(404).end('not found');
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

function findChromium() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error('no chromium on PATH (scripts/install-deps.sh installs it)');
}

// --- the checks, run once per Grafana version ----------------------------------------------

async function checkVersion(context, base, v, failures) {
  const fail = (what) => failures.push(`${v.name}: ${what}`);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && problems.push(`console error: ${m.text()}`));
  // An aborted request is the page's own doing (13.2's icons cancel their fetch on unmount).
  page.on('requestfailed', (r) => r.failure()?.errorText !== 'net::ERR_ABORTED' && problems.push(`request failed: ${r.url()} (${r.failure()?.errorText})`));
  page.on('response', (r) => r.status() >= 400 && problems.push(`HTTP ${r.status()}: ${r.url()}`));

  for (const theme of ['dark', 'light']) {
    const navigated = Date.now();
    await page.goto(`${base}/?v=${v.name}&theme=${theme}&loading=${v.loading}`);
    const started = await page
      .waitForFunction(() => window.__zk?.ready || window.__zk?.failure, null, { timeout: 30000 })
      .then(() => true, () => false);
    if (!started) {
      fail('the page did not start');
      break;
    }
    const loaded = await page.evaluate(() => ({ failure: window.__zk.failure, keys: window.__zk.exportKeys }));
    if (loaded.failure) {
      fail(loaded.failure);
      break;
    }
    // SystemJS adds `default` and `__useDefault` to what an AMD module exports.
    if (JSON.stringify(loaded.keys.filter((k) => k !== 'default' && k !== '__useDefault')) !== '["plugin"]') {
      fail(`module.js exports ${JSON.stringify(loaded.keys)}, not just plugin`);
    }
    const editor = page.locator('#query .monaco-editor').first();
    await editor.waitFor({ timeout: 30000 });
    v.readyMs = v.readyMs ?? Date.now() - navigated; // page load to a drawn query editor, first theme
    if (theme === 'dark') {
      await checkOtherEditors(page, fail, v.name);
      await checkSettings(page, fail);
      await checkLogsAndLinks(page, fail, v.name);
      await checkCompletion(page, fail);
      await checkEnter(page, fail);
      v.markerMs = await checkValidation(page, fail);
      await checkSignatureHelp(page, fail);
      await checkColumnInsert(page, fail);
      await checkKeyboardAndResize(page, fail);
      await checkRuns(page, fail);
      await checkBuilder(page, fail, v.name);
      await page.goto(`${base}/?v=${v.name}&theme=${theme}&loading=${v.loading}`);
      await page.locator('#query .monaco-editor').first().waitFor({ timeout: 30000 });
    }
    // What the screenshots show: an invalid timeout, and the macro help open.
    await page.getByLabel(/^Query timeout/).fill('90');
    await page.locator('#config').screenshot({ path: join(outDir, `${v.name}-config-${theme}.png`) });
    await page.locator('#query').getByRole('button', { name: 'Time macros' }).click();
    await page.locator('#query').getByRole('button', { name: 'Columns' }).click();
    for (const width of [800, 1280, 1920]) {
      await page.setViewportSize({ width, height: 900 });
      // Monaco follows its box's size from a resize observer, a frame or so later.
      await page.waitForFunction(() => document.documentElement.scrollWidth <= window.innerWidth, null, { timeout: 2000 }).catch(() => {});
      await checkMacroHelp(page, fail, `${theme} at ${width} px`);
      await page.locator('#query').screenshot({ path: join(outDir, `${v.name}-query-${theme}-${width}.png`) });
    }
    await page.locator('#query').getByRole('button', { name: 'Columns' }).click();
    await page.setViewportSize({ width: 1280, height: 900 });
    if (theme === 'dark') {
      await checkSchemaPanel(page, fail);
      await page.locator('#query').screenshot({ path: join(outDir, `${v.name}-query-schema-error.png`) });
    }
  }
  for (const p of problems) {
    fail(p);
  }
  await page.close();
}

// The query variable's and the annotation's editors: the same KQL editor without a format,
// and what each reads from the result.
async function checkOtherEditors(page, fail, version) {
  for (const id of ['variable', 'annotation']) {
    await page.locator(`#${id} .monaco-editor`).first().waitFor({ timeout: 30000 });
    if ((await page.locator(`#${id}`).getByText('Time series').count()) !== 0) {
      fail(`the ${id} editor offers a result format`);
    }
  }
  if ((await page.locator('#variable').getByText(/The first text column gives the values/).count()) !== 1) {
    fail('the variable editor does not say which column gives the values');
  }
  const tags = page.locator('#annotation').getByLabel('Tags column');
  await tags.fill('User');
  if ((await tags.inputValue()) !== 'User') {
    fail('the annotation editor does not keep its tags column');
  }
  await page.locator('#annotation').screenshot({ path: join(outDir, `${version}-annotation-editor.png`) });
}

async function checkSettings(page, fail) {
  const host = page.getByLabel(/^Host/);
  await host.fill('  https://analytics.example.com/ ');
  await host.blur();
  const stored = await page.evaluate(() => window.__zk.stored.options.jsonData);
  if (stored.host !== 'https://analytics.example.com' || (await host.inputValue()) !== 'https://analytics.example.com') {
    fail(`host stored as ${JSON.stringify(stored.host)}`);
  }
  if (stored.dataConsistency !== 'strong' || (await page.getByLabel(/^Data consistency/).count()) !== 0) {
    fail('data consistency is shown or was changed');
  }
  await page.getByLabel(/^Query timeout/).fill('30');
  const error = page.getByText('time: missing unit in duration "30". Not saved: Save keeps 30s.');
  if ((await error.count()) !== 1) {
    fail('an invalid query timeout does not say that Save keeps the stored value');
  }
  await page.getByLabel(/^Query timeout/).fill('30s');
}

// The format picker offers Logs, and the settings page lists the two stored data links.
async function checkLogsAndLinks(page, fail, version) {
  const logs = page.locator('#query').getByLabel('Logs', { exact: true });
  if ((await logs.count()) !== 1) {
    fail('the format picker offers no Logs');
  } else {
    await logs.click({ force: true });
    const stored = await page.evaluate(() => window.__zk.stored.query.resultFormat);
    if (stored !== 'logs') fail(`choosing Logs stored ${JSON.stringify(stored)}`);
    await page.locator('#query').screenshot({ path: join(outDir, `${version}-query-logs.png`) });
  }
  const links = page.locator('#config [data-testid="data-link"]');
  if ((await links.count()) !== 2) {
    fail(`the settings page shows ${await links.count()} data links, not 2`);
  }
  if ((await page.locator('#config').getByText('Zorvik KQL', { exact: true }).count()) < 1) {
    fail("the query link's data source is not shown");
  }
  await page.locator('#config').getByText('Data links', { exact: true }).scrollIntoViewIfNeeded();
  await page.locator('#config').screenshot({ path: join(outDir, `${version}-config-data-links.png`) });
}

// The column list: a column of events, and a failed schema route shown inline with its message.
async function checkSchemaPanel(page, fail) {
  const query = page.locator('#query');
  await query.getByRole('button', { name: 'Columns' }).click();
  await query.getByRole('list', { name: 'Columns of events' }).waitFor({ timeout: 5000 }).catch(() => fail('no column list for events'));
  await query.getByText('events_all', { exact: true }).click({ force: true });
  const alert = query.getByRole('alert');
  await alert.waitFor({ timeout: 5000 }).catch(() => {});
  const text = (await alert.count()) === 1 ? await alert.innerText() : '';
  if (!text.includes('storage data access service unavailable')) {
    fail(`a failed schema route shows ${JSON.stringify(text)}`);
  }
}

// Replaces the editor's text by typing, as a user would; completion opens as it goes.
async function typeQuery(page, text) {
  await page.locator('#query .monaco-editor .view-lines').click();
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  await page.keyboard.press('Escape');
  await page.keyboard.type(text, { delay: 5 });
}

// Waits for the suggestion list to show `want` (the provider answers asynchronously), and
// returns what the list shows.
async function suggestionLabels(page, want) {
  const rows = '.suggest-widget.visible .monaco-list-row .label-name';
  await page
    .waitForFunction(
      ([selector, label]) => [...document.querySelectorAll(selector)].some((e) => e.textContent === label),
      [rows, want],
      { timeout: 4000 }
    )
    .catch(() => {});
  return page.locator(rows).allTextContents();
}

async function checkCompletion(page, fail) {
  // [typed text, a suggestion that must be listed, what it stands for]
  const cases = [
    ['events\n| where Sev', 'Severity', 'a column of a table named in the query'],
    ['events\n| where event', 'event.name', 'a column that needs quoting'],
    ['ale', 'alerts', 'a table'],
    ['events\n| summ', 'summarize', 'a keyword'],
    ['events\n| where ipv4_is_p', 'ipv4_is_private(ip)', "a function of the language service"],
    ['events\n| where $__timeF', '$__timeFilter', 'a macro'],
    ['events\n| where SourceIp == $ho', '$host', 'a dashboard variable'],
    ['events\n| summarize count() by bin(', 'TimeGenerated', 'right after ('],
    ['events\n| project Severity,', 'SourceIp', 'right after ,'],
    ['events |', 'extend', 'right after |'],
    ['events\n| where Severity ==', 'SourceIp', 'right after ='],
  ];
  for (const [text, want, what] of cases) {
    await typeQuery(page, text);
    let labels = await suggestionLabels(page, want);
    if (labels.length === 0 && !/[(,|=]$/.test(text)) {
      await page.keyboard.press('Control+Space'); // a word typed past the point completion opened
      labels = await suggestionLabels(page, want);
    }
    if (!labels.includes(want)) {
      fail(`completion for ${what}: ${JSON.stringify(text)} lists ${JSON.stringify(labels)}, not ${want}`);
    }
    await page.keyboard.press('Escape');
  }
  // The quoted form is what goes in.
  await typeQuery(page, 'events\n| project event.na');
  const focused = await page
    .locator('.suggest-widget.visible .monaco-list-row.focused .label-name', { hasText: /^event\.name$/ })
    .waitFor({ timeout: 5000 })
    .then(() => true, () => false);
  await page.keyboard.press('Enter');
  const lines = page.locator('#query .monaco-editor .view-lines');
  await page
    .waitForFunction((el) => el.innerText.includes("['event.name']"), await lines.elementHandle(), { timeout: 3000 })
    .catch(() => {});
  const text = (await lines.innerText()).replace(/\u00a0/g, ' ');
  if (!focused || !text.includes("['event.name']")) {
    fail(`accepting event.name inserted ${JSON.stringify(text)}`);
  }
  const resources = await page.evaluate(() => window.__zk.resources);
  if (new Set(resources).size !== resources.length) {
    fail(`schema routes fetched more than once: ${resources.join(', ')}`);
  }
}

// The editor's lines as drawn, top to bottom (Monaco positions line elements; their DOM order
// is not the text's), after the next frames have drawn the last keystrokes.
const editorLines = (page, id = 'query') =>
  page.evaluate(async (id) => {
    await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
    const lines = [...document.querySelectorAll(`#${id} .monaco-editor .view-lines .view-line`)];
    return lines
      .sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top))
      .map((l) => l.textContent.replace(/\u00a0/g, ' '));
  }, id);

// Enter means a new line unless the user has typed part of a suggestion's word: a space opens
// no list, and a list opened by a comma or pipe gives way.
async function checkEnter(page, fail) {
  // [typed text, what it tests, whether a suggestion list is open when Enter comes]
  const cases = [
    ['events | take 5 ', 'after a space', false],
    ['events', 'after a whole word a suggestion repeats', true],
    ['events\n| project Severity,', 'after a comma', true],
    ['events |', 'after a pipe', true],
    ["events\n| where Name == 'a b ", 'inside a string', false],
    ['events // newest ', 'inside a comment', false],
  ];
  for (const [text, what, opens] of cases) {
    await typeQuery(page, text);
    if (opens) {
      // Enter must meet the open list, or the case tests nothing.
      const open = await page.locator('#query .suggest-widget.visible').waitFor({ timeout: 4000 }).then(() => true, () => false);
      if (!open) {
        fail(`no suggestion list ${what} (${JSON.stringify(text)})`);
      }
    } else {
      // Quick suggestions ask after a 10 ms pause and answer within a few frames.
      await page.evaluate(() => new Promise((ok) => {
        let n = 0;
        const tick = () => (++n >= 12 ? ok() : requestAnimationFrame(tick));
        requestAnimationFrame(tick);
      }));
    }
    await page.keyboard.press('Enter');
    await page.keyboard.type('x');
    const lines = await editorLines(page);
    const typed = text.split('\n');
    const want = [...typed.slice(0, -1), typed[typed.length - 1].trimEnd()];
    const got = lines.slice(0, -1).map((l) => l.trimEnd());
    // A quote the editor closed by itself moves down with the cursor.
    if (JSON.stringify(got) !== JSON.stringify(want) || !/^\s*x'?$/.test(lines[lines.length - 1])) {
      fail(`Enter ${what} (${JSON.stringify(text)}) gave ${JSON.stringify(lines)}, not a new line`);
    }
  }
}

// The language service marks a misspelt operator, and takes the marker away once the text is
// right, Grafana's variables and our macros included.
async function checkValidation(page, fail) {
  const squiggles = '#query .monaco-editor .squiggly-error';
  const none = () =>
    page.waitForFunction((sel) => document.querySelectorAll(sel).length === 0, squiggles, { timeout: 10000 }).then(() => true, () => false);
  // The cases before leave text with errors; start from a query without any.
  await typeQuery(page, 'events | take 5');
  if (!(await none())) {
    fail('`events | take 5` is marked');
  }
  await typeQuery(page, 'events | whre Severity > 3');
  const typed = Date.now();
  const marked = await page.locator(squiggles).first().waitFor({ timeout: 20000 }).then(() => true, () => false);
  const markerMs = Date.now() - typed;
  if (!marked) {
    fail('no validation marker for `whre`');
    return;
  }
  await typeQuery(page, 'events\n| where $__timeFilter(TimeGenerated) and SourceIp == "${ip}" and Severity > $level\n| summarize count() by bin(TimeGenerated, $__interval)');
  if (!(await none())) {
    const messages = await page.evaluate(() => window.monaco?.editor.getModelMarkers({}).map((m) => m.message) ?? []);
    fail(`a valid query with variables and macros is marked: ${JSON.stringify(messages)}`);
  }
  return markerMs;
}

// Inside a call, the function's signature shows with the argument being written.
async function checkSignatureHelp(page, fail) {
  await typeQuery(page, 'events\n| where ipv4_compare(SourceIp, ');
  const active = page.locator('#query .parameter-hints-widget.visible .signature .parameter.active');
  const shown = await active.waitFor({ timeout: 5000 }).then(() => active.innerText(), () => undefined);
  if (shown !== 'ip2') {
    fail(`signature help in ipv4_compare's second argument shows ${JSON.stringify(shown)}, not ip2`);
  }
  await page.keyboard.press('Escape');
}

// A column clicked in the list goes where the cursor was, joined with the right separator,
// and runs nothing.
async function checkColumnInsert(page, fail) {
  const query = page.locator('#query');
  await typeQuery(page, 'events | project \n| take 5');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Control+Home');
  await page.keyboard.press('End');
  await page.locator('#query-title').click(); // the editor loses focus; its cursor is kept
  const runs = await page.evaluate(() => window.__zk.runs);
  await query.getByRole('button', { name: 'Columns' }).click();
  const list = query.getByRole('list', { name: 'Columns of events' });
  await list.waitFor({ timeout: 5000 });
  await list.getByText('SourceIp', { exact: true }).click();
  await list.getByText('event.name', { exact: true }).click();
  const lines = (await editorLines(page)).map((l) => l.trimEnd());
  if (JSON.stringify(lines) !== JSON.stringify(["events | project SourceIp, ['event.name']", '| take 5'])) {
    fail(`two column clicks after "project " gave ${JSON.stringify(lines)}`);
  }
  const stored = await page.evaluate(() => window.__zk.stored.query.queryText);
  if (!stored.startsWith("events | project SourceIp, ['event.name']")) {
    fail(`the query stored after the column clicks is ${JSON.stringify(stored)}`);
  }
  if ((await page.evaluate(() => window.__zk.runs)) !== runs) {
    fail('a column click ran the query');
  }
  if ((await query.getByRole('button', { name: 'Columns' }).getAttribute('aria-pressed')) !== 'true') {
    fail('the Columns button does not show that it is pressed');
  }
  await query.getByRole('button', { name: 'Columns' }).click();
}

// The editors' names, leaving an editor by keyboard, and the drag handle's height kept in the query.
async function checkKeyboardAndResize(page, fail) {
  for (const [id, name] of [['query', 'KQL query'], ['variable', 'KQL query of the variable'], ['annotation', 'KQL query of the annotation']]) {
    if ((await page.locator(`#${id} textarea[aria-label="${name}"]`).count()) !== 1) {
      fail(`the ${id} editor is not announced as "${name}"`);
    }
  }
  if ((await page.locator('#query').getByRole('group', { name: 'Format' }).count()) !== 1) {
    fail('the format choice has no accessible name');
  }
  await typeQuery(page, 'events');
  await page.keyboard.press('Escape');
  if ((await page.locator('#query').getByText('Esc then Tab leaves the editor').count()) !== 1) {
    fail('no visible hint on leaving the editor by keyboard');
  }
  await page.keyboard.press('Tab');
  const focused = await page.evaluate(() => ({
    inEditor: document.activeElement?.closest('.monaco-editor') !== null,
    label: document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent,
  }));
  if (focused.inEditor) {
    fail('Escape, then Tab did not leave the editor');
  }
  const handle = page.locator('#query').getByRole('separator', { name: 'Resize KQL query' });
  const box = await handle.boundingBox();
  const before = (await page.locator('#query .monaco-editor').first().boundingBox()).height;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2, box.y + 120, { steps: 4 });
  await page.mouse.up();
  // The editor follows its new height on the next layout.
  await page
    .waitForFunction(
      (h) => Math.abs(document.querySelector('#query .monaco-editor').getBoundingClientRect().height - h) <= 4,
      before + 120,
      { timeout: 3000 }
    )
    .catch(() => {});
  const after = (await page.locator('#query .monaco-editor').first().boundingBox()).height;
  const kept = await page.evaluate(() => window.__zk.stored.query.editorHeight);
  if (Math.abs(after - before - 120) > 4 || Math.abs(kept - after) > 4) {
    fail(`dragging the handle 120 px: editor ${before} -> ${after} px, stored ${kept}`);
  }
}

// The builder reads back a query it writes, writes the KQL for a new choice, and runs it: the
// text reaches /api/ds/query as the builder shows it.
async function checkBuilder(page, fail, version) {
  const query = page.locator('#query');
  await typeQuery(page, 'events | where Severity > 3');
  await page.keyboard.press('Escape');
  await page.locator('#query-title').click();
  await query.getByText('Builder', { exact: true }).click({ force: true });
  const kql = query.getByTestId('zk-builder-kql');
  if (!(await kql.isVisible().catch(() => false))) {
    fail('the builder did not open a query it writes');
    return;
  }
  const runs = await page.evaluate(() => window.__zk.runs);
  await query.getByRole('button', { name: 'Aggregation' }).click();
  const want = 'events\n| where Severity > 3\n| summarize count()';
  await page.waitForFunction((w) => window.__zk.queries.at(-1)?.queries?.[0]?.queryText === w, want, { timeout: 3000 }).catch(() => {});
  const sent = await page.evaluate(() => window.__zk.queries.at(-1)?.queries?.[0]?.queryText);
  if ((await kql.innerText()) !== want || sent !== want || (await page.evaluate(() => window.__zk.runs)) !== runs + 1) {
    fail(`the builder shows ${JSON.stringify(await kql.innerText())} and sent ${JSON.stringify(sent)}`);
  }
  await query.screenshot({ path: join(outDir, `${version}-builder.png`) });
  await query.getByText('Code', { exact: true }).click({ force: true });
  await query.locator('.monaco-editor').first().waitFor({ timeout: 10000 });
}

async function checkRuns(page, fail) {
  const runs = () => page.evaluate(() => window.__zk.runs);
  const editorText = page.locator('#query .monaco-editor .view-lines');
  const elsewhere = page.locator('#query-title');
  const change = async () => {
    await editorText.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' ');
    await page.keyboard.press('Escape'); // completion opened on the space
  };
  await typeQuery(page, 'events | take 5');
  await page.keyboard.press('Escape');
  await page.locator('#query').getByRole('button', { name: /Run query/ }).click();
  const cases = [
    ['focus, then click elsewhere', () => editorText.click(), () => elsewhere.click(), 0],
    ['change, then click elsewhere', change, () => elsewhere.click(), 1],
    ['change, then Run query while the editor has focus', change, () => page.locator('#query').getByRole('button', { name: /Run query/ }).click(), 1],
    ['change, then a new format while the editor has focus', change, () => page.locator('#query').getByText('Time series', { exact: true }).click({ force: true }), 1],
    ['change, then Shift+Enter', change, () => page.keyboard.press('Shift+Enter'), 1],
  ];
  for (const [what, before, action, want] of cases) {
    await before();
    const start = await runs();
    await action();
    await elsewhere.click(); // leaving the editor afterwards must not run it again
    const got = (await runs()) - start;
    if (got !== want) {
      fail(`${what}: ${got} runs, want ${want}`);
    }
  }
  const stored = await page.evaluate(() => window.__zk.stored.query);
  if (stored.resultFormat !== 'time_series' || !stored.queryText.startsWith('events | take 5')) {
    fail(`stored query after the runs: ${JSON.stringify(stored)}`);
  }
}

async function checkMacroHelp(page, fail, theme) {
  const box = page.locator('#query').getByLabel('Time macros');
  const layout = await box.evaluate((el) => {
    const outer = el.getBoundingClientRect();
    let overflow = 0;
    for (const child of el.querySelectorAll('*')) {
      overflow = Math.max(overflow, child.getBoundingClientRect().right - outer.right);
    }
    const middle = el.querySelector('tbody td:nth-child(2)').getBoundingClientRect().width;
    let widest = '';
    let right = 0;
    for (const e of document.body.querySelectorAll('*')) {
      if (e.closest('.monaco-editor')) {
        continue; // Monaco clips its own content
      }
      const r = e.getBoundingClientRect().right;
      if (r > right) {
        right = r;
        widest = `${e.tagName.toLowerCase()}.${e.className} (${e.getAttribute('aria-label') ?? ''})`;
      }
    }
    // A macro's name on one line: its box is no taller than one line of its text.
    const names = [...el.querySelectorAll('tbody td:first-child code')];
    // ...and inside its cell.
    const inner = (td) => td.getBoundingClientRect().right - parseFloat(getComputedStyle(td).paddingRight);
    const spilled = names.filter((c) => c.getBoundingClientRect().right > inner(c.closest('td')) + 0.5).map((c) => c.textContent);
    const broken = names.filter((c) => c.getBoundingClientRect().height > 2 * parseFloat(getComputedStyle(c).lineHeight || '16')).map((c) => c.textContent);
    // The toolbar's buttons stay on one row together.
    const buttons = [...el.closest('#query').querySelectorAll('button[aria-pressed], button')].slice(0, 3);
    const tops = new Set(buttons.map((b) => Math.round(b.getBoundingClientRect().top)));
    return { overflow, middle, page: document.documentElement.scrollWidth, viewport: window.innerWidth, widest, broken, spilled, buttonRows: tops.size };
  });
  if (layout.overflow > 0.5) {
    fail(`${theme}: the macro help overflows its box by ${layout.overflow}px`);
  }
  if (layout.page > layout.viewport) {
    fail(`${theme}: the page is ${layout.page}px wide in a ${layout.viewport}px window; widest: ${layout.widest}`);
  }
  if (layout.broken.length > 0) {
    fail(`${theme}: macro names break across lines: ${layout.broken.join(', ')}`);
  }
  if (layout.spilled.length > 0) {
    fail(`${theme}: macro names run out of their cells: ${layout.spilled.join(', ')}`);
  }
  if (layout.buttonRows !== 1) {
    fail(`${theme}: the toolbar's buttons sit on ${layout.buttonRows} rows`);
  }
  if (layout.middle < 160) {
    fail(`${theme}: the macro help's second column is ${layout.middle}px wide`);
  }
}

// --- main ----------------------------------------------------------------------------------

if (!existsSync(join(frontend, 'dist', 'module.js'))) {
  console.error('frontend/dist/module.js is missing: run npm run build in frontend/ first');
  process.exit(2);
}
for (const v of kVersions) {
  await bundleHost(v);
}
const server = await serve();
const base = `http://127.0.0.1:${server.address().port}`;
if (process.argv.includes('--serve')) {
  // For looking at the page by hand: node tests/browser/run.mjs --serve
  console.log(`serving ${base}/?v=${kVersions[0].name}&loading=${kVersions[0].loading}`);
  await new Promise(() => {});
}
const profile = mkdtempSync(join(tmpdir(), 'zk-chromium-'));
const asRoot = process.getuid?.() === 0;
const context = await chromium.launchPersistentContext(profile, {
  executablePath: findChromium(),
  headless: true,
  viewport: { width: 1280, height: 900 },
  args: [
    ...(asRoot ? ['--no-sandbox'] : []),
    '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-default-apps', '--disable-extensions',
    '--disable-dev-shm-usage', // containers often have a small /dev/shm
  ],
});
const failures = [];
try {
  await context.route('**/*', (route) =>
    new URL(route.request().url()).hostname === '127.0.0.1' ? route.continue() : route.abort()
  );
  for (const v of kVersions) {
    const start = Date.now();
    await checkVersion(context, base, v, failures).catch((err) => failures.push(`${v.name}: ${err?.message ?? err}`));
    const ui = packageVersion(v.root, '@grafana/ui');
    const failed = failures.filter((f) => f.startsWith(`${v.name}:`)).length;
    console.log(`${failed === 0 ? 'ok' : 'FAILED'}: Grafana ${ui} packages, ${v.systemjs.replace('-', ' ')} (${((Date.now() - start) / 1000).toFixed(1)} s; editor ready ${v.readyMs ?? '-'} ms after navigation, \`whre\` marked ${v.markerMs ?? '-'} ms after typing)`);
  }
} catch (err) {
  failures.push(`the check itself broke: ${err?.stack ?? err}`);
} finally {
  await context.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(`screenshots: ${outDir}`);
for (const f of failures) {
  console.log(`  ${f}`);
}
console.log(`${kVersions.length - new Set(failures.map((f) => f.split(':')[0])).size} passed, ${new Set(failures.map((f) => f.split(':')[0])).size} failed`);
process.exit(failures.length === 0 ? 0 : 1);
