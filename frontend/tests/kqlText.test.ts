import { completesHere } from '../src/completion';
import { columnInsertion, looksComplete, scanKql } from '../src/kqlText';

describe('reading KQL text', () => {
  it('knows whether the end of the text is in code, a string or a comment', () => {
    const cases: Array<[string, string]> = [
      ['events | take 5 ', 'code'],
      ["events | where Name == 'a, b", 'string'],
      ['events | where Name == "it\\"s', 'string'],
      ["events | where Name == 'it\\'s' and ", 'code'],
      ["where Path == @'C:\\dir\\", 'string'],
      ["where Path == @'C:\\dir\\' and Msg == @'it''s' ", 'code'],
      ['print ```multi\nline |', 'string'],
      ['events // take the newest,', 'comment'],
      ["events // it's\n| where ", 'code'],
      ["where Url == 'http://x' | ", 'code'],
      ["where x == 'open\n| take 5", 'code'], // a plain string does not run past its line
    ];
    for (const [text, want] of cases) {
      expect([text, scanKql(text).place]).toEqual([text, want]);
    }
    expect(completesHere("events | where Name == 'a,")).toBe(false);
    expect(completesHere('events | where')).toBe(true);
  });

  it('sends on blur only text that looks finished', () => {
    const cases: Array<[string, boolean]> = [
      ['events | take 5', true],
      ['events', true],
      ['events | count', true],
      ["events | where Name == 'a|b'", true],
      ['events | summarize count() by bin(TimeGenerated, $__timeInterval)', true],
      ['events | where $__timeFilter(TimeGenerated) // recent', true],
      ['', false],
      ['  // nothing yet', false],
      ['events |', false],
      ['events | where', false],
      ['events | where Severity ==', false],
      ['events | project a,', false],
      ['events | summarize count() by', false],
      ['events | summarize count( by Host', false],
      ['events | where x in (1, 2', false],
      ["events | where Name == 'abc", false],
      ['events | where Severity > 3 and', false],
      ['events | take', false],
      ['events | where $', false],
      ['events) | take 5', false],
    ];
    for (const [text, want] of cases) {
      expect([text, looksComplete(text)]).toEqual([text, want]);
    }
  });

  it('joins a column to the text at the cursor with the separator the place needs', () => {
    // [text before the cursor, text after it, what goes in, characters removed before it]
    const cases: Array<[string, string, string, number]> = [
      ['events | project ', '', 'Host', 0],
      ['events | project', '', ' Host', 0],
      ["events | project ['event.name']", '', ', Host', 0],
      ['events | project Severity  ', '', ', Host', 2],
      ['events | summarize count() by bin(', ', 1h)', 'Host', 0],
      ['events | project a,', '', ' Host', 0],
      ['events | where Severity ==', '', ' Host', 0],
      ['events | where', '', ' Host', 0],
      ['', 'events', 'Host ', 0],
      ['events\n', '', 'Host', 0],
      ['events | where Host == \'', "'", 'Host', 0],
      ['events | project ', ' | take 5', 'Host', 0],
      ['events | project ', 'Severity', 'Host ', 0],
    ];
    for (const [before, after, text, deleteBefore] of cases) {
      expect([before, columnInsertion(before, after, 'Host')]).toEqual([before, { text, deleteBefore }]);
    }
  });
});
