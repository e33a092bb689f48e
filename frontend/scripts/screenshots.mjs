// Renders demo/main.tsx (both editors, Grafana's theme, no Grafana server) in headless Chromium
// and saves screenshots under ../test-artifacts/. Serves everything from 127.0.0.1 and refuses
// any request to another address.
//   node scripts/screenshots.mjs        (needs Debian's chromium: apt-get install -y chromium)
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const outDir = resolve(root, '..', 'test-artifacts');
const bundleDir = join(outDir, 'demo');
mkdirSync(bundleDir, { recursive: true });

await build({
  entryPoints: [join(root, 'demo', 'main.tsx')],
  bundle: true,
  outdir: bundleDir,
  entryNames: 'demo',
  format: 'iife',
  target: 'es2020',
  jsx: 'transform',
  define: { 'process.env.NODE_ENV': '"production"', global: 'window' },
  loader: { '.svg': 'file', '.png': 'file', '.woff': 'file', '.woff2': 'file', '.ttf': 'file', '.eot': 'file' },
  logLevel: 'error',
  plugins: [
    {
      // @grafana/runtime pulls in Grafana's plugin loader; the page loads no plugins.
      name: 'no-systemjs',
      setup(b) {
        b.onResolve({ filter: /^systemjs(\/|$)/ }, (a) => ({ path: a.path, namespace: 'empty' }));
        b.onLoad({ filter: /.*/, namespace: 'empty' }, () => ({ contents: '', loader: 'js' }));
      },
    },
  ],
});

// Grafana's own stylesheet (not part of the npm packages) makes labels inline blocks; switches
// need that to draw their track.
const kPage = `<!doctype html><html><head><meta charset="utf-8"><title>editors</title>
<style>label { display: inline-block; }</style><script>window.__grafana_public_path__ = '/public/';</script>
</head><body><div id="root"></div><script src="/demo/demo.js"></script></body></html>`;

const kSpinner = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" stroke-width="3" stroke-dasharray="40 20"/></svg>';

// URL prefix → folder it is served from.
const kMounts = [
  ['/demo/', bundleDir],
  ['/public/img/', join(root, 'node_modules', '@grafana', 'ui', 'dist', 'public', 'img')],
  ['/public/lib/monaco/min/vs/', join(root, 'node_modules', 'monaco-editor', 'min', 'vs')],
];
const kTypes = { '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.html': 'text/html', '.ttf': 'font/ttf' };

const server = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
  if (path === '/public/img/icons/unicons/spinner.svg') {
    // Grafana serves this icon itself; it is not in the npm package.
    res.writeHead(200, { 'content-type': 'image/svg+xml' }).end(kSpinner);
    return;
  }
  if (path === '/') {
    res.writeHead(200, { 'content-type': 'text/html' }).end(kPage);
    return;
  }
  for (const [prefix, dir] of kMounts) {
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
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const base = `http://127.0.0.1:${server.address().port}`;

const profile = mkdtempSync(join(tmpdir(), 'zk-chromium-'));
// A fresh profile each run; Playwright takes it as the persistent context's --user-data-dir.
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1100, height: 900 },
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ],
});
const shots = [];
const problems = [];
try {
  const page = browser.pages()[0] ?? (await browser.newPage());
  await browser.route('**/*', (route) => {
    const host = new URL(route.request().url()).hostname;
    return host === '127.0.0.1' ? route.continue() : route.abort();
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  page.on('response', (r) => r.status() >= 400 && problems.push(`${r.status()}: ${r.url()}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));

  const shoot = async (name, selector) => {
    const file = join(outDir, `${name}.png`);
    await page.locator(selector).screenshot({ path: file });
    shots.push(file);
  };

  for (const theme of ['dark', 'light']) {
    // Light: a new data source (nothing stored, an http:// address); dark: a configured one.
    await page.goto(`${base}/?theme=${theme}${theme === 'light' ? '&fresh' : ''}`);
    await page.locator('.monaco-editor').first().waitFor({ timeout: 30000 });

    // An invalid timeout and the TLS warning, as a user would see them.
    await page.getByLabel('Query timeout').fill('90');
    await page.locator('label[for="zk-tls-skip-verify"]').last().click();
    await shoot(`config-${theme}`, '#config');

    await page.getByRole('button', { name: 'Columns' }).click();
    await page.getByRole('list', { name: 'Columns of events' }).waitFor();
    // A column goes in at the cursor of the real editor, and the query stores it.
    await page.locator('.monaco-editor .view-lines').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(', ');
    await page.getByRole('button', { name: /^source_ip/ }).click();
    const stored = await page.locator('#stored-query').textContent();
    if (!stored.includes('severity, source_ip')) {
      problems.push(`${theme}: column not inserted at the cursor: ${stored}`);
    }
    await page.getByRole('button', { name: 'Time macros' }).click();
    await shoot(`query-${theme}`, '#query');

    await page.getByRole('radio', { name: 'alerts' }).click();
    await page.getByRole('alert', { name: 'Could not load the columns of alerts' }).waitFor();
    await shoot(`query-schema-error-${theme}`, '#query');
  }
} finally {
  await browser.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
}
for (const s of shots) {
  console.log(`screenshot: ${s}`);
}
if (problems.length > 0) {
  console.log(problems.join('\n'));
}
