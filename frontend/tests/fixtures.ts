// Settings objects shaped as Grafana hands them to the editors.
import { DataSourceInstanceSettings, DataSourcePluginMeta, DataSourceSettings } from '@grafana/data';

import { ZOptions, ZSecureOptions } from '../src/types';

export const kUid = 'zk-uid';

export function makeSettings(
  jsonData: ZOptions = {},
  secureJsonFields: Record<string, boolean> = {}
): DataSourceSettings<ZOptions, ZSecureOptions> {
  return {
    id: 7,
    uid: kUid,
    orgId: 1,
    name: 'Zorvik KQL',
    typeLogoUrl: '',
    type: 'zorvik-kql-datasource',
    typeName: 'Zorvik KQL',
    access: 'proxy',
    url: '',
    user: '',
    database: '',
    basicAuth: false,
    basicAuthUser: '',
    isDefault: false,
    jsonData,
    secureJsonFields,
    readOnly: false,
    withCredentials: false,
  };
}

export function makeInstanceSettings(): DataSourceInstanceSettings<ZOptions> {
  return {
    id: 7,
    uid: kUid,
    type: 'zorvik-kql-datasource',
    name: 'Zorvik KQL',
    access: 'proxy',
    readOnly: false,
    jsonData: {},
    meta: { id: 'zorvik-kql-datasource', name: 'Zorvik KQL', backend: true } as DataSourcePluginMeta<ZOptions>,
  };
}

/** The body the backend's schema route sends: the result of `<table> | getschema`. */
export function schemaBody(rows: Array<[name: string, columnType: string, dataType?: string]>) {
  return {
    Tables: [
      {
        TableName: 'Table_0',
        Columns: [
          { ColumnName: 'ColumnName', DataType: 'String', ColumnType: 'string' },
          { ColumnName: 'ColumnOrdinal', DataType: 'Int32', ColumnType: 'int' },
          { ColumnName: 'DataType', DataType: 'String', ColumnType: 'string' },
          { ColumnName: 'ColumnType', DataType: 'String', ColumnType: 'string' },
        ],
        Rows: rows.map(([name, columnType, dataType], i) => [name, i, dataType ?? 'String', columnType]),
      },
    ],
  };
}
