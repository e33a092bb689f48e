// The data source object Grafana creates per configured data source: queries go to the backend
// through Grafana's data-source API; the schema comes from the backend's resource routes.
// Query variables and annotations run through the same backend path as panels.
// One instance per data source; holds no mutable state of its own.
import {
  AdHocVariableFilter,
  CoreApp,
  DataQueryRequest,
  DataQueryResponse,
  DataSourceGetTagKeysOptions,
  DataSourceGetTagValuesOptions,
  DataSourceInstanceSettings,
  DataSourceWithLogsContextSupport,
  DataSourceWithQueryModificationSupport,
  DataSourceWithSupplementaryQueriesSupport,
  DataSourceWithToggleableQueryFiltersSupport,
  dateTime,
  LogRowContextOptions,
  LogRowContextQueryDirection,
  LogRowModel,
  MetricFindValue,
  QueryFilterOptions,
  QueryFixAction,
  ScopedVars,
  SupplementaryQueryOptions,
  SupplementaryQueryType,
  ToggleFilterAction,
} from '@grafana/data';
import { DataSourceWithBackend, getTemplateSrv } from '@grafana/runtime';
import { lastValueFrom, map, Observable } from 'rxjs';

import { kDefaultResultFormat, kSchemaTables, SchemaTable, ZOptions, ZQuery } from './types';
import { kqlColumnReference, kqlStringLiteral } from './kqlQuote';
import { loadSchema, SchemaCache, SchemaResult } from './schema';
import { applyAdhocFilters, sourceTable } from './adhoc';
import { fieldValues } from './frames';
import {
  addFilter,
  hasFilter,
  kDefaultLogContextColumn,
  kLevelColumnNames,
  kLogTimeColumn,
  logContextText,
  logsVolumeText,
  toggleFilter,
  volumeFramesByLevel,
  withLogsMeta,
} from './logs';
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

export { kqlStringLiteral } from './kqlQuote';

/** The most distinct values a tag-values query asks of each table. */
export const kTagValuesLimit = 1000;
/** Lines the log context shows each way when Grafana names no limit. */
const kDefaultContextLimit = 50;
const kQueryModifications = ['ADD_FILTER', 'ADD_FILTER_OUT', 'ADD_STRING_FILTER', 'ADD_STRING_FILTER_OUT'];

