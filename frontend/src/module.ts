// Entry point Grafana loads (as an AMD module): the data source with its two editors.
import { DataSourcePlugin } from '@grafana/data';

import { ConfigEditor } from './components/ConfigEditor';
import { QueryEditor } from './components/QueryEditor';
import { DataSource } from './datasource';
import { ZOptions, ZQuery, ZSecureOptions } from './types';

export const plugin = new DataSourcePlugin<DataSource, ZQuery, ZOptions, ZSecureOptions>(DataSource)
  .setConfigEditor(ConfigEditor)
  .setQueryEditor(QueryEditor);
