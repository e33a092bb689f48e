import React, { useState } from 'react';
import { render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { DataSourceInstanceSettings } from '@grafana/data';
import { DataSourceSrv, setDataSourceSrv } from '@grafana/runtime';

import { Props } from '../src/components/ConfigEditor';
import { dataLinkProblem, DataLinksSettings } from '../src/components/DataLinksSettings';
import { makeInstanceSettings, makeSettings } from './fixtures';

type Settings = Props['options'];

// Grafana's data source list as the picker reads it: this data source and one more.
function listed(uid: string, name: string): DataSourceInstanceSettings {
  const s = makeInstanceSettings();
  return { ...s, uid, name, meta: { ...s.meta, info: { ...s.meta?.info, logos: { small: '', large: '' } } } } as DataSourceInstanceSettings;
}
const kList = [listed('zk-uid', 'Zorvik KQL'), listed('other-uid', 'Other KQL')];
setDataSourceSrv({
  getList: () => kList,
  getInstanceSettings: (ref: unknown) =>
    kList.find((d) => d.uid === (typeof ref === 'string' ? ref : (ref as { uid?: string })?.uid)),
  get: () => Promise.resolve(undefined),
  reload: () => {},
  registerRuntimeDataSource: () => {},
} as unknown as DataSourceSrv);

function renderLinks(initial: Settings) {
  const seen: Settings[] = [initial];
  function Harness() {
    const [options, setOptions] = useState(initial);
    return <DataLinksSettings options={options} onOptionsChange={(o) => { seen.push(o); setOptions(o); }} />;
  }
  render(<Harness />);
  return () => seen[seen.length - 1].jsonData.dataLinks;
}

describe('DataLinksSettings', () => {
  it('shows the stored links, edits them and writes only the keys of the chosen target', async () => {
    const last = renderLinks(
      makeSettings({
        dataLinks: [
          { field: 'src_ip', title: 'Console', url: 'https://c/ip/${__value.raw}' },
          { field: '(alert|event)_id', regex: true, title: 'Related', datasourceUid: 'other-uid', datasourceName: 'Other KQL', query: 'alerts' },
        ],
      })
    );
    const links = screen.getAllByTestId('data-link');
    expect(links).toHaveLength(2);
    expect(within(links[0]).getByDisplayValue('https://c/ip/${__value.raw}')).toBeInTheDocument();
    expect(within(links[1]).getByText('Other KQL')).toBeInTheDocument();

    await userEvent.click(within(links[0]).getByLabelText('Query'));
    expect(last()![0]).toEqual({ field: 'src_ip', regex: undefined, title: 'Console', datasourceUid: '', query: '' });
    expect(within(screen.getAllByTestId('data-link')[0]).getByText('Choose the data source the query runs on.')).toBeInTheDocument();
    await userEvent.click(within(screen.getAllByTestId('data-link')[0]).getByLabelText('URL'));
    expect(last()![0]).toEqual({ field: 'src_ip', regex: undefined, title: 'Console', url: '' });

    await userEvent.click(screen.getByRole('button', { name: 'Remove data link 1' }));
    expect(last()).toHaveLength(1);
    expect(last()![0].title).toBe('Related');
    await userEvent.click(screen.getByRole('button', { name: /Add data link/ }));
    expect(last()).toEqual([expect.objectContaining({ title: 'Related' }), { field: '', title: '', url: '' }]);
  });

  it('names what keeps a link from working', () => {
    const cases: Array<[Parameters<typeof dataLinkProblem>[0], string | undefined]> = [
      [{ field: 'a', title: 't', url: 'https://x' }, undefined],
      [{ field: ' ', title: 't', url: 'https://x' }, 'Give the name of the field (or a pattern) the link goes on.'],
      [{ field: '(', regex: true, title: 't', url: 'https://x' }, expect.stringMatching(/^The field pattern does not compile/)],
      [{ field: 'a', title: 't', url: '' }, 'Give the URL the link opens.'],
      [{ field: 'a', title: 't', datasourceUid: 'u', query: 'q' }, undefined],
    ];
    for (const [link, want] of cases) {
      expect(dataLinkProblem(link)).toEqual(want);
    }
  });
});
