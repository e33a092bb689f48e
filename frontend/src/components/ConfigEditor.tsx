// The data source's settings page: service address, credentials, timeouts, caching and TLS.
// Writes exactly the plain and secure keys the backend reads; secrets are write-only.
// A React component; each render works on the props it is given.
import React, { ChangeEvent, useState } from 'react';
import { css } from '@emotion/css';
import { DataSourcePluginOptionsEditorProps } from '@grafana/data';
import {
  Alert,
  FieldSet,
  InlineField,
  InlineSwitch,
  Input,
  SecretInput,
  SecretTextArea,
} from '@grafana/ui';

// Warnings line up with the fields above them instead of spanning the page.
const kWarning = css({ maxWidth: 720 });

import { pluginTimeoutError, queryTimeoutError } from '../duration';
import { ZOptions, ZSecureOptions } from '../types';

export type Props = DataSourcePluginOptionsEditorProps<ZOptions, ZSecureOptions>;
type Settings = Props['options'];
type SecureKey = keyof ZSecureOptions;
type TextKey = 'host' | 'queryTimeout' | 'pluginTimeout' | 'cacheMaxAge' | 'dataConsistency' | 'serverName';
type SwitchKey = 'dynamicCaching' | 'tlsSkipVerify' | 'tlsAuth' | 'tlsAuthWithCACert';

const kLabelWidth = 22;
const kInputWidth = 40;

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

interface DurationFieldProps {
  id: string;
  label: string;
  tooltip: string;
  placeholder: string;
  stored: string;
  check: (text: string) => string | undefined;
  onValid: (text: string) => void;
}

// Keeps what the user typed while it is invalid: only accepted text reaches the settings, so a
// save never stores a value that would stop the backend from creating the data source.
function DurationField({ id, label, tooltip, placeholder, stored, check, onValid }: DurationFieldProps) {
  const [draft, setDraft] = useState(stored);
  const error = check(draft);
  return (
    <InlineField label={label} labelWidth={kLabelWidth} tooltip={tooltip} invalid={error !== undefined} error={error}>
      <Input
        id={id}
        width={kInputWidth}
        value={draft}
        placeholder={placeholder}
        onChange={(e: ChangeEvent<HTMLInputElement>) => {
          const text = e.currentTarget.value;
          setDraft(text);
          if (check(text) === undefined) {
            onValid(text);
          }
        }}
      />
    </InlineField>
  );
}