// Ad-hoc filters reach applyTemplateVariables on dashboards built with scenes; the older
// dashboards of Grafana 10 and 11 keep them in the template service only.
function dashboardAdhocFilters(datasourceName: string): AdHocVariableFilter[] {
  const srv = getTemplateSrv() as unknown as { getAdhocFilters?: (name: string) => AdHocVariableFilter[] };
  return typeof srv.getAdhocFilters === 'function' ? srv.getAdhocFilters(datasourceName) ?? [] : [];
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

export class DataSource
  extends DataSourceWithBackend<ZQuery, ZOptions>
  implements
    DataSourceWithLogsContextSupport<ZQuery>,
    DataSourceWithSupplementaryQueriesSupport<ZQuery>,
    DataSourceWithToggleableQueryFiltersSupport<ZQuery>,
    DataSourceWithQueryModificationSupport<ZQuery>
{
  // The four tables' columns, for tag keys, tag values, ad-hoc filters and the volume's level;
  // `columns` holds those loaded so far, for the calls that cannot wait.
  private readonly schemas: SchemaCache;
  private readonly columns = new Map<string, Set<string>>();

  constructor(instanceSettings: DataSourceInstanceSettings<ZOptions>) {
    super(instanceSettings);
    this.variables = new ZVariableSupport(this);
    this.annotations = makeAnnotationSupport();
    this.schemas = new SchemaCache((table) =>
      this.getSchema(table as SchemaTable).then((r) => {
        if (r.ok) {
          this.columns.set(table, new Set(r.columns.map((c) => c.name)));
        }
        return r;
      })
    );
  }

  /** The line query history shows: the whole text on one line (comment lines dropped, blanks
   *  collapsed), cut at kHistoryTextMax characters, and the format. */
  getQueryDisplayText(query: ZQuery): string {
    const text = queryDisplayLine(query.queryText ?? '');
    const shown = { table: 'Table', time_series: 'Time series', logs: 'Logs' } as const;
    const format = shown[query.resultFormat ?? kDefaultResultFormat] ?? 'Table';
    return text === '' ? format : `${text} · ${format}`;
  }

  // Explore is where log lines are read: its new queries start in the logs format.
  getDefaultQuery(app: CoreApp): Partial<ZQuery> {
    return { queryText: '', resultFormat: app === CoreApp.Explore ? 'logs' : kDefaultResultFormat };
  }

  // The backend sends no request for empty text; skipping it here saves the round trip.
  filterQuery(query: ZQuery): boolean {
    return query.hide !== true && (query.queryText ?? '').trim() !== '';
  }

  // Dashboard variables are replaced in the browser; the time macros ($__timeFrom and the
  // others) are not Grafana variables, so they pass through for the backend to expand. Ad-hoc
  // filters go in after the query's source.
  applyTemplateVariables(query: ZQuery, scopedVars: ScopedVars, filters?: AdHocVariableFilter[]): ZQuery {
    let text = getTemplateSrv().replace(query.queryText ?? '', scopedVars, formatKqlVariable);
    const adhoc = filters ?? dashboardAdhocFilters(this.name);
    if (adhoc.length > 0) {
      const table = sourceTable(text);
      text = applyAdhocFilters(text, adhoc, table === undefined ? undefined : this.columns.get(table));
    }
    return { ...query, queryText: text };
  }

  // Log frames carry their search words and row bound in custom metadata (Grafana's server keeps
  // no other keys); the logs view reads them from the metadata itself. The volume's series are
  // regrouped by level.
  query(request: DataQueryRequest<ZQuery>): Observable<DataQueryResponse> {
    const volumes = new Set(request.targets.filter((t) => t.logsVolume === true).map((t) => t.refId));
    return super.query(request).pipe(
      map((response) => {
        const data = (response.data ?? []).map(withLogsMeta);
        if (volumes.size === 0) {
          return { ...response, data };
        }
        const kept = data.filter((f) => !volumes.has(f.refId ?? ''));
        const regrouped = volumeFramesByLevel(data.filter((f) => volumes.has(f.refId ?? '')));
        return { ...response, data: [...kept, ...regrouped] };
      })
    );
  }

  /** Column schema of one table, fetched from the backend's resource route of that name. */
  getSchema(table: SchemaTable): Promise<SchemaResult> {
    return loadSchema(table, (path) => this.getResource(path, undefined, { showErrorAlert: false }));
  }

  // -- Explore: filters from a line's details ------------------------------------------------

  modifyQuery(query: ZQuery, action: QueryFixAction): ZQuery {
    const text = query.queryText ?? '';
    const key = action.options?.key;
    const value = action.options?.value;
    switch (action.type) {
      case 'ADD_FILTER':
      case 'ADD_FILTER_OUT': {
        if (key === undefined || value === undefined) {
          return query;
        }
        const kind = action.type === 'ADD_FILTER' ? 'for' : 'out';
        if (hasFilter(text, key, value, kind)) {
          return query; // adding is not toggling: the filter stays
        }
        return { ...query, queryText: toggleFilter(text, key, value, kind) };
      }
      case 'ADD_STRING_FILTER':
      case 'ADD_STRING_FILTER_OUT': {
        if (value === undefined || value === '') {
          return query;
        }
        const has = `* has ${kqlStringLiteral(value)}`;
        const clause = action.type === 'ADD_STRING_FILTER' ? `| where ${has}` : `| where not(${has})`;
        return text.includes(clause) ? query : { ...query, queryText: addFilter(text, clause) };
      }
      default:
        return query;
    }
  }

  getSupportedQueryModifications(): string[] {
    return kQueryModifications;
  }

  toggleQueryFilter(query: ZQuery, filter: ToggleFilterAction): ZQuery {
    const { key, value } = filter.options;
    if (key === undefined || value === undefined) {
      return query;
    }
    const kind = filter.type === 'FILTER_FOR' ? 'for' : 'out';
    return { ...query, queryText: toggleFilter(query.queryText ?? '', key, value, kind) };
  }

  queryHasFilter(query: ZQuery, filter: QueryFilterOptions): boolean {
    return filter.key !== undefined && filter.value !== undefined && hasFilter(query.queryText ?? '', filter.key, filter.value, 'for');
  }

  // -- Explore: logs volume --------------------------------------------------------------------

  getSupportedSupplementaryQueryTypes(): SupplementaryQueryType[] {
    // Explore asks first: the tables' columns then load, so the volume knows the level column.
    for (const table of kSchemaTables) {
      void this.schemas.get(table);
    }
    return [SupplementaryQueryType.LogsVolume];
  }

  getSupplementaryQuery(options: SupplementaryQueryOptions, query: ZQuery): ZQuery | undefined {
    const text = query.queryText ?? '';
    if (options.type !== SupplementaryQueryType.LogsVolume || query.resultFormat !== 'logs' || text.trim() === '') {
      return undefined;
    }
    return {
      ...query,
      refId: `log-volume-${query.refId}`,
      queryText: logsVolumeText(text, this.levelColumn(query)),
      resultFormat: 'time_series',
      logsVolume: true,
    };
  }

  // The query's level column, else the first of the usual names its source table has.
  private levelColumn(query: ZQuery): string | undefined {
    if (query.logLevelColumn) {
      return query.logLevelColumn;
    }
    const table = sourceTable(query.queryText ?? '');
    const columns = table === undefined ? undefined : this.columns.get(table);
    return columns === undefined ? undefined : kLevelColumnNames.find((n) => columns.has(n));
  }

  // -- Explore: log context ------------------------------------------------------------------

  getLogRowContextQuery = async (
    row: LogRowModel,
    options?: LogRowContextOptions,
    query?: ZQuery
  ): Promise<ZQuery | null> => {
    if (query === undefined || (query.queryText ?? '').trim() === '') {
      return null;
    }
    const column = query.logContextColumn || kDefaultLogContextColumn;
    const value = row.labels?.[column];
    const text = logContextText(query.queryText ?? '', {
      timeMs: row.timeEpochMs,
      backward: options?.direction !== LogRowContextQueryDirection.Forward,
      limit: options?.limit ?? kDefaultContextLimit,
      column: value === undefined ? undefined : column,
      value,
    });
    return { ...query, refId: `log-context-${query.refId}`, queryText: text, resultFormat: 'logs', logsVolume: undefined };
  };

  getLogRowContext = async (
    row: LogRowModel,
    options?: LogRowContextOptions,
    query?: ZQuery
  ): Promise<DataQueryResponse> => {
    const contextQuery = await this.getLogRowContextQuery(row, options, query);
    if (contextQuery === null) {
      return { data: [] };
    }
    // The context's own where clauses bound the time; the range only frames the request.
    const at = dateTime(row.timeEpochMs);
    const day = 24 * 3600 * 1000;
    const range = { from: dateTime(row.timeEpochMs - day), to: dateTime(row.timeEpochMs + day), raw: { from: at, to: at } };
    return lastValueFrom(this.query(this.request([contextQuery], range)));
  };

  // -- Ad-hoc filters --------------------------------------------------------------------------

  /** The columns of the four tables, each name once. */
  async getTagKeys(_options?: DataSourceGetTagKeysOptions<ZQuery>): Promise<MetricFindValue[]> {
    const results = await Promise.all(kSchemaTables.map((t) => this.schemas.get(t)));
    const names = new Set<string>();
    for (const r of results) {
      if (r.ok) {
        r.columns.forEach((c) => names.add(c.name));
      }
    }
    return [...names].sort().map((text) => ({ text }));
  }

  /** The distinct values of a column in the tables that have it (the time range and the other
   *  filters applied), at most kTagValuesLimit from each. */
  async getTagValues(options: DataSourceGetTagValuesOptions): Promise<MetricFindValue[]> {
    const results = await Promise.all(kSchemaTables.map((t) => this.schemas.get(t)));
    const tables = kSchemaTables.filter((_, i) => {
      const r = results[i];
      return r.ok && r.columns.some((c) => c.name === options.key);
    });
    if (tables.length === 0) {
      return [];
    }
    const col = kqlColumnReference(options.key);
    const queries: ZQuery[] = tables.map((table) => {
      let text: string = table;
      if (options.timeRange !== undefined) {
        text += ` | where $__timeFilter(${kLogTimeColumn})`;
      }
      text = applyAdhocFilters(text, options.filters ?? [], this.columns.get(table));
      return { refId: table, queryText: `${text} | summarize count() by ${col} | take ${kTagValuesLimit}`, resultFormat: 'table' };
    });
    const range = options.timeRange ?? { from: dateTime(0), to: dateTime(), raw: { from: 'now', to: 'now' } };
    const response = await lastValueFrom(super.query(this.request(queries, range)));
    const values = new Set<string>();
    for (const frame of response.data ?? []) {
      const field = frame.fields?.[0];
      if (field !== undefined) {
        fieldValues(field).forEach((v) => v !== null && v !== undefined && values.add(String(v)));
      }
    }
    return [...values].sort().map((text) => ({ text }));
  }

  // A request of our own (log context, tag values), shaped as Grafana's query runner makes one.
  private request(targets: ZQuery[], range: DataQueryRequest<ZQuery>['range']): DataQueryRequest<ZQuery> {
    return {
      requestId: `zk-${targets[0]?.refId ?? 'q'}`,
      interval: '1m',
      intervalMs: 60000,
      range,
      scopedVars: {},
      targets,
      timezone: 'UTC',
      app: CoreApp.Unknown,
      startTime: Date.now(),
      filters: [],
    };
  }
}

