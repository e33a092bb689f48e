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
