// The query editor on an annotation's page: the panel editor without a format choice, and the
// result columns that make each event.
// A React component; the column names are stored on the annotation, the query in its target.
import React, { ChangeEvent } from 'react';
import { css } from '@emotion/css';
import { AnnotationQuery, QueryEditorProps } from '@grafana/data';
import { InlineField, Input } from '@grafana/ui';

import type { AnnotationColumns } from '../annotations';

import type { DataSource } from '../datasource';
import { kDefaultResultFormat, ZQuery } from '../types';
import { QueryEditor } from './QueryEditor';

const kColumns: Array<{ key: keyof AnnotationColumns; label: string; placeholder: string; tooltip: string }> = [
  { key: 'timeColumn', label: 'Time column', placeholder: 'first time column', tooltip: 'When each event happened.' },
  { key: 'textColumn', label: 'Text column', placeholder: 'first text column', tooltip: 'What each event says.' },
  {
    key: 'tagsColumn',
    label: 'Tags column',
    placeholder: 'none',
    tooltip: 'Tags of each event: a list, or text separated by commas.',
  },
];

// What Grafana hands an annotation's query editor (the type itself is not exported by 10.4).
export type AnnotationEditorProps = QueryEditorProps<any, ZQuery> & {
  annotation?: AnnotationQuery<ZQuery> & AnnotationColumns;
  onAnnotationChange?: (annotation: AnnotationQuery<ZQuery> & AnnotationColumns) => void;
};

export function AnnotationQueryEditor(props: AnnotationEditorProps) {
  const { annotation, onAnnotationChange } = props;
  const query: ZQuery = { resultFormat: kDefaultResultFormat, ...props.query, refId: props.query?.refId || 'Anno' };
  return (
    <div>
      <QueryEditor
        datasource={props.datasource as DataSource}
        query={query}
        onChange={props.onChange}
        onRunQuery={props.onRunQuery ?? (() => {})}
        range={props.range}
        data={props.data}
        hideFormat
        editorLabel="KQL query of the annotation"
      />
      <div className={css({ marginTop: 8 })}>
        {kColumns.map((c) => (
          <InlineField key={c.key} label={c.label} labelWidth={17} tooltip={c.tooltip}>
            <Input
              id={`zk-annotation-${c.key}`}
              width={22}
              placeholder={c.placeholder}
              value={(annotation?.[c.key] as string | undefined) ?? ''}
              onChange={(e: ChangeEvent<HTMLInputElement>) =>
                annotation && onAnnotationChange?.({ ...annotation, [c.key]: e.currentTarget.value })
              }
            />
          </InlineField>
        ))}
      </div>
    </div>
  );
}
