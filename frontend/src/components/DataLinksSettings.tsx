// The data links part of the settings page: a list of links, each put by the backend on every
// result field whose name matches (tables, time series and log lines alike). A link leads to a
// URL (with ${__value.raw} for the field's value) or runs a query on a chosen data source.
// A React component working on the props it is given.
import React from 'react';
import { css } from '@emotion/css';
import { DataSourceInstanceSettings, GrafanaTheme2 } from '@grafana/data';
import { DataSourcePicker } from '@grafana/runtime';
import { Button, Field, FieldSet, IconButton, Input, RadioButtonGroup, Switch, useStyles2 } from '@grafana/ui';

import { DataLinkSetting } from '../types';
import type { Props } from './ConfigEditor';

type Target = 'url' | 'query';
const kTargets: Array<{ label: string; value: Target }> = [
  { label: 'URL', value: 'url' },
  { label: 'Query', value: 'query' },
];

/** Why a link cannot work as written, or undefined. RE2, which the backend uses, reads the common
 *  patterns as JavaScript does; a pattern JavaScript refuses is refused here. */
export function dataLinkProblem(link: DataLinkSetting): string | undefined {
  if (link.field.trim() === '') {
    return 'Give the name of the field (or a pattern) the link goes on.';
  }
  if (link.regex === true) {
    try {
      new RegExp(link.field);
    } catch (e) {
      return `The field pattern does not compile: ${(e as Error).message}`;
    }
  }
  if (link.datasourceUid === undefined && (link.url ?? '') === '') {
    return 'Give the URL the link opens.';
  }
  if (link.datasourceUid !== undefined && link.datasourceUid === '') {
    return 'Choose the data source the query runs on.';
  }
  return undefined;
}

export function DataLinksSettings({ options, onOptionsChange }: Props) {
  const styles = useStyles2(getStyles);
  const links = options.jsonData.dataLinks ?? [];
  const store = (next: DataLinkSetting[]) =>
    onOptionsChange({ ...options, jsonData: { ...options.jsonData, dataLinks: next } });
  const update = (i: number, patch: Partial<DataLinkSetting>) =>
    store(links.map((l, k) => (k === i ? { ...l, ...patch } : l)));
  const setTarget = (i: number, target: Target) => {
    const { field, regex, title, url } = links[i];
    store(
      links.map((l, k) =>
        k !== i ? l : target === 'url' ? { field, regex, title, url: url ?? '' } : { field, regex, title, datasourceUid: '', query: '' }
      )
    );
  };

  return (
    <FieldSet label="Data links">
      <p className={styles.help}>
        Links on result fields, in tables, time series and log lines: a field of that name (as the service names the column,
        such as <code>src_ip</code>, or as shown, such as <i>Src Ip</i>) gets the link. Use <code>{'${__value.raw}'}</code> for
        the field&apos;s value.
      </p>
      {links.map((link, i) => {
        const target: Target = link.datasourceUid !== undefined ? 'query' : 'url';
        const problem = dataLinkProblem(link);
        const id = `zk-link-${i}`;
        return (
          <div key={i} className={styles.link} data-testid="data-link">
            <div className={styles.row}>
              <Field label="Field" invalid={problem !== undefined && link.field.trim() === ''} className={styles.grow}>
                <Input id={`${id}-field`} width={40} value={link.field} placeholder="src_ip" onChange={(e) => update(i, { field: e.currentTarget.value })} />
              </Field>
              <Field label="Regex" description="Match the name by a pattern">
                <Switch id={`${id}-regex`} value={link.regex === true} onChange={(e) => update(i, { regex: e.currentTarget.checked })} />
              </Field>
              <IconButton name="trash-alt" tooltip={`Remove data link ${i + 1}`} onClick={() => store(links.filter((_, k) => k !== i))} />
            </div>
            <Field label="Title">
              <Input id={`${id}-title`} value={link.title} placeholder="Open in the console" onChange={(e) => update(i, { title: e.currentTarget.value })} />
            </Field>
            <Field label="Opens">
              <RadioButtonGroup options={kTargets} value={target} onChange={(v) => setTarget(i, v)} />
            </Field>
            {target === 'url' ? (
              <Field label="URL" invalid={problem !== undefined} error={problem}>
                <Input
                  id={`${id}-url`}
                  value={link.url ?? ''}
                  placeholder="https://console.example.com/ip/${__value.raw}"
                  onChange={(e) => update(i, { url: e.currentTarget.value })}
                />
              </Field>
            ) : (
              <>
                <Field label="Data source">
                  <DataSourcePicker
                    inputId={`${id}-datasource`}
                    current={link.datasourceUid === '' ? null : link.datasourceUid ?? null}
                    noDefault
                    onChange={(ds: DataSourceInstanceSettings) => update(i, { datasourceUid: ds.uid, datasourceName: ds.name })}
                  />
                </Field>
                <Field label="Query" invalid={problem !== undefined} error={problem}>
                  <Input
                    id={`${id}-query`}
                    value={link.query ?? ''}
                    placeholder={"alerts | where src_ip == '${__value.raw}'"}
                    onChange={(e) => update(i, { query: e.currentTarget.value })}
                  />
                </Field>
              </>
            )}
          </div>
        );
      })}
      <Button variant="secondary" icon="plus" onClick={() => store([...links, { field: '', title: '', url: '' }])}>
        Add data link
      </Button>
    </FieldSet>
  );
}

const getStyles = (theme: GrafanaTheme2) => ({
  help: css({ color: theme.colors.text.secondary }),
  link: css({ borderLeft: `2px solid ${theme.colors.border.medium}`, paddingLeft: theme.spacing(2), marginBottom: theme.spacing(3) }),
  row: css({ display: 'flex', gap: theme.spacing(2), alignItems: 'flex-start' }),
  grow: css({ flexGrow: 1 }),
});
