// The data source's settings page: service address, credentials, timeouts, caching and TLS.
// Writes exactly the plain and secure keys the backend reads; secrets are write-only. Keys the
// page does not show (dataConsistency) are kept as stored.
// A React component; each render works on the props it is given, text fields keep a draft.
import React, { ChangeEvent, ReactNode, useEffect, useRef, useState } from 'react';
import { css } from '@emotion/css';
import { DataSourcePluginOptionsEditorProps, GrafanaTheme2 } from '@grafana/data';
import { Alert, Field, FieldSet, Input, SecretInput, SecretTextArea, Switch, useStyles2 } from '@grafana/ui';

import { pluginTimeoutError, queryTimeoutError } from '../duration';
import { checkCacheMaxAge, checkCacheMiB, checkCellLimit, Checked, checkHost, kMiB } from '../settings';
import { ZOptions, ZSecureOptions } from '../types';
import { DataLinksSettings } from './DataLinksSettings';

/** Where Grafana shows the plugin's README (its page in the plugin catalogue). */
export const kReadmeHref = 'plugins/zorvik-kql-datasource';

export type Props = DataSourcePluginOptionsEditorProps<ZOptions, ZSecureOptions>;
type Settings = Props['options'];
type SecureKey = keyof ZSecureOptions;
type TextKey = 'host' | 'queryTimeout' | 'pluginTimeout' | 'cacheMaxAge' | 'dataConsistency' | 'serverName';
type SwitchKey = 'dynamicCaching' | 'tlsSkipVerify' | 'tlsAuth' | 'tlsAuthWithCACert';
type NumberKey = 'cacheMaxBytes' | 'wideFrameCellLimit';

const kInputWidth = 48;

/** Sets one plain text key; empty text removes the key, since the backend treats blank text as
 *  an error but a missing key as "use the default". */
export function withText(options: Settings, key: TextKey, value: string): Settings {
  const jsonData = { ...options.jsonData };
  if (value === '') {
    delete jsonData[key];
  } else {
    jsonData[key] = value;
  }
  return { ...options, jsonData };
}

/** Sets one plain number key as a JSON number (the backend reads integers only); undefined
 *  removes the key, so the backend uses its default. */
export function withNumber(options: Settings, key: NumberKey, value: number | undefined): Settings {
  const jsonData = { ...options.jsonData };
  if (value === undefined) {
    delete jsonData[key];
  } else {
    jsonData[key] = value;
  }
  return { ...options, jsonData };
}

/** Sets one plain switch key, always as a JSON boolean (the backend refuses anything else). */
export function withSwitch(options: Settings, key: SwitchKey, value: boolean): Settings {
  return { ...options, jsonData: { ...options.jsonData, [key]: value } };
}

/** Stages a new secret. Other secrets typed in the same session stay staged. */
export function withSecret(options: Settings, key: SecureKey, value: string): Settings {
  return { ...options, secureJsonData: { ...options.secureJsonData, [key]: value } };
}

/** Clears a stored secret: Grafana drops it on save. */
export function withSecretReset(options: Settings, key: SecureKey): Settings {
  return {
    ...options,
    secureJsonFields: { ...options.secureJsonFields, [key]: false },
    secureJsonData: { ...options.secureJsonData, [key]: '' },
  };
}

interface CheckedInputProps {
  id: string;
  label: string;
  description: ReactNode;
  placeholder: string;
  required?: boolean;
  stored: string;
  /** What Save keeps while the text is invalid, for the error shown under the field. */
  emptyMeans: string;
  check: (text: string) => Checked;
  onValid: (value: string) => void;
}

// Text that must pass a check before it is stored. While the text is invalid the field says
// so, and that the stored value is what Save keeps; a later change of the stored value (a
// reload, another editor) replaces the draft.
function CheckedInput(p: CheckedInputProps) {
  const [draft, setDraft] = useState(p.stored);
  const sent = useRef(p.stored);
  useEffect(() => {
    if (p.stored !== sent.current) {
      sent.current = p.stored;
      setDraft(p.stored);
    }
  }, [p.stored]);
  const result = p.check(draft);
  const kept = p.stored === '' ? `Save keeps it empty (${p.emptyMeans})` : `Save keeps ${p.stored}`;
  return (
    <Field
      label={p.label}
      description={p.description}
      required={p.required}
      invalid={result.error !== undefined}
      error={result.error !== undefined ? `${result.error}. Not saved: ${kept}.` : undefined}
    >
      <Input
        id={p.id}
        width={kInputWidth}
        value={draft}
        placeholder={p.placeholder}
        onChange={(e: ChangeEvent<HTMLInputElement>) => {
          const text = e.currentTarget.value;
          setDraft(text);
          const r = p.check(text);
          if (r.error === undefined && r.value !== sent.current) {
            sent.current = r.value;
            p.onValid(r.value);
          }
        }}
        // Shows what is stored: the host without blanks or a trailing slash.
        onBlur={() => result.error === undefined && setDraft(result.value)}
      />
    </Field>
  );
}