export function ConfigEditor({ options, onOptionsChange }: Props) {
  const { jsonData } = options;
  const fields = options.secureJsonFields ?? {};
  const secure = options.secureJsonData ?? {};

  const text = (key: TextKey) => (e: ChangeEvent<HTMLInputElement>) =>
    onOptionsChange(withText(options, key, e.currentTarget.value));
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

  const pem = (key: SecureKey, label: string, what: string, block: string) => (
    <InlineField label={label} labelWidth={kLabelWidth} tooltip={`PEM text of ${what}.`}>
      <SecretTextArea id={`zk-${key}`} cols={60} rows={5} placeholder={`-----BEGIN ${block}-----`} {...secret(key)} />
    </InlineField>
  );

  const host = jsonData.host ?? '';
  const tlsReadsServerName = jsonData.tlsAuth === true || jsonData.tlsAuthWithCACert === true;

  return (
    <>
      <FieldSet label="Connection">
        <InlineField
          label="Host"
          labelWidth={kLabelWidth}
          tooltip="Base address of the query service; request paths are appended to it."
          required
        >
          <Input
            id="zk-host"
            width={kInputWidth}
            value={host}
            placeholder="https://analytics.example.com"
            onChange={text('host')}
          />
        </InlineField>
        {/^http:\/\//i.test(host.trim()) && (
          <Alert className={kWarning} severity="warning" title="Unencrypted connection">
            With an http:// address the API key and secret travel in the clear. Use https://.
          </Alert>
        )}
        <InlineField label="Account ID" labelWidth={kLabelWidth} tooltip="Account whose data the queries read.">
          <SecretInput id="zk-account" width={kInputWidth} placeholder="Account ID" {...secret('account')} />
        </InlineField>
        <InlineField label="API key" labelWidth={kLabelWidth} tooltip="User name of the service's Basic credentials.">
          <SecretInput id="zk-api-key" width={kInputWidth} placeholder="API key" {...secret('apiKey')} />
        </InlineField>
        <InlineField label="API secret" labelWidth={kLabelWidth} tooltip="Password of the service's Basic credentials.">
          <SecretInput id="zk-api-secret" width={kInputWidth} placeholder="API secret" {...secret('apiSecret')} />
        </InlineField>
      </FieldSet>

      <FieldSet label="Timeouts">
        <DurationField
          id="zk-query-timeout"
          label="Query timeout"
          tooltip="Limit for each HTTP exchange with the service, such as 30s or 1m30s. At most 1h. Empty: 30s."
          placeholder="30s"
          stored={jsonData.queryTimeout ?? ''}
          check={queryTimeoutError}
          onValid={(v) => onOptionsChange(withText(options, 'queryTimeout', v))}
        />
        <DurationField
          id="zk-plugin-timeout"
          label="Plugin timeout"
          tooltip="How long a query may wait for the service before it is cancelled, such as 300s or 10m. Empty: 300s."
          placeholder="300s"
          stored={jsonData.pluginTimeout ?? ''}
          check={pluginTimeoutError}
          onValid={(v) => onOptionsChange(withText(options, 'pluginTimeout', v))}
        />
      </FieldSet>

      <FieldSet label="Caching">
        <InlineField
          label="Dynamic caching"
          labelWidth={kLabelWidth}
          tooltip="Widen each query's time range to whole steps so that nearby panels send the same query."
        >
          <InlineSwitch id="zk-dynamic-caching" value={jsonData.dynamicCaching === true} onChange={toggle('dynamicCaching')} />
        </InlineField>
        <InlineField label="Cache max age" labelWidth={kLabelWidth} tooltip="Stored with the settings.">
          <Input id="zk-cache-max-age" width={kInputWidth} value={jsonData.cacheMaxAge ?? ''} onChange={text('cacheMaxAge')} />
        </InlineField>
        <InlineField label="Data consistency" labelWidth={kLabelWidth} tooltip="Stored with the settings.">
          <Input
            id="zk-data-consistency"
            width={kInputWidth}
            value={jsonData.dataConsistency ?? ''}
            onChange={text('dataConsistency')}
          />
        </InlineField>
      </FieldSet>

      <FieldSet label="TLS">
        <InlineField
          label="Skip TLS verify"
          labelWidth={kLabelWidth}
          tooltip="Accept any certificate and host name from the service."
        >
          <InlineSwitch id="zk-tls-skip-verify" value={jsonData.tlsSkipVerify === true} onChange={toggle('tlsSkipVerify')} />
        </InlineField>
        {jsonData.tlsSkipVerify === true && (
          <Alert className={kWarning} severity="warning" title="Certificate checks are off">
            Anyone between Grafana and the service can read the credentials and change the answers.
          </Alert>
        )}
        <InlineField label="With CA cert" labelWidth={kLabelWidth} tooltip="Check the service's certificate against your own CA.">
          <InlineSwitch
            id="zk-tls-ca"
            value={jsonData.tlsAuthWithCACert === true}
            onChange={toggle('tlsAuthWithCACert')}
          />
        </InlineField>
        <InlineField label="TLS client auth" labelWidth={kLabelWidth} tooltip="Present a client certificate to the service.">
          <InlineSwitch id="zk-tls-client" value={jsonData.tlsAuth === true} onChange={toggle('tlsAuth')} />
        </InlineField>
        {tlsReadsServerName && (
          <InlineField label="Server name" labelWidth={kLabelWidth} tooltip="Host name expected in the service's certificate.">
            <Input
              id="zk-server-name"
              width={kInputWidth}
              value={jsonData.serverName ?? ''}
              placeholder="analytics.example.com"
              onChange={text('serverName')}
            />
          </InlineField>
        )}
        {jsonData.tlsAuthWithCACert === true && pem('tlsCACert', 'CA cert', 'the CA certificate', 'CERTIFICATE')}
        {jsonData.tlsAuth === true && pem('tlsClientCert', 'Client cert', 'the client certificate', 'CERTIFICATE')}
        {jsonData.tlsAuth === true && pem('tlsClientKey', 'Client key', "the client's private key", 'PRIVATE KEY')}
      </FieldSet>
    </>
  );
}
