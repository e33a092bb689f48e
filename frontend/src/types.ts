// The data source's settings and query shapes, as the backend decodes them.
// Types and constants only.
import type { DataQuery } from '@grafana/schema';
import type { DataSourceJsonData } from '@grafana/data';
import type { BuilderState } from './builder';

export type ResultFormat = 'table' | 'time_series';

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
}

export const kDefaultResultFormat: ResultFormat = 'table';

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
