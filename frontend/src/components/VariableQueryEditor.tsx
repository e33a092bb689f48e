// The query editor on a query variable's page: the panel editor without a format choice (the
// result is always read as a table) and a note on which columns give the values.
// A React component.
import React from 'react';
import { css } from '@emotion/css';
import { GrafanaTheme2 } from '@grafana/data';
import { useStyles2 } from '@grafana/ui';

import { kDefaultResultFormat, ZQuery } from '../types';
import { Props, QueryEditor } from './QueryEditor';

/** Older dashboards may store a variable's query as bare text. */
export function toVariableQuery(query: ZQuery | string | undefined): ZQuery {
  if (typeof query === 'string') {
    return { refId: 'variable', queryText: query, resultFormat: kDefaultResultFormat };
  }
  return { refId: 'variable', resultFormat: kDefaultResultFormat, ...query };
}

export function VariableQueryEditor(props: Props) {
  const styles = useStyles2(getStyles);
  return (
    <div>
      <QueryEditor {...props} query={toVariableQuery(props.query)} hideFormat editorLabel="KQL query of the variable" />
      <div className={styles.note}>
        The first text column gives the values; the column after it, if there is one, the text shown
        for each value.
      </div>
    </div>
  );
}

const getStyles = (theme: GrafanaTheme2) => ({
  note: css({ color: theme.colors.text.secondary, fontSize: theme.typography.bodySmall.fontSize, marginTop: theme.spacing(1) }),
});
