// The data source's settings and query shapes, as the backend decodes them.
// Types and constants only.
import type { DataQuery } from '@grafana/schema';
import type { DataSourceJsonData } from '@grafana/data';
import type { BuilderState } from './builder';

export type ResultFormat = 'table' | 'time_series' | 'logs';

/** One query: KQL text (time macros allowed) and the wanted result shape. */
export interface ZQuery extends DataQuery {
  queryText?: string;
  resultFormat?: ResultFormat;
  /** Height of the code editor in pixels, as the user dragged it; the backend ignores it. */
  editorHeight?: number;
  /** Which editor the user chose; the text is what runs either way. */
  editorMode?: 'builder' | 'code';
  /** The builder's state, kept so that its choices survive a reload; the backend ignores it. */
  builder?: BuilderState;
  /** Logs: the column whose text is the line; empty: the backend picks it by name. */
  logBodyColumn?: string;
  /** Logs: the column whose values give the level; empty: the backend picks it by name. */
  logLevelColumn?: string;
  /** Logs: the column whose value the log context keeps (default hostname). */
  logContextColumn?: string;
  /** Set on the logs volume query, whose series the data source regroups by level. */
  logsVolume?: boolean;
}

export const kDefaultResultFormat: ResultFormat = 'table';

/** One data link of the settings page: the fields it goes on (by name, or by a regular expression
 *  the whole name must match) and either a URL template or a query on a data source. */
export interface DataLinkSetting {
  field: string;
  regex?: boolean;
  title: string;
  url?: string;
  datasourceUid?: string;
  datasourceName?: string;
  query?: string;
}

/** Plain settings (jsonData). The timeouts are duration text; empty means the backend's default. */
export interface ZOptions extends DataSourceJsonData {
  host?: string;
  queryTimeout?: string;
  pluginTimeout?: string;
  dynamicCaching?: boolean;
  cacheMaxAge?: string;
  /** Bytes; absent means the backend's default. */
  cacheMaxBytes?: number;
  /** Value cells; absent means the backend's default. */
  wideFrameCellLimit?: number;
  dataConsistency?: string;
  tlsSkipVerify?: boolean;
  tlsAuth?: boolean;
  tlsAuthWithCACert?: boolean;
  serverName?: string;
  dataLinks?: DataLinkSetting[];
}

/** Secure settings: write-only; Grafana reports only whether each one is stored. */
export interface ZSecureOptions {
  apiKey?: string;
  apiSecret?: string;
  account?: string;
  tlsCACert?: string;
  tlsClientCert?: string;
  tlsClientKey?: string;
}

/** Tables whose column schema the backend serves, each under a resource path of the same name. */
export const kSchemaTables = ['events', 'alerts', 'network_events', 'events_all'] as const;
export type SchemaTable = (typeof kSchemaTables)[number];
