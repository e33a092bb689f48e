// Query variables: a dashboard variable filled by a KQL query. The query runs through the backend
// like a panel's (variables and macros expanded the same way); the first text column gives the
// values, and the column after it, when there is one, the text shown for each.
// A variable support object per data source instance; the mapping is a pure function.
import { Observable } from 'rxjs';
import { map } from 'rxjs/operators';
import {
  createDataFrame,
  CustomVariableSupport,
  DataFrame,
  DataQueryRequest,
  DataQueryResponse,
  FieldType,
  MetricFindValue,
} from '@grafana/data';

import type { DataSource } from './datasource';
import { cellText, fieldValues } from './frames';
import { ZQuery } from './types';
import { toVariableQuery, VariableQueryEditor } from './components/VariableQueryEditor';

/** The variable's options from the query's result frames, in result order, without repeats. */
export function variableValues(frames: DataFrame[]): MetricFindValue[] {
  const out: MetricFindValue[] = [];
  const seen = new Set<string>();
  for (const frame of frames) {
    const at = frame.fields.findIndex((f) => f.type === FieldType.string);
    if (at < 0) {
      continue;
    }
    const values = fieldValues(frame.fields[at]);
    const texts = at + 1 < frame.fields.length ? fieldValues(frame.fields[at + 1]) : values;
    values.forEach((v, i) => {
      if (v === null || v === undefined) {
        return;
      }
      const value = cellText(v);
      if (!seen.has(value)) {
        seen.add(value);
        const text = cellText(texts[i]);
        out.push({ value, text: text === '' ? value : text });
      }
    });
  }
  return out;
}

/** Grafana reads variable options from fields named `text` and `value`. */
export function variableFrame(values: MetricFindValue[]): DataFrame {
  return createDataFrame({
    fields: [
      { name: 'text', type: FieldType.string, values: values.map((v) => v.text) },
      { name: 'value', type: FieldType.string, values: values.map((v) => String(v.value ?? v.text)) },
    ],
  });
}

export class ZVariableSupport extends CustomVariableSupport<DataSource, ZQuery> {
  editor = VariableQueryEditor;

  constructor(private readonly datasource: DataSource) {
    super();
  }

  query(request: DataQueryRequest<ZQuery>): Observable<DataQueryResponse> {
    const targets = request.targets.map((t) => ({ ...toVariableQuery(t), resultFormat: 'table' as const }));
    return this.datasource.query({ ...request, targets }).pipe(
      map((response) => ({ ...response, data: [variableFrame(variableValues(response.data ?? []))] }))
    );
  }
}
