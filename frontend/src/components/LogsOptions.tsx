// The Logs format's column choices under the query editor: the line, the level and the column
// the log context keeps. Empty means the backend's (or the context's) own choice by name.
// A React component without state of its own; the values live in the query.
import React, { ChangeEvent } from 'react';
import { InlineField, InlineFieldRow, Input } from '@grafana/ui';

import { kDefaultLogContextColumn } from '../logs';
import type { ZQuery } from '../types';

type LogsColumnKey = 'logBodyColumn' | 'logLevelColumn' | 'logContextColumn';

const kLogsColumns: Array<{ key: LogsColumnKey; label: string; placeholder: string; tooltip: string }> = [
  {
    key: 'logBodyColumn',
    label: 'Line column',
    placeholder: 'message, msg, body, …',
    tooltip: 'The column whose text is the log line. Empty: the first column called message, msg, body, description or rule_name.',
  },
  {
    key: 'logLevelColumn',
    label: 'Level column',
    placeholder: 'severity, level, …',
    tooltip: 'The column whose values give the level. Empty: the column called severity, level, log_level or priority.',
  },
  {
    key: 'logContextColumn',
    label: 'Context column',
    placeholder: kDefaultLogContextColumn,
    tooltip: `Show context lists the lines with the same value in this column. Empty: ${kDefaultLogContextColumn}.`,
  },
];

type Props = {
  query: ZQuery;
  /** Stores the query as typed; `commit` when the user left a field whose value changed since it
   *  was focused, so the query should run. */
  onChange: (q: ZQuery, commit: boolean) => void;
};

/** The query with `key` set to the text, or without `key` when the text is blank, so an emptied
 *  field gives the default back instead of a column named ''. */
export function withLogsColumn(query: ZQuery, key: LogsColumnKey, text: string): ZQuery {
  const next = { ...query };
  if (text.trim() === '') {
    delete next[key];
  } else {
    next[key] = text;
  }
  return next;
}

export function LogsOptions({ query, onChange }: Props) {
  const focusedValue = React.useRef<string | undefined>(undefined);
  return (
    <InlineFieldRow role="group" aria-label="Logs columns">
      {kLogsColumns.map((c) => (
        <InlineField key={c.key} label={c.label} labelWidth={15} tooltip={c.tooltip} htmlFor={`zk-${c.key}-${query.refId}`}>
          <Input
            id={`zk-${c.key}-${query.refId}`}
            width={24}
            placeholder={c.placeholder}
            value={query[c.key] ?? ''}
            onFocus={() => (focusedValue.current = query[c.key])}
            onChange={(e: ChangeEvent<HTMLInputElement>) => onChange(withLogsColumn(query, c.key, e.currentTarget.value), false)}
            onBlur={(e: React.FocusEvent<HTMLInputElement>) => {
              // Blanks around a name are typing slips: the service's names have none.
              const name = e.currentTarget.value.trim();
              const commit = (name || undefined) !== focusedValue.current;
              if (commit || name !== (query[c.key] ?? '')) {
                onChange(withLogsColumn(query, c.key, name), commit);
              }
            }}
          />
        </InlineField>
      ))}
    </InlineFieldRow>
  );
}
