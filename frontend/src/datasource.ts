// The data source object Grafana creates per configured data source: queries go to the backend
// through Grafana's data-source API; the schema comes from the backend's resource routes.
// Query variables and annotations run through the same backend path as panels.
// One instance per data source; holds no mutable state of its own.
import { CoreApp, DataSourceInstanceSettings, ScopedVars } from '@grafana/data';
import { DataSourceWithBackend, getTemplateSrv } from '@grafana/runtime';

import { kDefaultResultFormat, SchemaTable, ZOptions, ZQuery } from './types';
import { loadSchema, SchemaResult } from './schema';
import { makeAnnotationSupport } from './annotations';
import { ZVariableSupport } from './variables';

/** Renders a multi-value variable as a KQL list of string literals, ready for `in (...)`;
 *  a single value is inserted as it is. */
export function formatKqlVariable(value: unknown): string {
  if (Array.isArray(value)) {
    return value.map((v) => kqlStringLiteral(String(v))).join(', ');
  }
  return String(value ?? '');
}

/** A KQL string literal in single quotes with backslash escapes. */
export function kqlStringLiteral(text: string): string {
  return "'" + text.replace(/\\/g, '\\\\').replace(/'/g, "\\'") + "'";
}

/** Longest query text query history shows; enough for a table, its filters and a summarize. */
export const kHistoryTextMax = 160;

/** A query's text on one line for lists: lines that are only a comment dropped, runs of blanks
 *  made one space, and cut at a word boundary with an ellipsis past kHistoryTextMax. */
export function queryDisplayLine(text: string): string {
  const line = text
    .split('\n')
    .filter((l) => !/^\s*\/\//.test(l))
    .join(' ')
    .replace(/\s+/g, ' ')
    .trim();
  if (line.length <= kHistoryTextMax) {
    return line;
  }
  const cut = line.slice(0, kHistoryTextMax - 1);
  const space = cut.lastIndexOf(' ');
  return (space > kHistoryTextMax / 2 ? cut.slice(0, space) : cut) + '…';
}

export class DataSource extends DataSourceWithBackend<ZQuery, ZOptions> {
  constructor(instanceSettings: DataSourceInstanceSettings<ZOptions>) {
    super(instanceSettings);
    this.variables = new ZVariableSupport(this);
    this.annotations = makeAnnotationSupport();
  }

  /** The line query history shows: the whole text on one line (comment lines dropped, blanks
   *  collapsed), cut at kHistoryTextMax characters, and the format. */
  getQueryDisplayText(query: ZQuery): string {
    const text = queryDisplayLine(query.queryText ?? '');
    const format = (query.resultFormat ?? kDefaultResultFormat) === 'time_series' ? 'Time series' : 'Table';
    return text === '' ? format : `${text} · ${format}`;
  }

  getDefaultQuery(_app: CoreApp): Partial<ZQuery> {
    return { queryText: '', resultFormat: kDefaultResultFormat };
  }

  // The backend sends no request for empty text; skipping it here saves the round trip.
  filterQuery(query: ZQuery): boolean {
    return query.hide !== true && (query.queryText ?? '').trim() !== '';
  }

  // Dashboard variables are replaced in the browser; the time macros ($__timeFrom and the
  // others) are not Grafana variables, so they pass through for the backend to expand.
  applyTemplateVariables(query: ZQuery, scopedVars: ScopedVars): ZQuery {
    return {
      ...query,
      queryText: getTemplateSrv().replace(query.queryText ?? '', scopedVars, formatKqlVariable),
    };
  }

  /** Column schema of one table, fetched from the backend's resource route of that name. */
  getSchema(table: SchemaTable): Promise<SchemaResult> {
    return loadSchema(table, (path) => this.getResource(path, undefined, { showErrorAlert: false }));
  }
}