const asChecked = (error: (text: string) => string | undefined) => (text: string): Checked => ({
  value: text,
  error: error(text),
});

export function ConfigEditor({ options, onOptionsChange }: Props) {
  const styles = useStyles2(getStyles);
  const { jsonData } = options;
  const fields = options.secureJsonFields ?? {};
  const secure = options.secureJsonData ?? {};

  const text = (key: TextKey) => (e: ChangeEvent<HTMLInputElement>) =>
    onOptionsChange(withText(options, key, e.currentTarget.value));
  const stored = (key: TextKey) => (v: string) => onOptionsChange(withText(options, key, v));
  // Number fields: the checked text is a whole number; the cache size is typed in MiB.
  const storedNumber = (key: NumberKey, scale: number) => (v: string) =>
    onOptionsChange(withNumber(options, key, v === '' ? undefined : Math.round(Number(v) * scale)));
  const numberText = (n: number | undefined, scale: number) =>
    typeof n === 'number' && n > 0 ? String(Math.round((n / scale) * 1000) / 1000) : '';
  const toggle = (key: SwitchKey) => (e: React.FormEvent<HTMLInputElement>) =>
    onOptionsChange(withSwitch(options, key, e.currentTarget.checked));
  const secret = (key: SecureKey) => ({
    isConfigured: fields[key] === true,
    // Never pre-filled: a stored secret is shown only as "configured".
    value: secure[key] ?? '',
    onChange: (e: React.FormEvent<HTMLInputElement | HTMLTextAreaElement>) =>
      onOptionsChange(withSecret(options, key, e.currentTarget.value)),
    onReset: () => onOptionsChange(withSecretReset(options, key)),
  });
  const sw = (key: SwitchKey, id: string, label: string, description: string) => (
    <Field label={label} description={description}>
      <Switch id={id} value={jsonData[key] === true} onChange={toggle(key)} />
    </Field>
  );

  const pem = (key: SecureKey, label: string, what: string, block: string) => (
    <Field label={label} description={`PEM text of ${what}.`}>
      <SecretTextArea id={`zk-${key}`} cols={60} rows={5} placeholder={`-----BEGIN ${block}-----`} {...secret(key)} />
    </Field>
  );

  const host = checkHost(jsonData.host ?? '');
  const tlsReadsServerName = jsonData.tlsAuth === true || jsonData.tlsAuthWithCACert === true;

  return (
    <div className={styles.page}>
      <p className={styles.intro}>
        Connects Grafana to the event-analytics service. Each setting is explained in the{' '}
        <a className={styles.link} href={kReadmeHref} target="_blank" rel="noreferrer">
          plugin&apos;s README
        </a>
        .
      </p>
      <FieldSet label="Connection">
        <CheckedInput
          id="zk-host"
          label="Host"
          description="Base address of the query service, such as https://analytics.example.com; request paths are appended to it."
          placeholder="https://analytics.example.com"
          required
          stored={jsonData.host ?? ''}
          emptyMeans="no service to query"
          check={checkHost}
          onValid={stored('host')}
        />
        {host.warning !== undefined && (
          <Alert className={styles.warning} severity="warning" title="Unencrypted connection">
            With an http:// address the API key and secret travel in the clear. Use https://.
          </Alert>
        )}
        <Field label="Account ID" description="The account whose data the queries read. Stored encrypted.">
          <SecretInput id="zk-account" width={kInputWidth} placeholder="Account ID" {...secret('account')} />
        </Field>
        <Field label="API key" description="User name of the service's credentials. Stored encrypted.">
          <SecretInput id="zk-api-key" width={kInputWidth} placeholder="API key" {...secret('apiKey')} />
        </Field>
        <Field label="API secret" description="Password of the service's credentials. Stored encrypted.">
          <SecretInput id="zk-api-secret" width={kInputWidth} placeholder="API secret" {...secret('apiSecret')} />
        </Field>
      </FieldSet>

      <FieldSet label="Timeouts">
        <CheckedInput
          id="zk-query-timeout"
          label="Query timeout"
          description="Limit for each HTTP exchange with the service, such as 30s or 1m30s. At most 1h. Empty: 30s."
          placeholder="30s"
          stored={jsonData.queryTimeout ?? ''}
          emptyMeans="30s"
          check={asChecked(queryTimeoutError)}
          onValid={stored('queryTimeout')}
        />
        <CheckedInput
          id="zk-plugin-timeout"
          label="Plugin timeout"
          description="How long a query may wait for the service before it is cancelled, such as 300s or 10m. Empty: 300s."
          placeholder="300s"
          stored={jsonData.pluginTimeout ?? ''}
          emptyMeans="300s"
          check={asChecked(pluginTimeoutError)}
          onValid={stored('pluginTimeout')}
        />
      </FieldSet>

      <FieldSet label="Caching">
        {sw(
          'dynamicCaching',
          'zk-dynamic-caching',
          'Dynamic caching',
          "Widens each query's time range to whole steps, so that panels whose ranges differ only slightly " +
            'send the same query, and keeps the answers of repeated queries in a result cache.'
        )}
        {jsonData.dynamicCaching === true && (
          <>
            <CheckedInput
              id="zk-cache-max-age"
              label="Cache max age"
              description={
                'How long a kept answer serves repeated queries of the same text, as a duration such as ' +
                '30s, 5m or 1h; 0s keeps nothing. Saving the settings empties the cache. Empty: 5m.'
              }
              placeholder="5m"
              stored={jsonData.cacheMaxAge ?? ''}
              emptyMeans="5m"
              check={checkCacheMaxAge}
              onValid={stored('cacheMaxAge')}
            />
            <CheckedInput
              id="zk-cache-max-bytes"
              label="Cache size (MiB)"
              description={
                "Most memory this data source's kept answers may take, by estimate; the least recently " +
                'used go first, and an answer larger than a quarter of it is not kept. ' +
                'Empty: 256 MiB (32 MiB on 32-bit ARM).'
              }
              placeholder="256"
              stored={numberText(jsonData.cacheMaxBytes, kMiB)}
              emptyMeans="the default size"
              check={checkCacheMiB}
              onValid={storedNumber('cacheMaxBytes', kMiB)}
            />
          </>
        )}
      </FieldSet>

      <FieldSet label="Large results">
        <CheckedInput
          id="zk-wide-frame-cell-limit"
          label="Wide time series cell limit"
          description={
            'A long time series (one row per time and series) is turned into one field per series, with ' +
            'series × times cells. Beyond this many cells it is returned as a table instead, with a ' +
            'warning. Empty: 10000000.'
          }
          placeholder="10000000"
          stored={numberText(jsonData.wideFrameCellLimit, 1)}
          emptyMeans="10000000"
          check={checkCellLimit}
          onValid={storedNumber('wideFrameCellLimit', 1)}
        />
      </FieldSet>

      <FieldSet label="TLS">
        {sw('tlsSkipVerify', 'zk-tls-skip-verify', 'Skip TLS verify', 'Accept any certificate and host name from the service. Only for testing.')}
        {jsonData.tlsSkipVerify === true && (
          <Alert className={styles.warning} severity="warning" title="Certificate checks are off">
            Anyone between Grafana and the service can read the credentials and change the answers.
          </Alert>
        )}
        {sw('tlsAuthWithCACert', 'zk-tls-ca', 'With CA cert', "Check the service's certificate against your own CA.")}
        {sw('tlsAuth', 'zk-tls-client', 'TLS client auth', 'Present a client certificate to the service.')}
        {tlsReadsServerName && (
          <Field label="Server name" description="Host name expected in the service's certificate, when it differs from the host's.">
            <Input
              id="zk-server-name"
              width={kInputWidth}
              value={jsonData.serverName ?? ''}
              placeholder="analytics.example.com"
              onChange={text('serverName')}
            />
          </Field>
        )}
        {jsonData.tlsAuthWithCACert === true && pem('tlsCACert', 'CA cert', 'the CA certificate', 'CERTIFICATE')}
        {jsonData.tlsAuth === true && pem('tlsClientCert', 'Client cert', 'the client certificate', 'CERTIFICATE')}
        {jsonData.tlsAuth === true && pem('tlsClientKey', 'Client key', "the client's private key", 'PRIVATE KEY')}
      </FieldSet>
      <DataLinksSettings options={options} onOptionsChange={onOptionsChange} />
    </div>
  );
}

const getStyles = (theme: GrafanaTheme2) => ({
  // Fields and warnings keep a readable width instead of spanning the page.
  page: css({ maxWidth: 720 }),
  intro: css({ color: theme.colors.text.secondary, marginBottom: theme.spacing(2) }),
  link: css({ color: theme.colors.text.link, textDecoration: 'underline' }),
  warning: css({ marginBottom: theme.spacing(2) }),
});
