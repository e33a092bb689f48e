import { buildSuggestions, completionPlace, tablesInQuery } from '../src/completion';

describe('completion', () => {
  it('reads the word being typed and what it follows', () => {
    const cases: Array<[string, ReturnType<typeof completionPlace>]> = [
      ['', { prefix: '', after: '' }],
      ['ev', { prefix: 'ev', after: '' }],
      ['events |', { prefix: '', after: '|' }],
      ['events | where', { prefix: 'where', after: '|' }],
      ['events | project-aw', { prefix: 'project-aw', after: '|' }],
      ['summarize count() by bin(', { prefix: '', after: '(' }],
      ['project a,b', { prefix: 'b', after: ',' }],
      ['where Host ==$ho', { prefix: '$ho', after: '=' }],
      ['where $__timeFilter(\n  Time', { prefix: 'Time', after: '(' }],
    ];
    for (const [text, want] of cases) {
      expect([text, completionPlace(text)]).toEqual([text, want]);
    }
  });

  it('finds the tables a query names, outside strings and comments', () => {
    const cases: Array<[string, string[]]> = [
      ['events | take 5', ['events']],
      ['alerts | join (network_events) on id | union events_all, alerts', ['alerts', 'network_events', 'events_all']],
      ["events | where Name == 'alerts' or Kind == \"network_events\"", ['events']],
      ['// alerts are elsewhere\nevents', ['events']],
      ['my_events | where eventsCount > 1', []],
    ];
    for (const [text, want] of cases) {
      expect([text, tablesInQuery(text)]).toEqual([text, want]);
    }
  });

  it('puts tables first at the start, operators after a pipe and columns elsewhere', () => {
    const sources = { columns: new Map([['events' as const, [{ name: 'Host', type: 'string' }]]]), variables: ['env'] };
    const first = (after: string) =>
      [...buildSuggestions({ prefix: '', after }, sources)].sort((a, b) => a.sortText.localeCompare(b.sortText))[0].kind;
    expect([first(''), first('|'), first('('), first('=')]).toEqual(['table', 'keyword', 'column', 'column']);
    // After a pipe the step operators lead the keywords.
    const afterPipe = buildSuggestions({ prefix: '', after: '|' }, sources).sort((a, b) => a.sortText.localeCompare(b.sortText));
    expect(afterPipe.slice(0, 3).map((s) => s.label)).toEqual(['count', 'distinct', 'extend']);
  });
});
