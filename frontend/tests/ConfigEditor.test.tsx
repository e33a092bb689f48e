import React, { useState } from 'react';
import { fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';

import { ConfigEditor, Props } from '../src/components/ConfigEditor';
import { makeSettings } from './fixtures';

type Settings = Props['options'];

// Feeds every change back in, as Grafana's settings page does.
function renderEditor(initial: Settings) {
  const seen: Settings[] = [initial];
  function Harness() {
    const [options, setOptions] = useState(initial);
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
  return { last: () => seen[seen.length - 1], unmount };
}

async function retype(label: string | RegExp, text: string) {
  const input = screen.getByLabelText(label);
  await userEvent.clear(input);
  if (text !== '') {
    await userEvent.paste(text); // one change, as a paste; keystrokes only slow the test
  }
}

describe('ConfigEditor', () => {
  it('writes exactly the plain and secure keys the backend reads, with their JSON types', async () => {
    const { last } = renderEditor(makeSettings());
    await retype(/^Host/, 'https://analytics.test');
    await retype('Query timeout', '1m30s');
    await retype('Plugin timeout', '10m');
    await retype('Cache max age', '5m');
    await retype('Data consistency', 'strong');
    await userEvent.click(screen.getByLabelText('Dynamic caching'));
    await retype('Account ID', 'acct-1');
    await retype('API key', 'key-1');
    await retype('API secret', 'secret-1');

    expect(last().jsonData).toEqual({
      host: 'https://analytics.test',
      queryTimeout: '1m30s',
      pluginTimeout: '10m',
      cacheMaxAge: '5m',
      dataConsistency: 'strong',
      dynamicCaching: true,
    });
    // Typing one secret after another keeps every staged secret.
    expect(last().secureJsonData).toEqual({ account: 'acct-1', apiKey: 'key-1', apiSecret: 'secret-1' });

    await userEvent.click(screen.getByLabelText('Dynamic caching'));
    expect(last().jsonData.dynamicCaching).toBe(false);
    await retype(/^Host/, '');
    expect('host' in last().jsonData).toBe(false);
  });

  it('shows a stored secret as configured without its value, and Reset clears only that secret', async () => {
    const { last } = renderEditor(makeSettings({}, { apiKey: true, apiSecret: false }));
    const key = screen.getByLabelText('API key');
    expect(key).toBeDisabled();
    expect(key).toHaveValue('configured');
    expect(screen.getByLabelText('API secret')).toHaveAttribute('type', 'password');
    expect(screen.getByLabelText('API secret')).toHaveValue('');

    await retype('API secret', 'new-secret');
    // Only the API key is stored, so its Reset is the page's only one.
    await userEvent.click(screen.getByRole('button', { name: 'Reset' }));

    expect(last().secureJsonFields).toEqual({ apiKey: false, apiSecret: false });
    expect(last().secureJsonData).toEqual({ apiKey: '', apiSecret: 'new-secret' });
    expect(screen.getByLabelText('API key')).toBeEnabled();
  });

  it('refuses timeout text the backend would refuse, with its message, and keeps the stored value', () => {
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
      fireEvent.change(screen.getByLabelText(c.field), { target: { value: c.text } });
      const where = `case "${c.name}"`;
      const shown = screen.queryByText(/^time: |^timeout must be/)?.textContent;
      expect([where, shown]).toEqual([where, c.error]);
      expect([where, screen.getByLabelText(c.field)]).toEqual([where, expect.objectContaining({ value: c.text })]);
      expect([where, last().jsonData[c.key]]).toEqual([where, c.error ? stored[c.key] : c.text]);
      unmount();
    }
  });

  it('writes TLS switches as booleans and shows server name and PEM inputs only when they are read', async () => {
    const { last } = renderEditor(makeSettings());
    expect(screen.queryByLabelText('Server name')).toBeNull();
    expect(screen.queryByLabelText('CA cert')).toBeNull();
    expect(screen.queryByLabelText('Client cert')).toBeNull();

    await userEvent.click(screen.getByLabelText('With CA cert'));
    expect(last().jsonData.tlsAuthWithCACert).toBe(true);
    expect(screen.getByLabelText('CA cert')).toBeInTheDocument();
    expect(screen.queryByLabelText('Client key')).toBeNull();

    await userEvent.click(screen.getByLabelText('TLS client auth'));
    await retype('Server name', 'analytics.test');
    await retype('Client cert', '-----BEGIN CERTIFICATE-----');
    await retype('Client key', 'KEY');
    await userEvent.click(screen.getByLabelText('Skip TLS verify'));

    expect(last().jsonData).toEqual({ tlsAuthWithCACert: true, tlsAuth: true, serverName: 'analytics.test', tlsSkipVerify: true });
    expect(last().secureJsonData).toEqual({ tlsClientCert: '-----BEGIN CERTIFICATE-----', tlsClientKey: 'KEY' });
    expect(screen.getByText('Certificate checks are off')).toBeInTheDocument();
  });
});
