import React, { useState } from 'react';
import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';

import { ConfigEditor, Props } from '../src/components/ConfigEditor';
import { makeSettings } from './fixtures';

type Settings = Props['options'];

// Feeds every change back in, as Grafana's settings page does; `replace` stands for a reload of
// the stored settings.
function renderEditor(initial: Settings) {
  const seen: Settings[] = [initial];
  let replace: (o: Settings) => void = () => {};
  function Harness() {
    const [options, setOptions] = useState(initial);
    replace = setOptions;
    return (
      <ConfigEditor
        options={options}
        onOptionsChange={(o) => {
          seen.push(o);
          setOptions(o);
        }}
      />
    );
  }
  const { unmount } = render(<Harness />);
  return { last: () => seen[seen.length - 1], unmount, replace: (o: Settings) => act(() => replace(o)) };
}

// Labels carry the help text under them, so they are matched by their start.
const field = (label: string) => screen.getByLabelText(new RegExp('^' + label));
const queryField = (label: string) => screen.queryByLabelText(new RegExp('^' + label));

async function retype(label: string, text: string) {
  const input = field(label);
  await userEvent.clear(input);
  if (text !== '') {
    await userEvent.paste(text); // one change, as a paste; keystrokes only slow the test
  }
}

describe('ConfigEditor', () => {
  it('writes exactly the plain and secure keys the backend reads, with their JSON types', async () => {
    // dataConsistency has no effect, so the page hides it and keeps the stored value.
    const { last } = renderEditor(makeSettings({ dataConsistency: 'strong' }));
    expect(queryField('Data consistency')).toBeNull();
    expect(queryField('Cache max age')).toBeNull(); // shown only with dynamic caching on
    await retype('Host', 'https://analytics.test');
    await retype('Query timeout', '1m30s');
    await retype('Plugin timeout', '10m');
    await userEvent.click(field('Dynamic caching'));
    await retype('Cache max age', '5m');
    await retype('Cache size', '64');
    await retype('Wide time series cell limit', '2000000');
    await retype('Account ID', 'acct-1');
    await retype('API key', 'key-1');
    await retype('API secret', 'secret-1');

    expect(last().jsonData).toEqual({
      host: 'https://analytics.test',
      queryTimeout: '1m30s',
      pluginTimeout: '10m',
      cacheMaxAge: '5m',
      cacheMaxBytes: 64 * 1024 * 1024, // typed in MiB, read by the backend as bytes
      wideFrameCellLimit: 2000000,
      dataConsistency: 'strong',
      dynamicCaching: true,
    });
    // Typing one secret after another keeps every staged secret.
    expect(last().secureJsonData).toEqual({ account: 'acct-1', apiKey: 'key-1', apiSecret: 'secret-1' });

    await userEvent.click(field('Dynamic caching'));
    expect(last().jsonData.dynamicCaching).toBe(false);
    await retype('Host', '');
    expect('host' in last().jsonData).toBe(false);
  });

  it('shows a stored secret as configured without its value, and Reset clears only that secret', async () => {
    const { last } = renderEditor(makeSettings({}, { apiKey: true, apiSecret: false }));
    const key = field('API key');
    expect(key).toBeDisabled();
    expect(key).toHaveValue('configured');
    expect(field('API secret')).toHaveAttribute('type', 'password');
    expect(field('API secret')).toHaveValue('');

    await retype('API secret', 'new-secret');
    // Only the API key is stored, so its Reset is the page's only one.
    await userEvent.click(screen.getByRole('button', { name: 'Reset' }));

    expect(last().secureJsonFields).toEqual({ apiKey: false, apiSecret: false });
    expect(last().secureJsonData).toEqual({ apiKey: '', apiSecret: 'new-secret' });
    expect(field('API key')).toBeEnabled();
  });

  it('refuses timeout text the backend would refuse, with its message, and says the stored value is kept', () => {
    const cases: Array<{ name: string; field: string; key: 'queryTimeout' | 'pluginTimeout'; text: string; error?: string }> = [
      { name: 'minutes and seconds', field: 'Query timeout', key: 'queryTimeout', text: '1m30s' },
      { name: 'a number without unit', field: 'Query timeout', key: 'queryTimeout', text: '30', error: 'time: missing unit in duration "30"' },
      { name: 'blank text', field: 'Query timeout', key: 'queryTimeout', text: ' ', error: 'time: invalid duration " "' },
      { name: 'over one hour', field: 'Query timeout', key: 'queryTimeout', text: '61m', error: 'timeout must be one hour or less' },
      { name: 'exactly one hour', field: 'Query timeout', key: 'queryTimeout', text: '1h' },
      { name: 'no upper bound for the plugin timeout', field: 'Plugin timeout', key: 'pluginTimeout', text: '2h' },
      { name: 'unknown unit', field: 'Plugin timeout', key: 'pluginTimeout', text: '5d', error: 'time: unknown unit "d" in duration "5d"' },
      { name: 'missing unit in the plugin timeout', field: 'Plugin timeout', key: 'pluginTimeout', text: '10', error: 'time: missing unit in duration "10"' },
    ];
    for (const c of cases) {
      const stored = { queryTimeout: '45s', pluginTimeout: '5m' };
      const { last, unmount } = renderEditor(makeSettings({ ...stored }));
      fireEvent.change(field(c.field), { target: { value: c.text } });
      const where = `case "${c.name}"`;
      const shown = screen.queryByText(/^time: |^timeout must be/)?.textContent;
      // The field says that Save keeps the stored value, rather than keeping it silently.
      expect([where, shown]).toEqual([where, c.error && `${c.error}. Not saved: Save keeps ${stored[c.key]}.`]);
      expect([where, field(c.field)]).toEqual([where, expect.objectContaining({ value: c.text })]);
      expect([where, last().jsonData[c.key]]).toEqual([where, c.error ? stored[c.key] : c.text]);
      unmount();
    }
  });

  it('shows stored numbers in their units, refuses what is no whole number above 0 and drops emptied keys', async () => {
    const { last } = renderEditor(makeSettings({ dynamicCaching: true, cacheMaxBytes: 256 * 1024 * 1024, wideFrameCellLimit: 500 }));
    expect(field('Cache size')).toHaveValue('256');
    expect(field('Wide time series cell limit')).toHaveValue('500');
    for (const bad of ['0', '-3', '12MB', '1e3', '99999999999999']) {
      fireEvent.change(field('Cache size'), { target: { value: bad } });
      expect([bad, screen.getByText(/^the cache size (must be a number above 0|is too large)/)]).toEqual([bad, expect.anything()]);
      expect([bad, last().jsonData.cacheMaxBytes]).toEqual([bad, 256 * 1024 * 1024]);
    }
    await retype('Cache size', '0.5'); // a stored size need not be whole MiB
    expect(last().jsonData.cacheMaxBytes).toBe(512 * 1024);
    await retype('Wide time series cell limit', '1.5');
    expect(screen.getByText(/^the cell limit must be a whole number above 0/)).toBeInTheDocument();
    await retype('Cache size', '');
    await retype('Wide time series cell limit', '');
    expect(last().jsonData).toEqual({ dynamicCaching: true });
  });

  it('replaces an invalid draft when the stored settings change, and names the default when nothing is stored', () => {
    const { last, replace } = renderEditor(makeSettings({ dynamicCaching: true }));
    fireEvent.change(field('Query timeout'), { target: { value: '30' } });
    expect(screen.getByText(/^time: missing unit/)).toHaveTextContent('Not saved: Save keeps it empty (30s).');
    fireEvent.change(field('Cache max age'), { target: { value: '-1m' } });
    expect(screen.getByText(/^cache max age must not be negative/)).toHaveTextContent('Save keeps it empty (5m).');
    expect(last().jsonData).toEqual({ dynamicCaching: true });

    replace(makeSettings({ dynamicCaching: true, queryTimeout: '2m', cacheMaxAge: '0s' }));
    expect(field('Query timeout')).toHaveValue('2m');
    expect(field('Cache max age')).toHaveValue('0s');
    expect(screen.queryByText(/Not saved/)).toBeNull();
  });

  it('stores the host without blanks or trailing slashes and refuses what is not an http(s) address', async () => {
    const cases: Array<{ text: string; stored?: string; error?: RegExp; warns?: boolean }> = [
      { text: ' https://analytics.test/ ', stored: 'https://analytics.test' },
      { text: 'https://analytics.test/api//', stored: 'https://analytics.test/api' },
      { text: 'https://analytics.test:8443', stored: 'https://analytics.test:8443' },
      { text: 'http://analytics.test', stored: 'http://analytics.test', warns: true },
      { text: 'analytics.test', error: /^not an address/ },
      { text: 'ftp://analytics.test', error: /^the host must be an https:\/\/ address/ },
      { text: 'https://user:hunter2@analytics.test', error: /user name or password/ },
      { text: 'https://analytics.test/?x=1', error: /query \(\?…\) or fragment/ },
    ];
    for (const c of cases) {
      const { last, unmount } = renderEditor(makeSettings({ host: 'https://old.test' }));
      fireEvent.change(field('Host'), { target: { value: c.text } });
      fireEvent.blur(field('Host'));
      const where = `host ${JSON.stringify(c.text)}`;
      expect([where, last().jsonData.host]).toEqual([where, c.stored ?? 'https://old.test']);
      const error = screen.queryByText(/Not saved/)?.textContent ?? '';
      if (c.error) {
        expect([where, error]).toEqual([where, expect.stringMatching(c.error)]);
        expect(error).not.toContain('hunter2');
      } else {
        expect([where, error, field('Host')]).toEqual([where, '', expect.objectContaining({ value: c.stored })]);
      }
      expect([where, screen.queryByText('Unencrypted connection') !== null]).toEqual([where, c.warns === true]);
      unmount();
    }
  });

  it('writes TLS switches as booleans and shows server name and PEM inputs only when they are read', async () => {
    const { last } = renderEditor(makeSettings());
    expect(queryField('Server name')).toBeNull();
    expect(queryField('CA cert')).toBeNull();
    expect(queryField('Client cert')).toBeNull();

    await userEvent.click(field('With CA cert'));
    expect(last().jsonData.tlsAuthWithCACert).toBe(true);
    expect(field('CA cert')).toBeInTheDocument();
    expect(queryField('Client key')).toBeNull();

    await userEvent.click(field('TLS client auth'));
    await retype('Server name', 'analytics.test');
    await retype('Client cert', '-----BEGIN CERTIFICATE-----');
    await retype('Client key', 'KEY');
    await userEvent.click(field('Skip TLS verify'));

    expect(last().jsonData).toEqual({ tlsAuthWithCACert: true, tlsAuth: true, serverName: 'analytics.test', tlsSkipVerify: true });
    expect(last().secureJsonData).toEqual({ tlsClientCert: '-----BEGIN CERTIFICATE-----', tlsClientKey: 'KEY' });
    expect(screen.getByText('Certificate checks are off')).toBeInTheDocument();
  });
});
